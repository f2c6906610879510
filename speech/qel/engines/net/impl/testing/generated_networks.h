// Test support: seeded random networks of every layer kind and weight type,
// with their inputs, for tests that run one network two ways (the plain and
// the NEON build, the portable and the vector kernels) and compare.
//
// A network is a chain of 1 to 4 layers; a layer may also take the output
// of the layer two before it over a second connection. Widths, weight
// layouts, activations, batch entries (some inactive) and frame counts are
// drawn from the seed.
//
// To add a layer kind: give LayerKind a value, write its record in
// AddLayer (generated_networks.cc) and count its quantized products in
// HandOffProducts. A layer whose output width follows from its own shape
// (a convolution) is never the layer before a second input.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_TESTING_GENERATED_NETWORKS_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_TESTING_GENERATED_NETWORKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace qel_testing {

enum class LayerKind { kDnn, kDnnWithAuxInput, kRecurrent, kConvolution, kLstm };
constexpr LayerKind kAllLayerKinds[] = {LayerKind::kDnn, LayerKind::kDnnWithAuxInput,
                                        LayerKind::kRecurrent, LayerKind::kConvolution,
                                        LayerKind::kLstm};

struct GeneratedLayer {
  LayerKind kind;
  bool uint8;
  int32_t n_inputs;
  int32_t n_outputs;
  int32_t layout;      // of every weight matrix of the layer's inputs
  int32_t activation;
  bool skip_input;     // a second input: the output of the layer two before
  int32_t n_auxiliary;  // auxiliary-input layers
  int32_t aux_layout;
  std::string name;     // auxiliary-input layers: "aux<index>"
  // Recurrent layers: the recurrent matrix's layout; recurrent and LSTM
  // layers: frames last to first.
  int32_t recurrent_layout = 0;
  bool last_to_first = false;
  // Convolution layers (layout is the filter matrix's).
  int32_t filter_dimension = 0;
  int32_t n_filters = 0;
  int32_t n_convolutions = 0;
  int32_t pooling_dimension = 0;
  // LSTM layers (every matrix but the peepholes of `layout`).
  int32_t n_cells = 0;
  bool projection = false;
  bool coupled = false;
  float cell_limit = 0.0f;
};

struct GeneratedNetwork {
  uint32_t seed;
  std::vector<GeneratedLayer> layers;
  NetworkRecipe recipe;
  int32_t max_batch_size;
  int32_t frames;
  std::vector<int32_t> active_entries;  // the entries given an input
  // Per active entry, frames x n_inputs values; per auxiliary layer (in
  // layer order), frames x batch count x n_auxiliary values.
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<float>> auxiliary_inputs;

  int32_t batch_count() const { return active_entries.back() + 1; }
  // Products that the NEON build may hand to the matrix library per
  // computation (uint8 weights stored by output rows, depth 8 to 2048; an
  // all-zero input is not multiplied at all).
  int32_t HandOffProducts() const;
  std::string Describe() const;
};

GeneratedNetwork GenerateNetwork(uint32_t seed);

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_TESTING_GENERATED_NETWORKS_H_
