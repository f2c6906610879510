/*
 * Builds small synthetic endpointer models whose speech posterior either follows the summed
 * frontend features or is a constant. A complete file is assembled from the outside in: the file
 * record embeds the configuration, which embeds the frontend and machine settings, and then takes
 * an optional network. The network comes in three forms chosen by the options: a plain two-layer
 * record, its engine twin, or an engine network with an LSTM between the layers. Option
 * combinations that an engine form cannot express abort the process.
 */
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"

#include <cstdio>
#include <cstdlib>

#include "speech/osvi/nn/testing/test_network.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace osvi_testing {
namespace {

// Loudness first layer: one output, the sum of the window's features with
// unit weights, divided by 1 and clamped to 127 (ReLU).
Record LoudnessLayer(int32_t inputs, int16_t delay) {
  // Rounds the row up to a multiple of 4: 5 inputs give (5 + 3) / 4 * 4 = 8, and the 3 spare
  // weights stay zero so the padding adds nothing to the sum.
  const int32_t stride = (inputs + 3) / 4 * 4;
  std::vector<int8_t> weights(static_cast<size_t>(stride), 0);
  for (int32_t i = 0; i < inputs; ++i) weights[static_cast<size_t>(i)] = 1;
  Record layer;
  layer.U32(254, static_cast<uint32_t>(weights.size()))
      .I8(7, 1)
      .PaddedInt8Array(1, weights, 16)
      .U32(253, 1)
      .I8(8, 4)
      .PaddedInt32Array(2, {0}, 16)
      .I32(3, 1)
      .I32(4, inputs)
      .I32(5, 1)
      .I32(6, stride)
      .U8(9, 0);
  // Field 16 is written only for a non-zero delay, so the record of an undelayed layer does not
  // contain it.
  if (delay != 0) layer.I16(16, delay);
  return layer;
}

// Two outputs over `history` loudness values (rows of 8 weights): speech =
// the newest loudness, non-speech = 64. With the fixed softmax at scale 1 the
// speech posterior is 0 below 64 and 32767 above. With a constant posterior
// the speech row reads nothing and its bias is the value.
Record DecisionLayer(const EnergyModelOptions& options) {
  const int32_t history = options.second_layer_history;
  // Each row is padded to a multiple of 8 weights: a history of 1 takes 8 and a history of 9 takes
  // 16, doubled for the two rows.
  const int32_t stride = (history + 7) / 8 * 8;
  std::vector<int8_t> weights(static_cast<size_t>(2 * stride), 0);
  // The newest loudness sits last in the speech row. The second row stays all zero, so the
  // non-speech output is its bias of 64 whatever the input.
  if (!options.constant_posterior) weights[static_cast<size_t>(history - 1)] = 1;
  const int32_t speech_bias = options.constant_posterior ? options.posterior_value : 0;
  Record layer;
  layer.U32(254, static_cast<uint32_t>(weights.size()))
      .I8(7, 1)
      .PaddedInt8Array(1, weights, 16)
      .U32(253, 2)
      .I8(8, 4)
      .PaddedInt32Array(2, {speech_bias, 64}, 16)
      .I32(3, 1)
      .I32(4, history)
      .I32(5, 2)
      .I32(6, stride)
      .U8(9, 1);
  return layer;
}

// The two layers above as plain values, for the engine twin.
osvi_nn_testing::TestNetwork EnergyTestNetwork(const EnergyModelOptions& options, int32_t inputs) {
  // Has to compute the same function as LoudnessLayer and DecisionLayer with a history of 1 and no
  // delay, so a change to their weights or biases must be repeated here.
  osvi_nn_testing::TestLayer loudness;
  loudness.input_dimension = inputs;
  loudness.output_dimension = 1;
  loudness.weights_stride = (inputs + 3) / 4 * 4;
  loudness.weights.assign(static_cast<size_t>(loudness.weights_stride), 0);
  for (int32_t i = 0; i < inputs; ++i) loudness.weights[static_cast<size_t>(i)] = 1;
  loudness.biases = {0};
  osvi_nn_testing::TestLayer decision;
  decision.input_dimension = 1;
  decision.output_dimension = 2;
  decision.weights_stride = 8;
  decision.weights.assign(16, 0);
  if (!options.constant_posterior) decision.weights[0] = 1;
  decision.biases = {options.constant_posterior ? options.posterior_value : 0, 64};
  decision.activation_type = 1;
  osvi_nn_testing::TestNetwork net;
  net.layers = {loudness, decision};
  net.output_function = options.constant_posterior ? 2 : 1;
  return net;
}

Record EngineEnergyNetwork(const EnergyModelOptions& options, int32_t inputs) {
  osvi_nn_testing::TestNetwork twin;
  std::string why;
  // EnergyTestNetwork fixes the decision input at one value and carries no delay, so these options
  // are turned down before a twin is tried; otherwise the twin would silently differ from the
  // requested network.
  if (options.first_layer_delay != 0 || options.second_layer_history != 1 ||
      !osvi_nn_testing::EngineTwin(EnergyTestNetwork(options, inputs), &twin, &why)) {
    std::fprintf(stderr, "This endpointer network has no engine twin: %s.\n", why.c_str());
    std::abort();
  }
  return twin.ToRecord();
}

// The engine network of `engine_lstm`: a ReLU layer giving relu(a) and
// relu(a - 127) of the loudness a, an LSTM of one cell whose cell input is
// tanh((relu(a) - relu(a - 127)) / 16 - 2 + h / 2) with the input and output
// gates open and the forget gate shut, and the decision layer.
Record EngineLstmEnergyNetwork(const EnergyModelOptions& options, int32_t inputs) {
  if (options.constant_posterior || options.first_layer_delay != 0 ||
      options.second_layer_history != 1) {
    std::fprintf(stderr, "The LSTM endpointer network takes only the loudness posterior.\n");
    std::abort();
  }
  using namespace qel_testing;
  std::vector<float> loudness_weights(static_cast<size_t>(inputs) * 2, 1.0f);
  // Both outputs sum the features, with biases 0 and -127. A loudness of 200 gives 200 and 73, and
  // their difference of 127 reproduces the clamp of LoudnessLayer.
  const DnnRecipe loudness = FloatDnn(inputs, 2, loudness_weights, {0.0f, -127.0f}, 0, 1);
  LstmRecipe lstm;
  lstm.n_inputs = 2;
  lstm.n_outputs = 1;
  lstm.n_cells = 1;
  // Biases of 30 and -30 saturate the gate sigmoids at practically 1 and 0, so only the cell entry
  // of -2 shapes the result.
  lstm.input_biases = {30.0f, -2.0f, -30.0f, 30.0f};  // output, cell, forget, input
  lstm.output_biases = {0.0f};
  lstm.input_connection_ids = {1};
  for (LstmGateInputRecipe* gate :
       {&lstm.input_to_input, &lstm.input_to_forget, &lstm.input_to_cell, &lstm.input_to_output}) {
    // Only the cell input sees the loudness. With h at 0, a loudness of 64 gives 64 / 16 - 2 = 2
    // and silence gives -2, so the sign changes at 32.
    gate->matrices = {FloatMatrix(gate == &lstm.input_to_cell ? std::vector<float>{1.0f / 16, -1.0f / 16}
                                                              : std::vector<float>{0.0f, 0.0f})};
    gate->dot_input_min = {0.0f};
    gate->dot_input_max = {0.0f};
  }
  lstm.recurrent_to_input_weights_matrix = FloatMatrix({0.0f});
  lstm.recurrent_to_forget_weights_matrix = FloatMatrix({0.0f});
  // Supplies the h / 2 term, which moves the switching loudness to 32 - 8h: 28 for h = 0.5 and 36
  // for h = -0.5.
  lstm.recurrent_to_cell_weights_matrix = FloatMatrix({0.5f});
  lstm.recurrent_to_output_weights_matrix = FloatMatrix({0.0f});
  lstm.input_gate_weights_matrix = FloatMatrix({0.0f});
  lstm.forget_gate_weights_matrix = FloatMatrix({0.0f});
  lstm.output_gate_weights_matrix = FloatMatrix({0.0f});
  // Speech scores 60h + 64 against a fixed 64, so it wins when h is positive: h = 0.5 gives 94
  // against 64.
  const DnnRecipe decision = FloatDnn(1, 2, {60.0f, 0.0f}, {64.0f, 64.0f}, 2, 0);
  NetworkRecipe network;
  network.n_inputs = static_cast<uint16_t>(inputs);
  network.n_outputs = 2;
  network.layers = {DnnLayer(loudness, 0, 1, {{1, 1}}), LstmLayer(lstm, 1, 0, {{2, 2}}),
                    DnnLayer(decision, 2, 2)};
  return osvi_nn_testing::EngineNetwork(NetworkBytes(network), 1, 1, 1).ToRecord();
}

}  // namespace

