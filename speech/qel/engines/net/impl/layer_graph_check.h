// Checks, before any computation, that a network's layer graph can be run:
// every buffer a layer reads is as wide as it expects, and the breadth-first
// walk of a computation reaches every layer exactly once. A network that
// fails is refused when it is initialised, instead of reading past buffers,
// returning output no layer wrote, or computing forever around a cycle.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_LAYER_GRAPH_CHECK_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_LAYER_GRAPH_CHECK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/qel/engines/net/impl/layer.h"

namespace qel {

struct LayerGraph {
  const std::map<int32_t, std::unique_ptr<Layer>>* layers;
  const std::vector<Layer*>* input_layers;  // in id order
  const Layer* output_layer;
  int32_t network_inputs;
  int32_t network_outputs;
};

// True when the graph can be run; otherwise logs the first defect (an error
// log entry) and returns false. Refused:
// - a layer that lists an input connection id twice (it could never become
//   ready), an input layer without input connection ids;
// - an input layer whose width differs from the network input's, an output
//   layer whose width differs from the network output's;
// - a connection to a missing layer, or on an id the receiver does not
//   list, or from a sender whose width differs from the receiver's;
// - a delivery to a layer that has already been computed (a cycle, a layer
//   connected to itself, a connection into an input layer), and a layer that
//   the walk never computes.
bool CheckLayerGraph(const LayerGraph& graph);

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_LAYER_GRAPH_CHECK_H_
