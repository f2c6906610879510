// The adapter between the speech library's networks and the engine, and
// engine networks (model type 1) run by RunNeuralNet.
#include "speech/osvi/nn/engine_adapter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/nn/neural_net_data.h"
#include "speech/osvi/nn/neural_net_state.h"
#include "speech/osvi/nn/run_neural_net.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "testing/stderr_capture.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace osvi {
namespace {

using osvi_nn_testing::BuiltNetwork;
using osvi_nn_testing::DenseLayer;
using osvi_nn_testing::EngineChainModel;
using osvi_nn_testing::EngineDnnLayer;
using osvi_nn_testing::EngineTwin;
using osvi_nn_testing::TestLayer;
using osvi_nn_testing::TestNetwork;

const std::vector<uint8_t> kOneLayer(qel_testing::kOneLayerDnnModel,
                                     qel_testing::kOneLayerDnnModel +
                                         qel_testing::kOneLayerDnnModelSize);

TEST(EngineAdapterTest, TheOneLayerFixtureGivesPointEightSevenFive) {
  // The loaded configuration is the holder's own: the bytes may go.
  std::vector<uint8_t> bytes = kOneLayer;
  EngineWrapper* config = LoadEngineConfig(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(config, nullptr);
  std::fill(bytes.begin(), bytes.end(), 0xEE);
  EXPECT_EQ(EngineConfigInputs(config), 2);
  EXPECT_EQ(EngineConfigOutputs(config), 1);
  EngineWrapper* inference = NewEngineWrapper(config, 1, 1, 1);
  ASSERT_NE(inference, nullptr);
  float* input = EngineInputBuffer(inference, 0);
  ASSERT_NE(input, nullptr);
  input[0] = 2.0f;
  input[1] = 1.0f;
  EngineCompute(inference);
  EXPECT_EQ(EngineOutput(inference, 0)[0], 0.875f);
  EngineResetState(inference);
  EXPECT_EQ(EngineOutput(inference, 0)[0], 0.875f);
  DeleteEngineWrapper(inference);
  DeleteEngineWrapper(config);
}

TEST(EngineAdapterTest, BytesThatAreNoUsableNetworkLoadNothing) {
  // Each fails to read (or to update) and leaks nothing (the sanitizer
  // builds check the leaks).
  std::vector<std::vector<uint8_t>> cases = {
      {}, {2, 0, 0, 0}, std::vector<uint8_t>(kOneLayer.begin(), kOneLayer.end() - 1)};
  std::vector<uint8_t> version3 = kOneLayer;
  version3[2] = 3;
  cases.push_back(version3);
  for (size_t i = 0; i < cases.size(); ++i) {
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(LoadEngineConfig(cases[i].data(), static_cast<uint32_t>(cases[i].size())),
              nullptr)
        << i;
  }
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(LoadEngineConfig(nullptr, 0), nullptr);
}

TEST(EngineAdapterTest, AConfigurationTheRunnerRefusesGivesNoInferenceObject) {
  // Read and updated fine, but the network's output is wider than its
  // output layer's.
  std::vector<uint8_t> bytes = kOneLayer;
  bytes[8] = 2;  // n_outputs
  EngineWrapper* config = LoadEngineConfig(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(config, nullptr);
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(NewEngineWrapper(config, 1, 1, 1), nullptr);
  EXPECT_NE(capture.Take().find("Output layer 0 gives 1 outputs, but the network has 2."),
            std::string::npos);
  DeleteEngineWrapper(config);
}

TEST(EngineAdapterTest, ANetworkWithoutInputsGivesNoInputBuffer) {
  // Found by the fuzz target (whose step expected an input buffer): a
  // network 0 values wide at both ends builds, and has no input or output
  // buffer; the speech library's run then stops, and a stacked window never
  // fits it.
  const std::vector<uint8_t> bytes = {
      0x05, 0x04, 0x02, 0x00, 0x01, 0x00, 0x00, 0x04, 0x01, 0x00, 0xfc, 0x01,
      0x00, 0x00, 0x00, 0x03, 0x04, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01,
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x30, 0x00, 0x00};
  osvi_testing::StderrCapture capture;
  EngineWrapper* config = LoadEngineConfig(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(EngineConfigInputs(config), 0);
  EngineWrapper* inference = NewEngineWrapper(config, 1, 1, 1);
  ASSERT_NE(inference, nullptr);
  EXPECT_EQ(EngineInputBuffer(inference, 0), nullptr);
  EXPECT_EQ(EngineConfigOutputs(config), 0);
  EngineCompute(inference);
  EXPECT_EQ(EngineOutput(inference, 0), nullptr);
  DeleteEngineWrapper(inference);
  DeleteEngineWrapper(config);
}

TEST(EngineAdapterTest, NullHoldersAreLeftAlone) {
  DeleteEngineWrapper(nullptr);
  EXPECT_EQ(EngineConfigInputs(nullptr), 0);
  EXPECT_EQ(EngineConfigOutputs(nullptr), 0);
  EXPECT_EQ(NewEngineWrapper(nullptr, 1, 1, 1), nullptr);
  EXPECT_EQ(CreateEngineInference(nullptr, 1, 1, 1), nullptr);
  EXPECT_EQ(EngineInputBuffer(nullptr, 0), nullptr);
  EXPECT_EQ(EngineOutput(nullptr, 0), nullptr);
  EngineResetState(nullptr);
  EngineCompute(nullptr);
  ResetEngineNetState(nullptr);
}

TEST(EngineNetworkTest, RunScalesTheInputAndTheOutputAndSaturates) {
  // The engine computes w0 x0 + w1 x1 + 0.125 on x = input / 4; the result
  // is multiplied by the network's output scale and truncated into int32,
  // saturating beyond it (NaN gives 0); output function 2 divides by the
  // last layer's scale 10 and clamps to int8.
  const std::vector<float> halves = {0.5f, -0.25f};
  const std::vector<float> huge = {3e38f, 3e38f};  // products beyond float: infinities
  struct Case {
    std::vector<float> weights;
    float output_scale;
    int16_t x0, x1;
    int32_t last;
    uint16_t output;
  };
  const Case cases[] = {
      {halves, 1000.0f, 8, 4, 875, 87},                   // x = (2, 1): 0.875
      {halves, 1000.0f, 0, 0, 125, 12},                   // the bias alone
      {halves, 1000.0f, 0, 30000, -1874875, 65408},       // -1874.875, clamped to -128
      {halves, 1000.0f, -3, 1, -312, 65505},              // -0.3125 x 1000 truncated; -31
      {halves, 1e6f, 32767, 0, INT32_MAX, 127},           // 4096 x 10^6
      {halves, 1e6f, -32768, 32767, INT32_MIN, 65408},    // -6143.8125 x 10^6
      {huge, 1.0f, 8, 0, INT32_MAX, 127},                 // +infinity
      {huge, 1.0f, -8, 0, INT32_MIN, 65408},              // -infinity
      {huge, 1.0f, 8, -8, 0, 0},                          // infinity - infinity: NaN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.weights[0] << " x " << c.output_scale << ": " << c.x0
                                      << " " << c.x1);
    TestNetwork net = osvi_nn_testing::EngineNetwork(
        EngineChainModel({{2, 1, 0, c.weights, {0.125f}}}), 4, 10, 2, c.output_scale);
    BuiltNetwork built(net, 1, 0, 0);
    ASSERT_NE(built.state(), nullptr) << built.errors();
    ASSERT_NE(built.state()->qel_engine_wrapper, nullptr);
    const int16_t input[4] = {c.x0, c.x1, 0, 0};
    const uint16_t* out = RunNeuralNet(input, built.data(), built.state());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(built.state()->last_layer_output[0], c.last);
    EXPECT_EQ(out[0], c.output);
  }
}

// A random own network of dense layers that has an engine twin.
TestNetwork TwinnableNetwork(uint32_t seed, int32_t output_function) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> weight(-40, 40);
  TestNetwork net;
  const int32_t widths[] = {12, 6, 5, 3};
  for (int i = 0; i < 3; ++i) {
    TestLayer layer = DenseLayer(seed + i, widths[i], widths[i + 1], (widths[i] + 7) / 8 * 8,
                                 true, i == 2 ? 50 : 1);
    for (int8_t& w : layer.weights) w = static_cast<int8_t>(weight(rng) / 4);
    for (int32_t& b : layer.biases) b /= 200;
    layer.activation_type = (i == 2) ? static_cast<uint8_t>(seed % 2) : 0;
    net.layers.push_back(layer);
  }
  net.output_function = output_function;
  return net;
}

TEST(EngineNetworkTest, TheEngineTwinOfAnOwnNetworkGivesTheSameOutputsStepForStep) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    for (int32_t output_function : {0, 1, 2, 3}) {
      const TestNetwork own = TwinnableNetwork(seed, output_function);
      TestNetwork twin;
      std::string why;
      ASSERT_TRUE(EngineTwin(own, &twin, &why)) << why;
      BuiltNetwork a(own, 1, 0, 0);
      BuiltNetwork b(twin, 1, 0, 0);
      ASSERT_NE(a.state(), nullptr) << a.errors();
      ASSERT_NE(b.state(), nullptr) << b.errors();
      std::mt19937 rng(seed * 7 + output_function);
      std::uniform_int_distribution<int> feature(-400, 900);
      for (int step = 0; step < 40; ++step) {
        std::vector<int16_t> input(16, 0);
        for (int i = 0; i < 12; ++i) input[i] = static_cast<int16_t>(feature(rng));
        const uint16_t* x = RunNeuralNet(input.data(), a.data(), a.state());
        const uint16_t* y = RunNeuralNet(input.data(), b.data(), b.state());
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
        for (int k = 0; k < 3; ++k) {
          ASSERT_EQ(a.state()->last_layer_output[k], b.state()->last_layer_output[k])
              << seed << " " << output_function << " " << step;
          ASSERT_EQ(x[k], y[k]) << seed << " " << output_function << " " << step;
        }
      }
    }
  }
}

