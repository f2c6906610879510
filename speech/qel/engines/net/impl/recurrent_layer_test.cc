/*
 * Exercises the float and uint8 recurrent layers against values worked by hand, references in
 * double precision, and other runs compared bit for bit. A test reads a record, has a factory
 * build a layer from it and hands that layer a block of state; each run then delivers the inputs
 * by connection id and computes the frames in stages. The record has to outlive the layer, which
 * keeps a reference to it, and the state has to be set before the first stage. State left by one
 * run feeds the next, so the order of runs within a test matters. Further tests cover refused
 * records, the choice of factory, the state inside a whole runner, and caller faults that end the
 * process.
 */
#include "speech/qel/engines/net/impl/recurrent_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/testing/fake_layer.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/layer_sharder.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/impl/neon_layer_factories.h"
#include "speech/qel/engines/net/impl/testing/recurrent_convolution_test_records.h"
#include "speech/qel/engines/net/impl/uint8_recurrent_layer.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"
#include "speech/qel/utils/kernel_forms_test_util.h"
#include "speech/qel/utils/quantized_matmul.h"

namespace qel_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The expected log lines below spell this id out ("Recurrent layer 4 ..."), so a new value means
// changing those strings too.
constexpr int32_t kLayerId = 4;

// A recurrent layer built by its factory, with its slice of state.
struct Recurrent {
  std::unique_ptr<qel::Layer> layer;
  // Held through a pointer so that the block object stays where it is when a Recurrent is moved;
  // the layer keeps the raw pointer it got from SetState.
  std::unique_ptr<qel::AlignedFloats> state = std::make_unique<qel::AlignedFloats>();

  std::vector<float> Output() const {
    const int64_t n = int64_t{layer->frames()} * layer->max_batch_size() * layer->n_outputs();
    return std::vector<float>(layer->GetOutputBuffer(), layer->GetOutputBuffer() + n);
  }
  // Copies only the rows the layer uses, not the padding: one entry of one output gives 1 float
  // although StateSize is 16 bytes, or 4 floats.
  std::vector<float> State() const {
    const int64_t n = int64_t{layer->max_batch_size()} * layer->n_outputs();
    return std::vector<float>(state->data(), state->data() + n);
  }
  // Delivers one block per input connection of the record (in its order)
  // and runs every frame and stage: as the runner does (frames in the
  // order of the layer's mode) for one shard, else with `shards` shards
  // one after the other, frames first to last.
  void Run(const std::vector<std::vector<float>>& inputs, const std::vector<int32_t>& active,
           int32_t shards = 1) {
    const std::vector<int32_t>& ids = layer->GetInputConnectionIds();
    // Block i goes to the record's i-th connection id, whatever the id's value: with ids {3, 1}
    // the first block is delivered to 3 and the second to 1.
    for (size_t i = 0; i < inputs.size(); ++i) layer->AddInput(inputs[i].data(), ids[i]);
    const int32_t batch = static_cast<int32_t>(active.size());
    if (shards == 1) {
      qel::LayerSharder(1).ComputeLayer(layer->frames(), layer.get(), batch, active.data(),
                                        nullptr);
    } else {
      // This path takes no account of the layer's frame order, so its results match the one-shard
      // path only for layers that run first frame to last, which is what a layer_mode of 0 gives.
      ComputeWithShards(layer.get(), layer->frames(), batch, active.data(), shards);
    }
  }
};

// Builds the layer straight from a factory, past the registry, and gives it its state. `config`
// must outlive the result. `quantization` matters only for uint8 records, and null there means the
// plain build's functions.
Recurrent MakeRecurrent(const qel::RecurrentLayerConfig& config, int32_t batch, int32_t frames,
                        const qel::QuantizationBackEnd* quantization = nullptr,
                        int32_t layer_mode = 0) {
  Recurrent r;
  if (config.weight_type == qel::TYPE_UINT8) {
    r.layer = qel::Uint8RecurrentLayerFactory(quantization ? *quantization
                                                           : qel::PlainQuantization())
                  .Create(config, batch, {}, layer_mode, frames, kLayerId);
  } else {
    r.layer = qel::FloatRecurrentLayerFactory().Create(config, batch, {}, layer_mode, frames,
                                                       kLayerId);
  }
  // EXPECT with an early return, because gtest's ASSERT macros work only in functions that return
  // void. The caller then gets a null layer with the failure already recorded.
  EXPECT_NE(r.layer, nullptr);
  if (r.layer == nullptr) return r;
  // StateSize counts bytes and Allocate counts floats, hence the division by 4. The size is a
  // multiple of 16, so nothing is lost. The tests rely on the new block holding zeros: their first
  // frames expect no recurrent term.
  EXPECT_TRUE(r.state->Allocate(r.layer->StateSize() / 4));
  r.layer->SetState(r.state->data());
  return r;
}

std::vector<double> ToDouble(const float* v, size_t n) { return std::vector<double>(v, v + n); }

