// Network records and stacker records are model bytes: every strict prefix
// of a valid record and every change of one of its bytes must either be
// refused with a line on standard error, or build data and state that then
// run. The networks cover every filter type of the first and the middle
// layers and every output function; the windows come from a real front end
// through the stacker, into an input buffer of exactly the size the network
// asks for. Run under AddressSanitizer and UndefinedBehaviorSanitizer, this
// shows that no such record makes the readers, the builds, the stacker or
// the kernels touch memory outside their buffers or compute undefined
// integer results.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/nn/neural_net_budget.h"
#include "speech/osvi/nn/neural_net_config.h"
#include "speech/osvi/nn/neural_net_data.h"
#include "speech/osvi/nn/neural_net_state.h"
#include "speech/osvi/nn/run_neural_net.h"
#include "speech/osvi/nn/stacker.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_nn_testing::DenseLayer;
using osvi_nn_testing::TestLayer;
using osvi_nn_testing::TestNetwork;
using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::Record;
using osvi_testing::ScopedArena;
using osvi_testing::SweepOutcome;

// The windows every fixture network reads: 2 frames of 8 channels.
constexpr int32_t kChannels = 8;
constexpr int32_t kLeftContext = 1;
constexpr size_t kAudioPerWindow = 16000;
// Changes tried per record: all of them for records up to 200 bytes.
constexpr size_t kChangesPerRecord = 51000;

FrontendConfig SweepFrontendConfig() {
  FrontendConfig c = osvi_testing::DefaultFrontendConfig();
  c.stacker_left_context = kLeftContext;
  c.stacker_right_context = 0;
  c.filterbank_config.channels = kChannels;
  return c;
}

// A front end whose feature history holds a stacked window (and a little
// history behind it) built from synthetic audio; with the stacker contexts
// given, or the configuration's own with -1.
class FilledFrontend {
 public:
  FilledFrontend(int32_t left, int32_t right) : config_(SweepFrontendConfig()) {
    const FrontendParams params = {16000};
    data_ = PopulateFrontendData(&config_, &params, left, right, nullptr, arena_.get());
    if (data_ != nullptr) state_ = AllocFrontendState(2, data_, nullptr, arena_.get());
  }
  FilledFrontend(const FilledFrontend&) = delete;
  FilledFrontend& operator=(const FilledFrontend&) = delete;

  bool ok() const { return state_ != nullptr; }
  const FrontendConfig& config() const { return config_; }
  const FrontendData* data() const { return data_; }
  FrontendState* state() const { return state_; }

  // Adds audio (from the start again once it is all used) until a stacked
  // window is ready; false when a second of audio did not give one (a pass
  // with thousands of frames of context).
  bool NextWindow() {
    size_t added = 0;
    while (!FrontendProcessFrames(data_, state_)) {
      if (added >= kAudioPerWindow) return false;
      if (pos_ >= audio_.size()) pos_ = 0;
      const size_t n = audio_.size() - pos_ < 700 ? audio_.size() - pos_ : 700;
      const size_t taken = static_cast<size_t>(
          FrontendAddSamples(audio_.data() + pos_, static_cast<int32_t>(n), data_, state_));
      pos_ += taken;
      added += taken;
    }
    return true;
  }

 private:
  ScopedArena arena_;
  FrontendConfig config_;
  const FrontendData* data_ = nullptr;
  FrontendState* state_ = nullptr;
  const std::vector<int16_t> audio_ = osvi_testing::SyntheticSignal(6400, 9);
  size_t pos_ = 0;
};