EnergyModelOptions LongStepEnergyOptions(int32_t stacker_step) {
  EnergyModelOptions options;
  options.channels = 1;
  options.frame_step_ms = 2000;
  options.frame_size_ms = 2000;
  // With one channel and no right context, the window computed in EnergyNetwork becomes 32767 + 0
  // + 1 = 32768 features.
  options.left_context = 32767;
  options.right_context = 0;
  options.stacker_step = stacker_step;
  return options;
}

Record EnergyFrontendConfig(const EnergyModelOptions& options) {
  return PlainFrontendRecord(options);
}

Record EnergyNetwork(const EnergyModelOptions& options) {
  // One feature per channel for each frame in context plus the current one: 2 channels with 3
  // frames left and 1 right give 10. A positive network_inputs overrides this, which lets the
  // network disagree with the frontend.
  const int32_t window = options.channels * (options.left_context + options.right_context + 1);
  const int32_t inputs = options.network_inputs > 0 ? options.network_inputs : window;
  // engine_lstm counts only together with model type 1; with other types it is ignored and the
  // plain two-layer record is built.
  if (options.network_model_type == 1 && options.engine_lstm) {
    return EngineLstmEnergyNetwork(options, inputs);
  }
  if (options.network_model_type == 1) return EngineEnergyNetwork(options, inputs);
  Record net;
  net.Header(128)
      .I32(1, 2)
      .Array(2, {LoudnessLayer(inputs, options.first_layer_delay), DecisionLayer(options)})
      .I8(3, 1)
      .I8(4, 4)
      .I32(5, 0)
      .I32(9, options.constant_posterior ? 2 : 1);
  return net;
}

Record EnergyEndpointerConfig(const EnergyModelOptions& options) {
  Record config;
  // Fields 2 and 6 are left out, so a reader using kDnnEndpointerConfigRecipe fills in their
  // defaults of 2 and 0.
  config.F32(1, options.threshold)
      .I32(3, options.target_class)
      .Inline(4, EnergyFrontendConfig(options))
      .Inline(5, options.machine);
  return config;
}

Record EnergyEndpointerFile(const EnergyModelOptions& options) {
  Record file;
  // The two headers are the magic and then the version, and must match kEndpointerFileMagic and
  // kEndpointerFileVersion.
  file.Header(0x2525).Header(0).Inline(1, EnergyEndpointerConfig(options));
  if (options.with_network) {
    file.Optional(2, EnergyNetwork(options));
  } else {
    file.Absent(2);
  }
  return file;
}

Bytes EnergyEndpointerModel(const EnergyModelOptions& options) {
  return EnergyEndpointerFile(options).ToBytes();
}

}  // namespace osvi_testing