// Frame t's block of a [frame][entry][value] buffer.
std::vector<double> FrameBlock(const std::vector<float>& v, int32_t t, int32_t batch,
                               int32_t width) {
  // For t = 1, batch 3 and width 9 the block starts at value 27 and is 27 values long.
  return ToDouble(v.data() + size_t(t) * batch * width, size_t(batch) * width);
}

// A shape of one input (1 x 1) whose values are all exact in float:
// y_t = act(1 + 0.5 x + 0.25 h).
RecurrentRecipe OneByOne(int32_t activation = qel::LINEAR) {
  RecurrentRecipe r;
  r.n_inputs = 1;
  r.n_outputs = 1;
  r.activation = activation;
  r.biases = {1.0f};
  // The ids, the two lists of range bounds and the weight matrices each hold one element per input
  // connection, so a test that changes the number of connections has to change all four together.
  r.input_connection_ids = {0};
  r.weight_dot_input_min = {0.0f};
  r.weight_dot_input_max = {0.0f};
  r.weight_matrices = {FloatMatrix({0.5f})};
  r.recurrent_weight_matrix = FloatMatrix({0.25f});
  return r;
}

// Runs the reference beside the layer for each kernel form, shape, weight layout, activation and
// frame order. The reference feeds on its own previous result, so an error the layer carries from
// frame to frame shows up here.
TEST(FloatRecurrentLayerTest, FramesFollowADoublePrecisionReferenceWithin1e5) {
  osvi_testing::Lcg lcg(21);
  struct Shape {
    int32_t n_inputs, n_outputs;
    std::vector<int16_t> ids;
  };
  // Sizes such as 7, 9 and 13 are not multiples of four, and 40 x 16 has two connections whose ids
  // are not in ascending order, so a mix-up of id and position would change the result.
  const Shape shapes[] = {{1, 1, {0}}, {7, 9, {0}}, {40, 16, {3, 1}}, {13, 128, {0}}};
  const int32_t frames = 3, batch = 3;
  for (qel_testing::KernelForm form : qel_testing::AvailableForms()) {
    qel_testing::ScopedKernelForm scoped(form);
    for (const Shape& shape : shapes) {
      // Two bits in one counter: the low one picks the first layout argument and the high one the
      // second, so 2 means (0, 1).
      for (int32_t layouts = 0; layouts < 4; ++layouts) {
        for (int32_t activation : {qel::LINEAR, qel::RECTIFIED_LINEAR}) {
          for (int32_t mode : {0, qel::kFramesLastToFirstBit}) {
            const RecurrentRecipe recipe = RandomRecurrentRecipe(
                {shape.n_inputs, shape.n_outputs, activation, false, layouts & 1, layouts >> 1,
                 shape.ids},
                lcg);
            SCOPED_TRACE(std::string(FormName(form)) + " " + std::to_string(shape.n_inputs) +
                         "x" + std::to_string(shape.n_outputs) + " layouts " +
                         std::to_string(layouts) + " act " + std::to_string(activation) +
                         " mode " + std::to_string(mode));
            auto record = ReadRecurrentRecord(recipe);
            Recurrent r = MakeRecurrent(*record, batch, frames, nullptr, mode);
            std::vector<std::vector<float>> inputs;
            for (size_t i = 0; i < shape.ids.size(); ++i) {
              inputs.push_back(
                  RandomFloats(size_t(frames) * batch * shape.n_inputs, -2.0f, 2.0f, lcg));
            }
            r.Run(inputs, {1, 1, 1});
            const std::vector<float> out = r.Output();
            // Zeros match the state of a newly built layer.
            std::vector<double> h(size_t(batch) * shape.n_outputs, 0.0);
            for (int32_t step = 0; step < frames; ++step) {
              // With 3 frames and the last-to-first bit set, steps 0, 1, 2 visit frames 2, 1, 0;
              // the reference must chain h in the same order as the layer.
              const int32_t t = mode != 0 ? frames - 1 - step : step;
              std::vector<std::vector<double>> x;
              for (const auto& input : inputs) {
                x.push_back(FrameBlock(input, t, batch, shape.n_inputs));
              }
              h = RecurrentFrameReference(recipe, x, h, batch);
              const std::vector<double> got = FrameBlock(out, t, batch, shape.n_outputs);
              for (size_t i = 0; i < h.size(); ++i) {
                // The bound is absolute near zero and relative for large values: at |h| = 3 it
                // allows 4e-5.
                ASSERT_NEAR(got[i], h[i], 1e-5 * (1.0 + std::fabs(h[i]))) << "frame " << t;
              }
            }
            // The state is the last computed frame's output.
            const int32_t last = mode != 0 ? 0 : frames - 1;
            const std::vector<float> state = r.State();
            // Equality is to the bit because stage 1 copies the outputs into the state without any
            // arithmetic.
            EXPECT_EQ(BitsOf(state), BitsOf(std::vector<float>(
                                         out.begin() + size_t(last) * state.size(),
                                         out.begin() + size_t(last + 1) * state.size())));
          }
        }
      }
    }
  }
}

