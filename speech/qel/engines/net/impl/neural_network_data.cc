/*
 * Builds a runnable network from a configuration. Init checks the version, then takes the layer
 * records in order: it copies the connections, has the CreateLayer overload for the record's kind
 * make the layer, and files the layer under its name if it has one. Inference state is allocated
 * last, once all layers exist. The first failure ends Init with false.
 */
#include "speech/qel/engines/net/impl/neural_network_data.h"

#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/engines/net/layer_config.h"
#include "speech/qel/engines/net/neural_network_config.h"

namespace qel {
namespace {

// Copies the record's connections into a list the new layer will own.
bool CopyConnections(const LayerConfig& layer, ConnectionList* list) {
  // Running out of memory is turned into a false return, so no exception leaves Init.
  try {
    list->reserve(layer.n_connections);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int i = 0; i < layer.n_connections; ++i) {
    const Connection& c = layer.connections[i];
    if (!AppendConnection(list, c.id, c.to)) return false;
  }
  return true;
}

}  // namespace

bool NeuralNetworkData::Init(const NeuralNetworkConfig& config) {
  // Checked before any layer is touched, since the records of another version may not mean the
  // same thing.
  if (config.version != kCurrentNetworkConfigVersion) {
    LOG(ERROR) << ::base::StringFromFormat(
        "Invalid version. The model's version is: %d, whereas the binary expects version: %d",
        static_cast<int>(config.version), static_cast<int>(kCurrentNetworkConfigVersion));
    return false;
  }
  n_inputs_ = config.n_inputs;
  n_outputs_ = config.n_outputs;
  for (uint32_t i = 0; i < config.layers_size; ++i) {
    const LayerConfig& layer = *config.layers[i];
    ConnectionList connections;
    if (!CopyConnections(layer, &connections)) {
      LOG(ERROR) << "Unable to copy the connections of layer " << layer.id << ".";
      return false;
    }
    LayerConnectionData* created = nullptr;
    // The list is moved into the layer, so `connections` must not be used after this call; each
    // round of the loop starts a new one.
    if (!CreateLayerOfKind(layer, std::move(connections), &created)) return false;
    if (!AddNamedLayer(layer, created)) return false;
  }
  return AllocateInferenceState();
}

bool NeuralNetworkData::CreateLayerOfKind(const LayerConfig& layer, ConnectionList connections,
                                          LayerConnectionData** created) {
  // A read record holds the kind its config_type names; one built otherwise
  // may hold none.
  bool held = false;
  // Each case tests its record before dereferencing it, and `held` keeps a missing record apart
  // from a CreateLayer that returned null.
  switch (layer.config_type) {
    case kLstmLayerConfig:
      held = layer.lstm() != nullptr;
      if (held) {
        *created = CreateLayer(*layer.lstm(), layer.id, layer.layer_mode, std::move(connections));
      }
      break;
    case kDnnLayerConfig:
      held = layer.dnn() != nullptr;
      if (held) {
        *created = CreateLayer(*layer.dnn(), layer.id, layer.layer_mode, std::move(connections));
      }
      break;
    case kRecurrentLayerConfig:
      held = layer.recurrent() != nullptr;
      if (held) {
        *created =
            CreateLayer(*layer.recurrent(), layer.id, layer.layer_mode, std::move(connections));
      }
      break;
    case kConvolutionLayerConfig:
      held = layer.convolution() != nullptr;
      if (held) {
        *created =
            CreateLayer(*layer.convolution(), layer.id, layer.layer_mode, std::move(connections));
      }
      break;
    case kDnnWithAuxInputLayerConfig:
      held = layer.dnn_with_aux_input() != nullptr;
      if (held) {
        *created = CreateLayer(*layer.dnn_with_aux_input(), layer.id, layer.layer_mode,
                               std::move(connections));
      }
      break;
    default:
      LOG(ERROR) << "Invalid layer configuration type: " << layer.config_type;
      return false;
  }
  if (!held) LOG(ERROR) << "Layer " << layer.id << " has no configuration record of its kind.";
  // Both a missing record and a failed creation end here as false, but only the first is logged
  // here. The caller must pass `*created` as null, because a missing record leaves it untouched.
  return *created != nullptr;
}

bool NeuralNetworkData::AddNamedLayer(const LayerConfig& layer, LayerConnectionData* created) {
  if (layer.name == nullptr || layer.name_length == 0) return true;
  // The stored name ends in a NUL that is not part of the name.
  try {
    // A stored length of 4 for "aux" and its NUL gives the key "aux". If two layers share a name,
    // the later one replaces the earlier in the map.
    named_layers_[std::string(reinterpret_cast<const char*>(layer.name),
                              layer.name_length - 1)] = created;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The name must match exactly and come without the stored NUL. An unknown name gives null, and an
// unnamed layer cannot be found this way.
LayerConnectionData* NeuralNetworkData::FindNamedLayer(const std::string& name) const {
  const auto found = named_layers_.find(name);
  return found == named_layers_.end() ? nullptr : found->second;
}

}  // namespace qel
