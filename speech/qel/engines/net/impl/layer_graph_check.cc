/*
 * Decides whether a layer graph can be computed, by going from local checks to a simulated run.
 * CheckLayerGraph first tests each layer's input ids, then the outer widths, then the connections
 * one by one, and finally walks the graph without data. The order matters, because the walk looks
 * receivers up and counts delivered ids on the strength of what the earlier checks established.
 * The first failure is logged and ends the check.
 */
#include "speech/qel/engines/net/impl/layer_graph_check.h"

#include <algorithm>
#include <set>

#include "base/logging.h"

namespace qel {
namespace {

using LayerMap = std::map<int32_t, std::unique_ptr<Layer>>;

// Sorts a copy, so the layer's own id order is untouched and equal ids become neighbours: {3, 1,
// 3} turns into {1, 3, 3} and 3 is reported.
bool HasDistinctInputIds(const Layer& layer) {
  std::vector<int32_t> ids = layer.GetInputConnectionIds();
  std::sort(ids.begin(), ids.end());
  const auto repeated = std::adjacent_find(ids.begin(), ids.end());
  if (repeated == ids.end()) return true;
  LOG(ERROR) << "Layer " << layer.GetId() << " lists input connection id " << *repeated
             << " twice.";
  return false;
}

bool ListsInputId(const Layer& layer, int32_t connection_id) {
  const std::vector<int32_t>& ids = layer.GetInputConnectionIds();
  return std::find(ids.begin(), ids.end(), connection_id) != ids.end();
}

// The pointers in the graph, output_layer included, are dereferenced without a test, so the caller
// must have set them.
bool CheckInputAndOutputWidths(const LayerGraph& graph) {
  for (const Layer* input : *graph.input_layers) {
    if (input->GetInputConnectionIds().empty()) {
      LOG(ERROR) << "Input layer " << input->GetId() << " has no input connection id.";
      return false;
    }
    if (input->n_inputs() != graph.network_inputs) {
      LOG(ERROR) << "Input layer " << input->GetId() << " takes " << input->n_inputs()
                 << " inputs, but the network gives " << graph.network_inputs << ".";
      return false;
    }
  }
  if (graph.output_layer->n_outputs() != graph.network_outputs) {
    LOG(ERROR) << "Output layer " << graph.output_layer->GetId() << " gives "
               << graph.output_layer->n_outputs() << " outputs, but the network has "
               << graph.network_outputs << ".";
    return false;
  }
  return true;
}

// The receiver has to be found before its ids and width can be compared. WalkReachesEveryLayerOnce
// later relies on this and calls at() for the same id.
bool CheckConnection(const LayerMap& layers, const Layer& sender, const Connection& c) {
  const auto receiver_at = layers.find(c.to);
  if (receiver_at == layers.end()) {
    LOG(ERROR) << "Connection " << c.id << " of layer " << sender.GetId() << " leads to layer "
               << c.to << ", which does not exist.";
    return false;
  }
  const Layer& receiver = *receiver_at->second;
  if (!ListsInputId(receiver, c.id)) {
    LOG(ERROR) << "Connection " << c.id << " of layer " << sender.GetId() << " leads to layer "
               << c.to << ", which has no input connection id " << c.id << ".";
    return false;
  }
  if (sender.n_outputs() != receiver.n_inputs()) {
    LOG(ERROR) << "Connection " << c.id << " of layer " << sender.GetId() << " gives "
               << sender.n_outputs() << " values, but layer " << c.to << " takes "
               << receiver.n_inputs() << ".";
    return false;
  }
  return true;
}

// The walk of a computation without data: which layers become ready, and
// whether anything is delivered to a layer after it has been computed.
bool WalkReachesEveryLayerOnce(const LayerGraph& graph) {
  const LayerMap& layers = *graph.layers;
  // Ids are kept as a set per receiver, so two deliveries on one id count once: a layer listing
  // {0, 3} that gets 0 twice is still waiting for 3.
  std::map<int32_t, std::set<int32_t>> delivered;
  std::set<int32_t> computed;
  std::vector<const Layer*> queue;
  for (const Layer* input : *graph.input_layers) {
    // Input layers count as computed from the start, which is why a connection leading into one is
    // refused as a late delivery.
    computed.insert(input->GetId());
    queue.push_back(input);
  }
  // Indexing is needed because the queue grows inside the loop and push_back may move its storage.
  // `sender` refers to the layer itself, not to a queue slot, so it stays valid.
  for (size_t next = 0; next < queue.size(); ++next) {
    const Layer& sender = *queue[next];
    for (const auto& c : sender.GetConnections()) {
      const Layer& receiver = *layers.at(c->to);
      if (computed.count(receiver.GetId()) != 0) {
        LOG(ERROR) << "Connection " << c->id << " of layer " << sender.GetId()
                   << " reaches layer " << c->to << " after it has been computed.";
        return false;
      }
      std::set<int32_t>& ids = delivered[receiver.GetId()];
      ids.insert(c->id);
      // Comparing sizes is enough, since the listed ids are distinct and each delivered id is
      // known to be listed.
      if (ids.size() == receiver.GetInputConnectionIds().size()) {
        computed.insert(receiver.GetId());
        queue.push_back(&receiver);
      }
    }
  }
  // Catches what the walk cannot reach, such as two layers that wait for each other. `computed` is
  // filled from GetId() but searched by map key, so the two must agree for each layer.
  for (const auto& entry : layers) {
    if (computed.count(entry.first) == 0) {
      LOG(ERROR) << "Layer " << entry.first << " is never computed: not all of its inputs "
                 << "arrive.";
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckLayerGraph(const LayerGraph& graph) {
  for (const auto& entry : *graph.layers) {
    if (!HasDistinctInputIds(*entry.second)) return false;
  }
  if (!CheckInputAndOutputWidths(graph)) return false;
  for (const auto& entry : *graph.layers) {
    for (const auto& c : entry.second->GetConnections()) {
      if (!CheckConnection(*graph.layers, *entry.second, *c)) return false;
    }
  }
  return WalkReachesEveryLayerOnce(graph);
}

}  // namespace qel