TEST(FloatRecurrentLayerTest, TwoFramesChainForwardAndBackward) {
  // x = (2, 4). Forward: y0 = 1 + 1 = 2, y1 = 1 + 2 + 0.5 = 3.5. Last to
  // first: y1 = 1 + 2 = 3, y0 = 1 + 1 + 0.75 = 2.75.
  auto record = ReadRecurrentRecord(OneByOne());
  Recurrent forward = MakeRecurrent(*record, 1, 2);
  forward.Run({{2.0f, 4.0f}}, {1});
  EXPECT_THAT(forward.Output(), ElementsAre(2.0f, 3.5f));
  EXPECT_THAT(forward.State(), ElementsAre(3.5f));
  Recurrent backward = MakeRecurrent(*record, 1, 2, nullptr, qel::kFramesLastToFirstBit);
  backward.Run({{2.0f, 4.0f}}, {1});
  EXPECT_THAT(backward.Output(), ElementsAre(2.75f, 3.0f));
  EXPECT_THAT(backward.State(), ElementsAre(2.75f));
  // The state carries over to the next computation: y = 1 + 1 + 0.875.
  forward.Run({{2.0f, 0.0f}}, {1});
  // The second frame goes on from the first one's 2.875: 1 + 0 + 0.25 x 2.875 = 1.71875.
  EXPECT_THAT(forward.Output(), ElementsAre(2.875f, 1.71875f));
}