// Runs a built network on every window of one pass, a few passes, with a
// reset in between; each window lands in an input of exactly the network's
// buffer size.
void RunPasses(const FrontendToNNInputData* stacker, const NeuralNetData* data,
               NeuralNetState* state, FilledFrontend* frontend, int passes) {
  std::vector<int16_t> input(static_cast<size_t>(NeuralNetInputBufferSize(data)), 0);
  const int32_t outputs = NeuralNetNumOutputs(data);
  uint32_t sum = 0;
  for (int pass = 0; pass < passes && frontend->NextWindow(); ++pass) {
    StackerIterator it;
    StackerBegin(stacker, frontend->data(), frontend->state(), pass % 3, &it);
    for (int32_t i = 0; i < stacker->process_steps; ++i) {
      StackerCopyWindow(&it, i, input.data());
      const uint16_t* out = RunNeuralNet(input.data(), data, state);
      if (out != nullptr) {
        for (int32_t k = 0; k < outputs; ++k) sum += out[k];
      }
    }
    FrontendAdvance(frontend->data(), frontend->state());
    if (pass == passes / 2) ResetNeuralNetState(state);
  }
  (void)sum;
}

struct BuiltModel {
  ScopedArena arena;
  NeuralNetConfig config;
  NeuralNetData* data = nullptr;
  NeuralNetState* state = nullptr;

  ~BuiltModel() {
    ReleaseNeuralNetStateEngine(state);
    ReleaseNeuralNetDataEngine(data);
  }
};

// Reads a network from an exactly sized copy and builds it for the windows
// of `stacker_config` (the front end's own contexts when null).
SweepOutcome BuildNetwork(const AlignedBytes& model,
                          const FrontendToNNInputStackerConfig* stacker_config,
                          const FrontendConfig& frontend_config, BuiltModel* built,
                          FrontendToNNInputData** stacker) {
  ReadBuffer reader = model.Reader();
  int ok = 0;
  if (ReadNeuralNetConfig(&reader, &built->config, &ok, built->arena.get()) == nullptr) {
    EXPECT_EQ(ok, 0);
    return SweepOutcome::kRefusedByReader;
  }
  EXPECT_LE(reader.pos, model.size());
  built->data = PopulateNeuralNetData(1, &built->config, nullptr, built->arena.get());
  if (built->data == nullptr) return SweepOutcome::kRefusedByBuild;
  *stacker = PopulateFrontendToNNInputData(stacker_config, &frontend_config,
                                           &built->data->layers[0].patch, nullptr,
                                           built->arena.get());
  if (*stacker == nullptr) return SweepOutcome::kRefusedByBuild;
  const size_t data_bytes = built->arena.get()->used;
  built->state = AllocNeuralNetState(*stacker, built->data, built->arena.get());
  if (built->state == nullptr) return SweepOutcome::kRefusedByBuild;
  // What the recognizers and endpointers count for their networks.
  EXPECT_LE(built->arena.get()->used - data_bytes, NeuralNetStateBytes(built->data));
  return SweepOutcome::kRan;
}

// ---- The fixture networks, all over a window of 2 x 8 values.

TestLayer WithPatch(TestLayer layer, uint8_t filter_type, int8_t rows, int8_t cols,
                    int8_t stride_rows, int8_t stride_cols, int16_t depth) {
  layer.filter_type = filter_type;
  layer.patch = {rows, cols, stride_rows, stride_cols, depth};
  return layer;
}

// Dense layers with a delayed middle layer over a history of two outputs;
// float softmax.
TestNetwork DenseNetwork() {
  TestNetwork net;
  net.layers.push_back(DenseLayer(1, 16, 4, 16, true, 300));
  TestLayer middle = DenseLayer(2, 8, 4, 8, true, 200);
  middle.delay_before_output = 2;
  middle.activation_type = 1;
  net.layers.push_back(middle);
  net.layers.push_back(DenseLayer(3, 4, 3, 8, true, 50));
  net.output_function = 0;
  return net;
}

// Locally connected 2 x 4 tiles, then an int8 locally connected layer from
// the old square patch description, whose last row is read past its blob;
// fixed-point softmax.
TestNetwork LocalPatchNetwork() {
  TestNetwork net;
  net.layers.push_back(WithPatch(DenseLayer(4, 8, 4, 8, true, 200), kFilterLocalPatches, 2, 4, 2,
                                 4, 2));
  net.layers[0].input_dimension = 16;
  TestLayer middle = DenseLayer(5, 4, 2, 4, true, 100);
  middle.patch_dimension = 2;
  net.layers.push_back(middle);
  net.layers.push_back(DenseLayer(6, 2, 2, 8, true, 40));
  net.output_function = 1;
  return net;
}