TEST(EngineNetworkTest, AStackedWindowWiderThanTheEngineInputIsRefused) {
  TestNetwork net = osvi_nn_testing::EngineNetwork(
      EngineChainModel({{2, 1, 0, {0.5f, -0.25f}, {0.125f}}}), 1, 1, 2);
  osvi_testing::StderrCapture capture;
  MemoryArena arena;
  InitHeapArena(&arena);
  BuiltNetwork built(net, 1, 0, 0);
  ASSERT_NE(built.data(), nullptr) << built.errors();
  FrontendToNNInputData stacker;
  std::memset(&stacker, 0, sizeof(stacker));
  stacker.window_size = 3;
  EXPECT_EQ(AllocNeuralNetState(&stacker, built.data(), &arena), nullptr);
  EXPECT_EQ(capture.Take(), "The stacked window of 3 values exceeds the network input of 2.\n");
  stacker.window_size = 2;
  NeuralNetState* state = AllocNeuralNetState(&stacker, built.data(), &arena);
  ASSERT_NE(state, nullptr);
  ReleaseNeuralNetStateEngine(state);
  FreeArena(&arena);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(EngineNetworkTest, AnArenaThatFailsAfterTheLoadReleasesTheLoadedConfiguration) {
  // The engine configuration is loaded before the data's layers are taken
  // from the arena; when the arena refuses them, the build fails with its
  // line after the arena's own and leaves no configuration behind (the
  // sanitizer and valgrind runs see a leak otherwise).
  const TestNetwork net = osvi_nn_testing::EngineNetwork(
      EngineChainModel({{2, 1, 0, {0.5f, -0.25f}, {0.125f}}}), 1, 1, 2);
  BuiltNetwork read(net, 1, 0, 0);
  ASSERT_NE(read.config(), nullptr) << read.errors();
  // No room at all, the data being the caller's.
  MemoryArena empty;
  InitBufferArena(&empty, nullptr, 0);
  NeuralNetData data;
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(PopulateNeuralNetData(1, read.config(), &data, &empty), nullptr);
  std::string errors = capture.Take();
  EXPECT_TRUE(EndsWith(errors, "\nFailed to alloc NeuralNetData.layers.\n")) << errors;
  EXPECT_EQ(data.qel_nn_config_wrapper, nullptr);
  // Room for the data record and nothing more.
  MemoryArena held;
  InitHeapArena(&held);
  SetArenaLimit(&held, sizeof(NeuralNetData));
  EXPECT_EQ(PopulateNeuralNetData(1, read.config(), nullptr, &held), nullptr);
  errors = capture.Take();
  EXPECT_TRUE(EndsWith(errors, "\nFailed to alloc NeuralNetData.layers.\n")) << errors;
  EXPECT_NE(errors.find("Memory arena limit of "), std::string::npos) << errors;
  FreeArena(&held);
}

// What each of `steps` runs of `net` on `input` gives: the last layer's
// values and the outputs, or nothing for a step that a delay held back;
// with `reset`, that reset runs on the state after the first `reset_after`
// steps.
using StepResults = std::vector<std::vector<int64_t>>;
StepResults RunSteps(const TestNetwork& net, const std::vector<int16_t>& input, int steps,
                     int reset_after = -1, void (*reset)(NeuralNetState*) = nullptr) {
  BuiltNetwork built(net, 1, 0, 0);
  EXPECT_NE(built.state(), nullptr) << built.errors();
  StepResults results;
  for (int step = 0; built.state() != nullptr && step < steps; ++step) {
    if (step == reset_after && reset != nullptr) reset(built.state());
    const uint16_t* out = RunNeuralNet(input.data(), built.data(), built.state());
    std::vector<int64_t> result;
    for (int32_t k = 0; out != nullptr && k < built.state()->num_outputs; ++k) {
      result.push_back(built.state()->last_layer_output[k]);
      result.push_back(out[k]);
    }
    results.push_back(result);
  }
  return results;
}

TEST(EngineNetworkTest, ResettingAnOwnNetworksEngineStateDoesNothing) {
  // An own network whose last layer's delay of 3 holds back two steps in
  // three: its counters and histories are its state. An engine reset in the
  // middle leaves the state and every later step as they were; a reset of
  // the network's own state would shift the pattern.
  TestNetwork net;
  net.layers.push_back(osvi_nn_testing::DenseLayer(1, 8, 4, 8, true, 100));
  net.layers.push_back(osvi_nn_testing::DenseLayer(2, 4, 2, 8, true, 100));
  net.layers[1].delay_before_output = 3;
  net.layers[1].use_partial_input = 1;
  net.layers[1].biases = {3000, -2000};
  const std::vector<int16_t> input = {5, -7, 9, 1, 0, 3, -2, 8};
  const StepResults plain = RunSteps(net, input, 9);
  std::string pattern;
  for (const std::vector<int64_t>& step : plain) pattern += step.empty() ? '.' : 'x';
  ASSERT_EQ(pattern, "..x..x..x");
  EXPECT_NE(plain[2][0], 0);
  EXPECT_EQ(RunSteps(net, input, 9, 4, ResetEngineNetState), plain);
  EXPECT_NE(RunSteps(net, input, 9, 4, ResetNeuralNetState), plain);

  BuiltNetwork built(net, 1, 0, 0);
  ASSERT_NE(built.state(), nullptr) << built.errors();
  NeuralNetState* state = built.state();
  EXPECT_EQ(state->qel_engine_wrapper, nullptr);
  for (int step = 0; step < 4; ++step) RunNeuralNet(input.data(), built.data(), state);
  const std::vector<int16_t> counters(state->delay_counts, state->delay_counts + 2);
  const std::vector<int8_t> activations(state->activations_buffer,
                                        state->activations_buffer + state->activations_buffer_size);
  const std::vector<int32_t> last(state->last_layer_output, state->last_layer_output + 2);
  ResetEngineNetState(state);
  EXPECT_EQ(std::vector<int16_t>(state->delay_counts, state->delay_counts + 2), counters);
  EXPECT_EQ(std::vector<int8_t>(state->activations_buffer,
                                state->activations_buffer + state->activations_buffer_size),
            activations);
  EXPECT_EQ(std::vector<int32_t>(state->last_layer_output, state->last_layer_output + 2), last);
}

// A network of one recurrent engine layer, y = 1 + x / 2 + h / 4.
qel_testing::NetworkRecipe OneRecurrentLayerNetwork() {
  qel_testing::RecurrentRecipe recurrent;
  recurrent.n_inputs = 1;
  recurrent.n_outputs = 1;
  recurrent.activation = 0;
  recurrent.biases = {1.0f};
  recurrent.input_connection_ids = {0};
  recurrent.weight_dot_input_min = {0.0f};
  recurrent.weight_dot_input_max = {0.0f};
  recurrent.weight_matrices = {qel_testing::FloatMatrix({0.5f})};
  recurrent.recurrent_weight_matrix = qel_testing::FloatMatrix({0.25f});
  qel_testing::NetworkRecipe net;
  net.n_inputs = 1;
  net.n_outputs = 1;
  net.layers = {qel_testing::RecurrentLayer(recurrent, 0, 3)};
  return net;
}

TEST(EngineNetworkTest, ResettingAnEngineNetworksStateRepeatsTheStepsFromTheStart) {
  // Input 4 (x = 4 with scale 1) gives 3, 3.75, 3.9375, 3.984375, ...
  // (times 1000); after the reset at step 3 the steps start again.
  const TestNetwork net = osvi_nn_testing::EngineNetwork(
      qel_testing::NetworkBytes(OneRecurrentLayerNetwork()), 1, 1, 0, 1000.0f);
  const std::vector<int16_t> input = {4};
  const StepResults reset = RunSteps(net, input, 6, 3, ResetEngineNetState);
  ASSERT_EQ(reset.size(), 6u);
  EXPECT_EQ(reset[0][0], 3000);
  EXPECT_EQ(reset[1][0], 3750);
  EXPECT_EQ(reset[2][0], 3937);
  const StepResults start(reset.begin(), reset.begin() + 3);
  EXPECT_EQ(StepResults(reset.begin() + 3, reset.end()), start);
  // Without the reset the state goes on.
  const StepResults plain = RunSteps(net, input, 6);
  ASSERT_EQ(plain.size(), 6u);
  EXPECT_EQ(StepResults(plain.begin(), plain.begin() + 3), start);
  EXPECT_EQ(plain[3][0], 3984);
}

// The first output of three computes of a one-entry, one-frame inference
// object for `net`, each on `input`, the object reset before the third;
// empty when the network does not load.
std::vector<float> ThreeComputesResetBeforeTheThird(const qel_testing::NetworkRecipe& net,
                                                   const std::vector<float>& input) {
  const std::vector<uint8_t> bytes = qel_testing::NetworkBytes(net);
  EngineWrapper* config = LoadEngineConfig(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EngineWrapper* inference = config == nullptr ? nullptr : NewEngineWrapper(config, 1, 1, 1);
  std::vector<float> outputs;
  for (int i = 0; inference != nullptr && i < 3; ++i) {
    if (i == 2) EngineResetState(inference);
    float* buffer = EngineInputBuffer(inference, 0);
    if (buffer == nullptr) break;
    std::memcpy(buffer, input.data(), input.size() * sizeof(float));
    EngineCompute(inference);
    outputs.push_back(EngineOutput(inference, 0)[0]);
  }
  if (inference != nullptr) DeleteEngineWrapper(inference);
  if (config != nullptr) DeleteEngineWrapper(config);
  return outputs;
}

// Engine networks of the recurrent and convolution kinds run through the
// adapter: a recurrent layer y = 1 + x / 2 + h / 4 keeps its state in the
// inference object between computes until the object is reset; a
// convolution of three windows of three values, all pooled, gives the
// largest window sum.
TEST(EngineAdapterTest, RecurrentAndConvolutionNetworksRun) {
  qel_testing::ConvolutionRecipe convolution;
  convolution.n_inputs = 5;
  convolution.n_outputs = 1;
  convolution.filter_dimension = 3;
  convolution.n_filters = 1;
  convolution.n_convolutions = 3;
  convolution.pooling_dimension = 3;
  convolution.biases = {0.0f};
  convolution.input_connection_ids = {0};
  convolution.filter_matrix = qel_testing::FloatMatrix({1.0f, 1.0f, 1.0f});
  struct Case {
    qel_testing::NetworkRecipe net;
    std::vector<float> input;
    std::vector<float> outputs;  // of three computes, the object reset before the third
  };
  Case cases[2];
  cases[0].net = OneRecurrentLayerNetwork();
  cases[0].input = {2.0f};
  cases[0].outputs = {2.0f, 2.5f, 2.0f};
  cases[1].net.n_inputs = 5;
  cases[1].net.layers = {qel_testing::ConvolutionLayer(convolution, 0, 3)};
  cases[1].input = {1.0f, -2.0f, 4.0f, 3.0f, -1.0f};
  cases[1].outputs = {6.0f, 6.0f, 6.0f};
  for (Case& c : cases) {
    c.net.n_outputs = 1;
    EXPECT_EQ(ThreeComputesResetBeforeTheThird(c.net, c.input), c.outputs);
  }
}

// An engine network of one LSTM layer (one cell, gates half open, a cell
// input of tanh(x + h)) runs through the adapter and keeps its cell and
// output states in the inference object between computes until the object
// is reset: the third compute, after the reset, repeats the first.
TEST(EngineAdapterTest, AnLstmNetworkKeepsItsStateUntilReset) {
  qel_testing::LstmRecipe lstm;
  lstm.n_inputs = 1;
  lstm.n_outputs = 1;
  lstm.n_cells = 1;
  lstm.input_biases = {0.0f, 0.0f, 0.0f, 0.0f};
  lstm.output_biases = {0.0f};
  lstm.input_connection_ids = {0};
  for (qel_testing::LstmGateInputRecipe* gate :
       {&lstm.input_to_input, &lstm.input_to_forget, &lstm.input_to_cell, &lstm.input_to_output}) {
    gate->matrices = {qel_testing::FloatMatrix({gate == &lstm.input_to_cell ? 1.0f : 0.0f})};
    gate->dot_input_min = {0.0f};
    gate->dot_input_max = {0.0f};
  }
  lstm.recurrent_to_input_weights_matrix = qel_testing::FloatMatrix({0.0f});
  lstm.recurrent_to_forget_weights_matrix = qel_testing::FloatMatrix({0.0f});
  lstm.recurrent_to_cell_weights_matrix = qel_testing::FloatMatrix({1.0f});
  lstm.recurrent_to_output_weights_matrix = qel_testing::FloatMatrix({0.0f});
  lstm.input_gate_weights_matrix = qel_testing::FloatMatrix({0.0f});
  lstm.forget_gate_weights_matrix = qel_testing::FloatMatrix({0.0f});
  lstm.output_gate_weights_matrix = qel_testing::FloatMatrix({0.0f});
  qel_testing::NetworkRecipe net;
  net.n_inputs = 1;
  net.n_outputs = 1;
  net.layers = {qel_testing::LstmLayer(lstm, 0, 3)};
  const std::vector<float> outputs = ThreeComputesResetBeforeTheThird(net, {0.5f});
  ASSERT_EQ(outputs.size(), 3u);
  // c1 = tanh(0.5) / 2, h1 = tanh(c1) / 2.
  const float c1 = 0.5f * std::tanh(0.5f);
  EXPECT_NEAR(outputs[0], 0.5f * std::tanh(c1), 1e-6f);
  EXPECT_NE(outputs[1], outputs[0]);
  EXPECT_EQ(outputs[2], outputs[0]);
}

}  // namespace
}  // namespace osvi