// Shows that ResetState brings back the exact starting condition, since the same input then gives
// the first run's bits again. The run in between has to differ, or the test would also pass for a
// layer that ignored its state.
TEST(RecurrentLayerTest, AfterAResetTheFirstFrameHasNoRecurrentTerm) {
  osvi_testing::Lcg lcg(22);
  for (bool uint8 : {false, true}) {
    const RecurrentRecipe recipe = RandomRecurrentRecipe({5, 6, qel::LINEAR, uint8, 1, 0}, lcg);
    auto record = ReadRecurrentRecord(recipe);
    Recurrent r = MakeRecurrent(*record, 2, 1);
    const std::vector<float> input = RandomFloats(10, -1.0f, 1.0f, lcg);
    r.Run({input}, {1, 1});
    const std::vector<float> first = r.Output();
    r.Run({input}, {1, 1});
    EXPECT_NE(BitsOf(r.Output()), BitsOf(first)) << uint8;
    r.layer->ResetState();
    // 12 is 2 entries times 6 outputs; with one frame the output buffer has the same size as the
    // state.
    EXPECT_THAT(r.State(), ElementsAreArray(std::vector<float>(12, 0.0f)));
    EXPECT_THAT(r.Output(), ElementsAreArray(std::vector<float>(12, 0.0f)));
    r.Run({input}, {1, 1});
    EXPECT_EQ(BitsOf(r.Output()), BitsOf(first)) << uint8;
    // And the float layer's first frame is biases + x W, as a reference
    // without h says.
    if (!uint8) {
      // Only the float layer is held to this tight bound, because the uint8 layer quantizes its
      // inputs first and so moves away from the unquantized reference.
      const std::vector<double> expected = RecurrentFrameReference(
          recipe, {ToDouble(input.data(), 10)}, std::vector<double>(12, 0.0), 2);
      for (size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(first[i], expected[i], 1e-6);
    }
  }
}

TEST(FloatRecurrentLayerTest, RectifiedZerosBecomeTheNextFramesState) {
  // 1 input, 2 outputs: b = (-1, 1), W = (1, 0), R = [[4, 4], [0.5, 0.5]].
  // Frame 0, x = -2: (-3, 1) -> (0, 1). Frame 1, x = 0: (-1 + 0.5, 1 + 0.5)
  // -> (0, 1.5); an unclamped h0 of -3 would have given (-12.5, -10.5).
  RecurrentRecipe recipe = OneByOne(qel::RECTIFIED_LINEAR);
  recipe.n_outputs = 2;
  recipe.biases = {-1.0f, 1.0f};
  recipe.weight_matrices = {FloatMatrix({1.0f, 0.0f})};
  // Row i of R multiplies previous output i. The clamped h = (0, 1) therefore picks the second
  // row, which adds 0.5 to both outputs, while the 4s would show only if the -3 had leaked
  // through.
  recipe.recurrent_weight_matrix = FloatMatrix({4.0f, 4.0f, 0.5f, 0.5f});
  auto record = ReadRecurrentRecord(recipe);
  Recurrent r = MakeRecurrent(*record, 1, 2);
  r.Run({{-2.0f, 0.0f}}, {1});
  EXPECT_THAT(r.Output(), ElementsAre(0.0f, 1.0f, 0.0f, 1.5f));
  EXPECT_THAT(r.State(), ElementsAre(0.0f, 1.5f));
}

TEST(FloatRecurrentLayerTest, AnInactiveEntryKeepsItsStateAndGetsNoBias) {
  auto record = ReadRecurrentRecord(OneByOne());
  Recurrent r = MakeRecurrent(*record, 2, 1);
  r.Run({{2.0f, 4.0f}}, {1, 1});
  EXPECT_THAT(r.State(), ElementsAre(2.0f, 3.0f));
  // Entry 0 inactive: its state stays 2; its output row (2 from the last
  // computation) receives the products 0.5 x 8 + 0.25 x 2 and no bias.
  r.Run({{8.0f, 4.0f}}, {0, 1});
  // The active entry takes the full formula, 1 + 0.5 x 4 + 0.25 x 3 = 3.75. The inactive one keeps
  // 2 in the state even though its output row changes, because the copy in stage 1 skips it.
  EXPECT_THAT(r.State(), ElementsAre(2.0f, 3.75f));
  EXPECT_THAT(r.Output(), ElementsAre(6.5f, 3.75f));
}

// State is laid out [entry][output] and the output buffer [frame][entry][output]. Resetting one
// entry therefore clears a single run of floats in the state but one run per frame in the output.
TEST(RecurrentLayerTest, ResettingOneEntryZeroesOnlyItsRows) {
  osvi_testing::Lcg lcg(23);
  for (bool uint8 : {false, true}) {
    auto record = ReadRecurrentRecord(RandomRecurrentRecipe({3, 4, qel::LINEAR, uint8, 0, 1}, lcg));
    Recurrent r = MakeRecurrent(*record, 2, 2);
    r.Run({RandomFloats(12, -1.0f, 1.0f, lcg)}, {1, 1});
    const std::vector<float> state = r.State();
    const std::vector<float> output = r.Output();
    r.layer->ResetState(1);
    std::vector<float> expected_state = state;
    std::fill(expected_state.begin() + 4, expected_state.end(), 0.0f);
    std::vector<float> expected_output = output;
    for (int32_t t = 0; t < 2; ++t) {
      // Entry 1 is the second group of 4 in each frame's 8 values: floats 4 to 7 for frame 0 and
      // 12 to 15 for frame 1.
      std::fill(expected_output.begin() + t * 8 + 4, expected_output.begin() + t * 8 + 8, 0.0f);
    }
    EXPECT_EQ(BitsOf(r.State()), BitsOf(expected_state)) << uint8;
    EXPECT_EQ(BitsOf(r.Output()), BitsOf(expected_output)) << uint8;
  }
}

// Bit equality across shard counts means that no value may depend on how the work is cut up, not
// even through the order of additions.
TEST(RecurrentLayerTest, OutputsAndStateDoNotDependOnTheShardCount) {
  osvi_testing::Lcg lcg(24);
  for (bool uint8 : {false, true}) {
    for (int32_t activation : {qel::LINEAR, qel::RECTIFIED_LINEAR}) {
      auto record = ReadRecurrentRecord(
          RandomRecurrentRecipe({9, 10, activation, uint8, 1, 0, {2, 5}}, lcg));
      const std::vector<std::vector<float>> inputs = {RandomFloats(3 * 3 * 9, -1.0f, 1.0f, lcg),
                                                      RandomFloats(3 * 3 * 9, -1.0f, 1.0f, lcg)};
      // Filled on the pass with one shard, which has to stay first in the list for the later
      // counts to have something to compare with.
      std::vector<uint32_t> reference_output, reference_state;
      // 11 exceeds both the 10 output columns and the 3 batch entries, so at least one shard has
      // nothing to do and must cope with an empty range.
      for (int32_t shards : {1, 2, 3, 4, 7, 11}) {
        // A new layer for each count, so that state from the previous count doesn't reach this
        // one.
        Recurrent r = MakeRecurrent(*record, 3, 3);
        // Leaving entry 1 out first and then running all three also compares the inactive row's
        // values, and a second computation that starts from uneven states.
        r.Run(inputs, {1, 0, 1}, shards);
        r.Run(inputs, {1, 1, 1}, shards);
        if (shards == 1) {
          reference_output = BitsOf(r.Output());
          reference_state = BitsOf(r.State());
        } else {
          EXPECT_EQ(BitsOf(r.Output()), reference_output) << uint8 << " " << shards;
          EXPECT_EQ(BitsOf(r.State()), reference_state) << uint8 << " " << shards;
        }
      }
    }
  }
}

TEST(FloatRecurrentLayerTest, AHookReceivesTheInputAndRecurrentProductRanges) {
  RecurrentRecipe recipe = OneByOne();
  recipe.input_connection_ids = {6};
  auto record = ReadRecurrentRecord(recipe);
  Recurrent r = MakeRecurrent(*record, 1, 2);
  const float input[2] = {2.0f, -4.0f};
  r.layer->AddInput(input, 6);
  const int32_t active[1] = {1};
  // The stages are called directly because Run passes no hook.
  RecordingHook hook;
  // Stage 1 of a frame has to finish before stage 0 of the next, since it stores the output that
  // becomes h. Here y = 2 from frame 0 gives frame 1 its product of 0.25 x 2 = 0.5.
  for (int32_t t = 0; t < 2; ++t) {
    for (int32_t stage = 0; stage < 2; ++stage) {
      r.layer->ComputeStage(stage, 1, active, 0, 1, t, &hook);
    }
  }
  // Frame 0: x W = 1, h R = 0 (y = 2); frame 1: x W = -2, h R = 0.5.
  EXPECT_THAT(hook.reports,
              ElementsAre(ElementsAre(14.0f, 1.0f, 1.0f, 6.0f),
                          ElementsAre(15.0f, 0.0f, 0.0f, -1.0f),
                          ElementsAre(14.0f, -2.0f, -2.0f, 6.0f),
                          ElementsAre(15.0f, 0.5f, 0.5f, -1.0f)));
}

// One frame at a time, each checked against a double reference that takes
// the layer's own previous output as h and quantizes x and h as the layer
// does (one range over the whole block, every entry active): then only the
// float rounding of the scaled integer sums remains.
TEST(Uint8RecurrentLayerTest, FollowsTheDequantizedReferenceFrameByFrame) {
  osvi_testing::Lcg lcg(25);
  const int32_t batch = 3, frames = 4;
  for (qel_testing::KernelForm form : qel_testing::AvailableForms()) {
    qel_testing::ScopedKernelForm scoped(form);
    for (int32_t layouts = 0; layouts < 4; ++layouts) {
      for (int32_t n_inputs : {1, 8, 40}) {
        const int32_t n_outputs = n_inputs == 1 ? 3 : 16;
        const RecurrentRecipe recipe = RandomRecurrentRecipe(
            {n_inputs, n_outputs, qel::LINEAR, true, layouts & 1, layouts >> 1}, lcg);
        auto record = ReadRecurrentRecord(recipe);
        for (const qel::QuantizationBackEnd* q :
             {&qel::PlainQuantization(), &qel::NeonQuantization()}) {
          SCOPED_TRACE(std::string(FormName(form)) + " layouts " + std::to_string(layouts) +
                       " inputs " + std::to_string(n_inputs) +
                       (q == &qel::PlainQuantization() ? " plain" : " NEON"));
          Recurrent r = MakeRecurrent(*record, batch, 1, q);
          // Replaced by the layer's real output after each frame, so the tight check measures one
          // frame at a time and errors don't build up in it.
          std::vector<double> h(size_t(batch) * n_outputs, 0.0);       // the layer's
          // Fed only by its own results, so the distance to it includes all the quantization error
          // carried along from earlier frames.
          std::vector<double> exact_h(size_t(batch) * n_outputs, 0.0);  // unquantized
          double worst = 0.0;
          for (int32_t t = 0; t < frames; ++t) {
            const std::vector<float> x =
                RandomFloats(size_t(batch) * n_inputs, -2.0f, 3.0f, lcg);
            // Going back to float loses nothing, because these values are zeros or came from the
            // layer's float outputs.
            std::vector<float> h_float(h.begin(), h.end());
            const std::vector<float> qh = ThroughQuantization(h_float);
            // At t = 0 the state is all zero and the layer leaves the recurrent term out, so the
            // reference takes the plain zeros instead of passing a block with no spread through
            // quantization.
            const std::vector<double> expected = RecurrentFrameReference(
                recipe, {ToDouble(ThroughQuantization(x).data(), x.size())},
                t == 0 ? h : ToDouble(qh.data(), qh.size()), batch);
            exact_h = RecurrentFrameReference(recipe, {ToDouble(x.data(), x.size())}, exact_h,
                                              batch);
            r.Run({x}, {1, 1, 1});
            const std::vector<float> out = r.Output();
            for (size_t i = 0; i < out.size(); ++i) {
              ASSERT_NEAR(out[i], expected[i], 1e-5 * (1.0 + std::fabs(expected[i])))
                  << "frame " << t << " output " << i;
              // By the limits given below, x adds at most 0.0147 per frame and h 0.0059, and R
              // passes on at most 0.75 of the earlier error. The four frames can then reach about
              // 0.015, 0.032, 0.044 and 0.054, which is under 0.06.
              worst = std::max(worst, std::fabs(out[i] - exact_h[i]));
            }
            h = ToDouble(out.data(), out.size());
          }
          // Against the float reference on the dequantized weights without
          // any input quantization: each frame adds at most half a step of
          // x (5 / 255 / 2) times sum |w| <= 1.5, and half a step of h
          // (range <= 4) times sum |r| <= 0.75, carried on through R; 0.06
          // bounds four frames of that.
          EXPECT_LT(worst, 0.06);
        }
      }
    }
  }
}

// Two records that differ only in their recurrent weights must agree while the state is zero and
// part once it isn't. The count of products handed off confirms that the recurrent product was
// skipped and not merely computed as zero.
TEST(Uint8RecurrentLayerTest, AnAllZeroStateAddsNoRecurrentTerm) {
  osvi_testing::Lcg lcg(26);
  // Weights by rows at depth 8: every product the NEON back end sees is
  // handed off, so the count shows which products ran.
  RecurrentRecipe recipe = RandomRecurrentRecipe({8, 8, qel::LINEAR, true, 1, 1}, lcg);
  RecurrentRecipe other = recipe;
  // 64 bytes fill the 8 x 8 matrix. The input weights and biases stay shared, so any difference in
  // the outputs has to come from the recurrent term.
  other.recurrent_weight_matrix->values = RandomBytes(64, lcg);
  auto record = ReadRecurrentRecord(recipe);
  auto other_record = ReadRecurrentRecord(other);
  const std::vector<float> x = RandomFloats(2 * 8, -1.0f, 1.0f, lcg);
  Recurrent a = MakeRecurrent(*record, 2, 1, &qel::NeonQuantization());
  Recurrent b = MakeRecurrent(*other_record, 2, 1, &qel::NeonQuantization());
  // The counter isn't tied to these two layers, so the checks use differences from this starting
  // value.
  const int64_t before = qel::neon::QuantizedMatMulHandOffsForTest();
  a.Run({x}, {1, 1});
  EXPECT_EQ(qel::neon::QuantizedMatMulHandOffsForTest() - before, 1);
  b.Run({x}, {1, 1});
  EXPECT_EQ(BitsOf(a.Output()), BitsOf(b.Output()));
  a.Run({x}, {1, 1});
  b.Run({x}, {1, 1});
  // The first runs of a and b hand off one product each, x W; the second runs hand off two each, x
  // W and h R. That makes 6.
  EXPECT_EQ(qel::neon::QuantizedMatMulHandOffsForTest() - before, 1 + 1 + 2 + 2);
  EXPECT_NE(BitsOf(a.Output()), BitsOf(b.Output()));
}

// A uint8 layer leaves all of stage 0 to the last shard. Earlier shards must write nothing, which
// shows as an output buffer that still holds its initial zeros.
TEST(Uint8RecurrentLayerTest, RunsWholeOnTheLastShard) {
  osvi_testing::Lcg lcg(27);
  auto record = ReadRecurrentRecord(RandomRecurrentRecipe({3, 10, qel::LINEAR, true, 0, 0}, lcg));
  const std::vector<float> input = {1.0f, -2.0f, 0.5f};
  Recurrent whole = MakeRecurrent(*record, 1, 1);
  whole.Run({input}, {1});
  Recurrent r = MakeRecurrent(*record, 1, 1);
  r.layer->AddInput(input.data(), 0);
  const int32_t active[1] = {1};
  for (int32_t shard = 0; shard < 3; ++shard) {
    r.layer->ComputeStage(0, 1, active, shard, 4, 0, nullptr);
    EXPECT_THAT(r.Output(), ElementsAreArray(std::vector<float>(10, 0.0f))) << shard;
  }
  r.layer->ComputeStage(0, 1, active, 3, 4, 0, nullptr);
  // Stage 1 isn't needed for this comparison: it only copies the output into the state.
  EXPECT_EQ(BitsOf(r.Output()), BitsOf(whole.Output()));
}

TEST(RecurrentLayerTest, StateSizeIsRoundedUpToSixteenBytes) {
  RecurrentRecipe recipe = OneByOne();
  auto record = ReadRecurrentRecord(recipe);
  for (int32_t batch : {1, 4, 5}) {
    Recurrent r = MakeRecurrent(*record, batch, 1);
    EXPECT_TRUE(r.layer->HasState());
    // Batches of 1, 4 and 5 need 4, 16 and 20 bytes, which become 16, 16 and 32. An exact multiple
    // isn't padded further.
    EXPECT_EQ(r.layer->StateSize(), (batch * 4 + 15) / 16 * 16) << batch;
    EXPECT_EQ(r.layer->NumStages(), 2);
  }
}

// Takes the recipe by value, so each case starts from an unchanged good record and differs only by
// its own edit.
RecurrentRecipe Modified(RecurrentRecipe recipe, const std::function<void(RecurrentRecipe*)>& change) {
  change(&recipe);
  return recipe;
}

// Each case is a record that the reader accepts and the factory must turn down, with a null layer
// and one logged error. The sound base recipes keep the cause of each refusal down to the edit or
// the sizes in that case.
TEST(RecurrentLayerTest, RecordsTheLayerCannotRunGiveNoLayer) {
  const char* const kActivation =
      "config_.activation == ActivationFunctionType::LINEAR || config_.activation == "
      "ActivationFunctionType::RECTIFIED_LINEAR";
  const RecurrentRecipe good = OneByOne();
  RecurrentRecipe uint8_good = good;
  // The weight type and both matrices have to change together, because a uint8 layer refuses a
  // float matrix and the other way round.
  uint8_good.weight_type = qel::TYPE_UINT8;
  uint8_good.weight_matrices = {Uint8Matrix({7}, 0.0f, 1.0f)};
  uint8_good.recurrent_weight_matrix = Uint8Matrix({7}, 0.0f, 1.0f);
  struct Case {
    const char* name;
    RecurrentRecipe recipe;
    int32_t batch;
    int32_t frames;
    const char* message;
  };
  const Case cases[] = {
      {"version 1", Modified(good, [](RecurrentRecipe* s) {
         s->version = 1;
         s->weights = {0.5f};
         s->recurrent_weights = {0.25f};
       }), 1, 1, "config_.version > 1"},
      {"softmax", Modified(good, [](RecurrentRecipe* s) { s->activation = qel::SOFTMAX; }), 1, 1,
       kActivation},
      {"tanh", Modified(good, [](RecurrentRecipe* s) { s->activation = qel::TANH; }), 1, 1,
       kActivation},
      {"activation -1", Modified(good, [](RecurrentRecipe* s) { s->activation = -1; }), 1, 1,
       kActivation},
      {"a negative width", Modified(good, [](RecurrentRecipe* s) {
         // Dropping the connections from all four lists keeps them consistent with each other, so
         // the width is what the factory objects to.
         s->n_inputs = -2;
         s->input_connection_ids.clear();
         s->weight_dot_input_min.clear();
         s->weight_dot_input_max.clear();
         s->weight_matrices.clear();
       }), 1, 1, "Recurrent layer 4 has a negative width (-2 inputs, 1 outputs)."},
      {"no recurrent matrix",
       Modified(good, [](RecurrentRecipe* s) { s->recurrent_weight_matrix.reset(); }), 1, 1,
       "Recurrent layer 4 has no recurrent weight matrix."},
      {"uint8 input weights in a float layer",
       Modified(good, [](RecurrentRecipe* s) { s->weight_matrices = {Uint8Matrix({1}, 0, 1)}; }),
       1, 1, "Recurrent layer 4: weight matrix 0 does not hold float values."},
      {"uint8 recurrent weights in a float layer",
       Modified(good,
                [](RecurrentRecipe* s) { s->recurrent_weight_matrix = Uint8Matrix({1}, 0, 1); }),
       1, 1, "Recurrent layer 4: the recurrent weight matrix does not hold float values."},
      {"float recurrent weights in a uint8 layer",
       Modified(uint8_good,
                [](RecurrentRecipe* s) { s->recurrent_weight_matrix = FloatMatrix({1}); }),
       1, 1, "Recurrent layer 4: the recurrent weight matrix does not hold uint8 values."},
      {"an output buffer above the cap", good, 1, (1 << 24) + 1,
       "Unable to allocate the buffers of recurrent layer 4."},
      // With no frames there is no output buffer; the state alone would
      // be 2^25 floats.
      {"a state above the cap", Modified(good, [](RecurrentRecipe* s) {
         s->n_outputs = 32;
         // Biases and both matrices are resized to fit 32 outputs, so the record passes the shape
         // checks and is refused only for its size: 2^20 entries x 32 outputs = 2^25 floats.
         s->biases.assign(32, 0.0f);
         s->weight_matrices = {FloatMatrix(std::vector<float>(32, 0.0f))};
         s->recurrent_weight_matrix = FloatMatrix(std::vector<float>(32 * 32, 0.0f));
       }), 1 << 20, 0, "Unable to allocate the buffers of recurrent layer 4."},
      // Nothing stored bounds n_inputs when n_outputs is 0: the uint8
      // layer's quantization buffer would be 2^30 bytes.
      {"a uint8 input buffer above the cap", Modified(uint8_good, [](RecurrentRecipe* s) {
         s->n_inputs = 1 << 30;
         s->n_outputs = 0;
         s->biases.clear();
         // 2^30 inputs times 0 outputs is 0 values, so an empty matrix has the right size and the
         // record gets as far as allocation.
         s->weight_matrices = {Uint8Matrix({}, 0, 1)};
         s->recurrent_weight_matrix = Uint8Matrix({}, 0, 1);
       }), 1, 1, "Unable to allocate the buffers of recurrent layer 4."},
  };
  for (const Case& c : cases) {
    auto record = ReadRecurrentRecord(c.recipe);
    ASSERT_NE(record, nullptr) << c.name;
    // Capture starts after the record is read, so only what the factory logs is examined.
    base::AndroidLogCapture log;
    std::unique_ptr<qel::Layer> layer =
        record->weight_type == qel::TYPE_UINT8
            ? qel::Uint8RecurrentLayerFactory().Create(*record, c.batch, {}, 0, c.frames,
                                                       kLayerId)
            : qel::FloatRecurrentLayerFactory().Create(*record, c.batch, {}, 0, c.frames,
                                                       kLayerId);
    EXPECT_EQ(layer, nullptr) << c.name;
    ExpectOneErrorEndingWith(log.Take(), c.message, c.name);
  }
}

TEST(RecurrentLayerTest, FactoriesOfBothBuilds) {
  RecurrentRecipe recipe = OneByOne();
  const qel::FloatRecurrentLayerFactory plain_float;
  const qel::Uint8RecurrentLayerFactory plain_uint8;
  const qel::NeonLayerFactory<qel::RecurrentLayerConfig> neon_uint8(
      std::make_unique<qel::Uint8RecurrentLayerFactory>(qel::NeonQuantization()));
  EXPECT_EQ(plain_float.Priority(), 10);
  EXPECT_EQ(plain_uint8.Priority(), 10);
  EXPECT_EQ(neon_uint8.Priority(), 0);
  // Only weight_type decides the match: the matrices stay float throughout, and the uint8 factory
  // still matches at 1. A weight type of 2 is matched by neither.
  for (int32_t weight_type : {0, 1, 2}) {
    recipe.weight_type = weight_type;
    auto record = ReadRecurrentRecord(recipe);
    EXPECT_EQ(plain_float.Matches(*record), weight_type == 0);
    EXPECT_EQ(plain_uint8.Matches(*record), weight_type == 1);
  }
  RecurrentRecipe uint8_recipe = OneByOne();
  uint8_recipe.weight_type = qel::TYPE_UINT8;
  uint8_recipe.weight_matrices = {Uint8Matrix({7}, 0.0f, 1.0f)};
  uint8_recipe.recurrent_weight_matrix = Uint8Matrix({7}, 0.0f, 1.0f);
  auto record = ReadRecurrentRecord(uint8_recipe);
  auto layer = neon_uint8.Create(*record, 1, {}, 0, 1, kLayerId);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->build(), qel::LayerBuild::kNeon);
  // Compares addresses, so the layer has to keep a reference to the very table the factory was
  // given. The cast holds because the wrapped factory builds Uint8RecurrentLayer objects.
  EXPECT_EQ(&static_cast<qel::Uint8RecurrentLayer*>(layer.get())->quantization(),
            &qel::NeonQuantization());
}