// A convolution over 2 x 4 tiles with shared rows, then max pooling over
// its two positions; fixed-point sigmoid.
TestNetwork SharedPatchNetwork() {
  TestNetwork net;
  TestLayer conv = WithPatch(DenseLayer(7, 8, 3, 8, true, 200), kFilterSharedPatches, 2, 4, 2,
                             4, 3);
  conv.input_dimension = 16;
  conv.output_dimension = 6;
  net.layers.push_back(conv);
  TestLayer pool;
  pool.filter_type = kFilterMaxPool;
  pool.patch = {1, 2, 1, 1, 3};
  pool.input_dimension = 6;
  pool.output_dimension = 3;
  net.layers.push_back(pool);
  net.layers.push_back(DenseLayer(8, 3, 2, 8, true, 30));
  net.output_function = 3;
  return net;
}

// A convolution streaming over the two frames, then a temporal filter over
// its history; clipped int8 output.
TestNetwork StreamingNetwork() {
  TestNetwork net;
  TestLayer conv = WithPatch(DenseLayer(9, 8, 2, 8, true, 200), kFilterStreamingConv, 1, 8, 1,
                             8, 2);
  conv.input_dimension = 16;
  conv.output_dimension = 4;
  net.layers.push_back(conv);
  TestLayer temporal = DenseLayer(10, 8, 1, 8, true, 60);
  temporal.filter_type = kFilterTemporal;
  temporal.weights_stride = 2;  // taps
  temporal.output_dimension = 4;
  temporal.biases.resize(4, 7);
  net.layers.push_back(temporal);
  net.layers.push_back(DenseLayer(11, 4, 2, 8, true, 20));
  net.output_function = 2;
  return net;
}

// A temporal filter on the features (2 taps of 8 channels), then dense
// layers; fixed-point softmax.
TestNetwork TemporalNetwork() {
  TestNetwork net;
  TestLayer temporal = DenseLayer(12, 16, 1, 16, true, 80);
  temporal.filter_type = kFilterTemporal;
  temporal.weights_stride = 2;
  temporal.output_dimension = 8;
  temporal.biases.resize(8, -5);
  net.layers.push_back(temporal);
  net.layers.push_back(DenseLayer(13, 8, 4, 8, true, 100));
  net.layers.push_back(DenseLayer(14, 4, 2, 8, true, 30));
  net.output_function = 1;
  return net;
}

struct NamedNetwork {
  const char* name;
  TestNetwork (*make)();
};

const NamedNetwork kNetworks[] = {
    {"dense", DenseNetwork},
    {"local_patches", LocalPatchNetwork},
    {"shared_patches_and_max_pool", SharedPatchNetwork},
    {"streaming_and_temporal", StreamingNetwork},
    {"temporal_first", TemporalNetwork},
};

class NetworkSweepTest : public ::testing::TestWithParam<NamedNetwork> {
 protected:
  void SetUp() override { ASSERT_TRUE(frontend_.ok()); }

  // Reads, builds and runs one network record.
  SweepOutcome ReadBuildAndRun(const Bytes& bytes) {
    AlignedBytes model(bytes);
    BuiltModel built;
    FrontendToNNInputData* stacker = nullptr;
    const SweepOutcome outcome =
        BuildNetwork(model, nullptr, frontend_.config(), &built, &stacker);
    if (outcome == SweepOutcome::kRan) RunPasses(stacker, built.data, built.state, &frontend_, 3);
    return outcome;
  }

  FilledFrontend frontend_{-1, -1};
};