// In a network the state lives in the runner's block: it chains the
// computations and the runner's resets clear it.
TEST(RecurrentLayerTest, ARunnersStateBlockHoldsTheState) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  NetworkRecipe net;
  net.n_inputs = 1;
  net.n_outputs = 1;
  net.layers = {RecurrentLayer(OneByOne(), 0, 3)};
  auto config = ReadNetwork(net);
  ASSERT_NE(config, nullptr);
  qel::NeuralNetworkInference runner(2, 1, 1);
  ASSERT_TRUE(runner.Init(*config));
  EXPECT_TRUE(runner.HasState());
  int32_t size = 0;
  // Fetched once and read again after later computations and resets, so the runner has to keep its
  // state block in one place.
  const float* state = runner.GetState(&size);
  // The size is in bytes: two entries of one float take 8, rounded up to 16.
  EXPECT_EQ(size, 16);
  const auto compute = [&runner](float x0, float x1) {
    runner.ClearBatches();
    runner.GetInputBuffer(0)[0] = x0;
    runner.GetInputBuffer(1)[0] = x1;
    EXPECT_TRUE(runner.Compute(0));
    return std::vector<float>{runner.GetOutput(0)[0], runner.GetOutput(1)[0]};
  };
  EXPECT_THAT(compute(2.0f, 4.0f), ElementsAre(2.0f, 3.0f));
  // The previous outputs 2 and 3 come back as h and add 0.25 x 2 = 0.5 and 0.25 x 3 = 0.75.
  EXPECT_THAT(compute(2.0f, 4.0f), ElementsAre(2.5f, 3.75f));
  EXPECT_THAT(std::vector<float>(state, state + 2), ElementsAre(2.5f, 3.75f));
  runner.ResetState(0);
  // Entry 0 starts again at 2, while entry 1 carries on from 3.75: 1 + 2 + 0.25 x 3.75 = 3.9375.
  EXPECT_THAT(compute(2.0f, 4.0f), ElementsAre(2.0f, 3.9375f));
  runner.ResetState();
  EXPECT_THAT(std::vector<float>(state, state + 2), ElementsAre(0.0f, 0.0f));
  EXPECT_THAT(compute(2.0f, 4.0f), ElementsAre(2.0f, 3.0f));
}

TEST(RecurrentLayerDeathTest, CallerFaultsEndTheProcess) {
  auto record = ReadRecurrentRecord(OneByOne());
  Recurrent r = MakeRecurrent(*record, 2, 1);
  const int32_t active[2] = {1, 1};
  EXPECT_DEATH(r.layer->ComputeStage(2, 2, active, 0, 1, 0, nullptr), "Unexpected stage index: 2");
  EXPECT_DEATH(r.layer->ResetState(-1), "0 <= index");
  // The highest valid index for two entries is 1, so 2 is the first one past the end.
  EXPECT_DEATH(r.layer->ResetState(2), "max_batch_size_ > index");
  // Built without MakeRecurrent so that SetState is never called and the state pointer stays null.
  auto stateless = qel::FloatRecurrentLayerFactory().Create(*record, 1, {}, 0, 1, kLayerId);
  EXPECT_DEATH(stateless->ComputeStage(0, 1, active, 0, 1, 0, nullptr), "out_state_ != nullptr");
}

}  // namespace
}  // namespace qel_testing