TEST_P(NetworkSweepTest, TheFixtureBuildsAndRuns) {
  const Bytes bytes = GetParam().make().ToBytes();
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(ReadBuildAndRun(bytes), SweepOutcome::kRan);
  EXPECT_EQ(capture.Take(), "");
}

TEST_P(NetworkSweepTest, EveryStrictPrefixIsRefused) {
  osvi_testing::ExpectEveryStrictPrefixRefusedByTheReader(
      GetParam().make().ToBytes(), [this](const Bytes& bytes) { return ReadBuildAndRun(bytes); });
}

TEST_P(NetworkSweepTest, EverySingleByteChangeIsRefusedOrRuns) {
  EXPECT_GT(osvi_testing::ExpectEverySingleByteChangeRefusedOrRun(
                GetParam().make().ToBytes(), kChangesPerRecord, 21,
                [this](const Bytes& bytes) { return ReadBuildAndRun(bytes); }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Networks, NetworkSweepTest, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<NamedNetwork>& info) {
                           return std::string(info.param.name);
                         });

// ---- The stacker record, for a network whose first layer takes patches.

Record StackerRecord() {
  Record stacker;
  stacker.I16(1, 1).I16(2, 0).I32(3, 2).I32(4, 1).I32(5, 3);
  Record config;
  config.Inline(1, stacker);
  return config;
}

// Reads a FrontendToNNInputConfig, builds the front end with the contexts
// it needs and the network for its windows, and runs a few passes.
SweepOutcome ReadStackerBuildAndRun(const Bytes& bytes, const AlignedBytes& network) {
  AlignedBytes model(bytes);
  ReadBuffer reader = model.Reader();
  ScopedArena arena;
  FrontendToNNInputConfig config;
  int ok = 0;
  if (ReadFrontendToNNInputConfig(&reader, &config, &ok, arena.get()) == nullptr) {
    EXPECT_EQ(ok, 0);
    return SweepOutcome::kRefusedByReader;
  }
  EXPECT_LE(reader.pos, model.size());
  BuiltModel built;
  FrontendToNNInputData* stacker = nullptr;
  const SweepOutcome outcome =
      BuildNetwork(network, &config.stacker, SweepFrontendConfig(), &built, &stacker);
  EXPECT_NE(outcome, SweepOutcome::kRefusedByReader);
  if (outcome != SweepOutcome::kRan) return outcome;
  int32_t left = 0;
  int32_t right = 0;
  const FrontendToNNInputData* const stackers[] = {stacker};
  ComputeStackerContexts(stackers, 1, &left, &right);
  FilledFrontend frontend(left, right);
  if (!frontend.ok()) return SweepOutcome::kRefusedByBuild;
  RunPasses(stacker, built.data, built.state, &frontend, 4);
  FrontendRewind(frontend.data(), frontend.state());
  RunPasses(stacker, built.data, built.state, &frontend, 2);
  return SweepOutcome::kRan;
}

class StackerSweepTest : public ::testing::Test {
 protected:
  const Bytes stacker_ = StackerRecord().ToBytes();
  const AlignedBytes network_{LocalPatchNetwork().ToBytes()};
};

TEST_F(StackerSweepTest, TheFixtureBuildsAndRuns) {
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(ReadStackerBuildAndRun(stacker_, network_), SweepOutcome::kRan);
  EXPECT_EQ(capture.Take(), "");
}

TEST_F(StackerSweepTest, EveryStrictPrefixIsRefused) {
  osvi_testing::ExpectEveryStrictPrefixRefusedByTheReader(
      stacker_, [this](const Bytes& bytes) { return ReadStackerBuildAndRun(bytes, network_); });
}

TEST_F(StackerSweepTest, EverySingleByteChangeIsRefusedOrRuns) {
  EXPECT_GT(osvi_testing::ExpectEverySingleByteChangeRefusedOrRun(
                stacker_, kChangesPerRecord, 22,
                [this](const Bytes& bytes) { return ReadStackerBuildAndRun(bytes, network_); }),
            0);
}

}  // namespace
}  // namespace osvi
