/*
 * Checks the LSTM layers against the recurrence written out by hand, a double-precision reference,
 * and themselves under other shard counts, active masks and frame orders. Most tests turn a set of
 * weights into a record, build a layer with a state block from it, run frames, and then read the
 * states and the output of each frame. The record has to outlive the layer, which keeps a
 * reference to it. Later tests cover the records and sizes the factories refuse, each with one log
 * line, and how factories are matched and registered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "speech/qel/engines/net/impl/float_lstm_layer.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/testing/lstm_test_records.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/impl/uint8_lstm_layer.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"

namespace qel_testing {
namespace {

using qel::kCellGate;
using qel::kForgetGate;
using qel::kInputGate;
using qel::kOutputGate;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;

// The activations as the engine's float kernels compute them.
float Clamped(float x) { return std::min(30.0f, std::max(-30.0f, x)); }
// Saturates exactly in float: at x = 20, exp(-20) is about 2e-9, which vanishes when added to 1,
// so the result is 1.0. The cell limit table relies on this.
float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-Clamped(x))); }
// Written with the exponential instead of std::tanh because the tests compare for equality, and
// another formula could differ in the last bit. Clamping to 30 keeps exp(60), about 1e26, finite
// in float. At x = 20 both e - 1 and e + 1 round to e, giving exactly 1.
float Tanh(float x) {
  const float e = std::exp(2.0f * Clamped(x));
  return (e - 1.0f) / (e + 1.0f);
}

// The record goes back to the caller through the pointer because the layer refers to it for as
// long as it lives. Callers declare the record before the layer, so that it is destroyed after it.
LstmUnderTest MakeFloat(const LstmWeights &w, int32_t batch, int32_t frames,
                        std::unique_ptr<qel::LstmLayerConfig> *record) {
  *record = ReadLstmRecord(ToLstmRecipe(w, false));
  return MakeLstmUnderTest(qel::FloatLstmLayerFactory(), **record, batch, frames);
}

// The casts come before the multiplication, so the offset is computed in size_t and cannot
// overflow int32_t.
std::vector<float> Row(const float *data, int32_t row, int32_t width) {
  return std::vector<float>(data + size_t(row) * width, data + size_t(row + 1) * width);
}

// With zero inputs and zeroed states every matrix product is zero, and so are the input and forget
// peephole terms, which read the old cell state. The forget gate multiplies a zero cell, so
// coupled and uncoupled shapes share one formula: c = sigmoid(b_i) * tanh(b_c).
TEST(FloatLstmLayerTest, AZeroInputAfterAResetGivesTheClosedForm) {
  osvi_testing::Lcg lcg(11);
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    const int32_t n_cells = 4;
    // Without a projection the outputs are the first cells' outputs, so their number may not
    // exceed the 4 cells. Choosing 3 also shows that the last cell is left out.
    const int32_t n_outputs = s.projection ? 2 : 3;
    LstmWeights w = ShapedLstmWeights(s, 3, n_outputs, n_cells, lcg);
    std::unique_ptr<qel::LstmLayerConfig> record;
    LstmUnderTest t = MakeFloat(w, 1, 1, &record);
    ASSERT_NE(t.layer, nullptr);
    RunFrames(t.layer.get(), {std::vector<float>(3, 0.0f)}, {1});
    std::vector<float> c(n_cells), m(n_cells);
    for (int32_t j = 0; j < n_cells; ++j) {
      c[j] = Sigmoid(w.biases[kInputGate][j]) * Tanh(w.biases[kCellGate][j]);
      if (s.cell_limit > 0.0f) c[j] = std::max(std::min(c[j], s.cell_limit), -s.cell_limit);
      // The output gate's peephole reads the new cell state after clipping, unlike the other two
      // gates, which read the previous one.
      const float o = Sigmoid(w.peepholes[kOutputGate][j] * c[j] + w.biases[kOutputGate][j]);
      m[j] = o * Tanh(c[j]);
    }
    std::vector<float> h(n_outputs);
    for (int32_t k = 0; k < n_outputs; ++k) {
      if (!s.projection) {
        h[k] = m[k];
        continue;
      }
      float sum = 0.0f;
      // Projection weights are stored by cell, then by output: with 2 outputs, cell 3 and output 1
      // are at index 7. The bias is added after the whole sum, since float addition in another
      // order could break the exact comparison.
      for (int32_t j = 0; j < n_cells; ++j) sum += m[j] * w.projection_weights[j * n_outputs + k];
      h[k] = sum + w.output_biases[k];
    }
    EXPECT_THAT(Row(t.lstm()->cell_state(), 0, n_cells), ElementsAreArray(c));
    // The transposed projection may sum in another order on a vector unit.
    if (s.layout == 1 && s.projection) continue;
    EXPECT_THAT(Row(t.lstm()->out_state(), 0, n_outputs), ElementsAreArray(h));
    EXPECT_THAT(t.FrameOutput(0), ElementsAreArray(h));
  }
}

// Two frames are needed to see the coupling. In the first the old cell is zero, so the forget gate
// has no effect; in the second the input gate sees c1 through its peephole, and 1 - i2 decides how
// much of c1 stays.
TEST(FloatLstmLayerTest, CoupledGatesUseOneMinusTheInputGateAndThreeBiasSlots) {
  osvi_testing::Lcg lcg(12);
  const int32_t n_cells = 3;
  LstmWeights w = ZeroLstmWeights(2, 3, n_cells, true, false);
  for (int32_t g : {kOutputGate, kCellGate, kInputGate}) {
    w.biases[g] = RandomFloats(n_cells, -1.5f, 1.5f, lcg);
  }
  w.peepholes[kInputGate] = RandomFloats(n_cells, -1.0f, 1.0f, lcg);
  const LstmRecipe recipe = ToLstmRecipe(w, false);
  // Coupled records leave out the forget slot instead of zeroing it, so with 3 cells there are 9
  // biases and those of the input gate start at index 6, not 9.
  ASSERT_EQ(recipe.input_biases.size(), 3u * n_cells);
  // Output, cell, input.
  EXPECT_EQ(recipe.input_biases[2 * n_cells], w.biases[kInputGate][0]);
  std::unique_ptr<qel::LstmLayerConfig> record;
  LstmUnderTest t = MakeFloat(w, 1, 2, &record);
  ASSERT_NE(t.layer, nullptr);
  RunFrames(t.layer.get(), {std::vector<float>(4, 0.0f)}, {1});
  for (int32_t j = 0; j < n_cells; ++j) {
    const float g = Tanh(w.biases[kCellGate][j]);
    const float c1 = Sigmoid(w.biases[kInputGate][j]) * g;
    const float i2 = Sigmoid(w.peepholes[kInputGate][j] * c1 + w.biases[kInputGate][j]);
    const float c2 = (1.0f - i2) * c1 + i2 * g;
    EXPECT_EQ(t.lstm()->cell_state()[j], c2) << j;
  }
}

TEST(FloatLstmLayerTest, CellLimitTable) {
  // Input and forget gates saturated at 1 and a cell input of +-1: c grows
  // by exactly 1 per frame unless clipped.
  struct Case {
    float limit;
    float cell_bias;
    float final_c;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only a limit above zero clips. Zero, a negative limit and NaN, for which every ordered
  // comparison is false, all let the cell reach 8 in magnitude after 8 frames.
  const Case cases[] = {
      {0.0f, 20.0f, 8.0f},  {5.0f, 20.0f, 5.0f},  {5.0f, -20.0f, -5.0f},
      {-1.0f, 20.0f, 8.0f}, {nan, -20.0f, -8.0f}, {2.5f, 20.0f, 2.5f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.cell_bias));
    LstmWeights w = ZeroLstmWeights(1, 1, 1, false, false);
    w.cell_limit = c.limit;
    w.biases[kInputGate] = {20.0f};
    w.biases[kForgetGate] = {20.0f};
    w.biases[kCellGate] = {c.cell_bias};
    w.biases[kOutputGate] = {0.5f};
    std::unique_ptr<qel::LstmLayerConfig> record;
    LstmUnderTest t = MakeFloat(w, 1, 8, &record);
    ASSERT_NE(t.layer, nullptr);
    RunFrames(t.layer.get(), {std::vector<float>(8, 0.0f)}, {1});
    EXPECT_EQ(t.lstm()->cell_state()[0], c.final_c);
    for (int32_t frame = 0; frame < 8; ++frame) {
      // Clamping the unclipped count gives the same value as clipping in each frame, because the
      // cell moves in one direction only. With a limit of 2.5 the cells are 1, 2, 2.5, 2.5 and so
      // on: once at the limit, each step goes to 3.5 and is cut back.
      float cell = std::copysign(static_cast<float>(frame + 1), c.cell_bias);
      if (c.limit > 0.0f) cell = std::max(std::min(cell, c.limit), -c.limit);
      EXPECT_EQ(t.FrameOutput(frame)[0], Sigmoid(0.5f) * Tanh(cell)) << frame;
    }
  }
}

// Two computations of three entries over two frames; in the second, entry
// 1 is inactive.
struct InactiveRun {
  // The before and after vectors hold entry 1 only. The output ones join its rows of both frames,
  // so with 4 outputs they have 8 values.
  std::vector<float> cell_before, out_before, output_before;
  std::vector<float> cell_after, out_after, output_after;
  std::vector<std::vector<float>> outputs;  // of the second computation, per frame
};

// Both computations use the same layer, so the second starts from the states the first one left.
// Passing false for inactive gives the control run, with the same inputs but entry 1 taking part.
InactiveRun RunWithEntryOneInactive(const qel::LayerFactory<qel::LstmLayerConfig> &factory,
                                    const qel::LstmLayerConfig &record, bool inactive,
                                    const std::vector<float> &first,
                                    const std::vector<float> &second) {
  LstmUnderTest t = MakeLstmUnderTest(factory, record, 3, 2);
  InactiveRun r;
  if (t.layer == nullptr) return r;
  const int32_t nc = t.lstm()->n_cells();
  const int32_t no = t.layer->n_outputs();
  RunFrames(t.layer.get(), {first}, {1, 1, 1});
  r.cell_before = Row(t.lstm()->cell_state(), 1, nc);
  r.out_before = Row(t.lstm()->out_state(), 1, no);
  for (int32_t f = 0; f < 2; ++f) {
    const std::vector<float> o = t.FrameOutput(f);
    // A frame's output has one row per entry, so entry 1 lies at [no, 2 * no): values 4 to 7 when
    // there are 4 outputs.
    r.output_before.insert(r.output_before.end(), o.begin() + no, o.begin() + 2 * no);
  }
  RunFrames(t.layer.get(), {second}, {1, inactive ? 0 : 1, 1});
  r.cell_after = Row(t.lstm()->cell_state(), 1, nc);
  r.out_after = Row(t.lstm()->out_state(), 1, no);
  for (int32_t f = 0; f < 2; ++f) {
    const std::vector<float> o = t.FrameOutput(f);
    r.output_after.insert(r.output_after.end(), o.begin() + no, o.begin() + 2 * no);
    r.outputs.push_back(o);
  }
  return r;
}

TEST(FloatLstmLayerTest, AnInactiveEntryKeepsItsStatesAndOutputRowsAndLeavesTheOthersAlone) {
  osvi_testing::Lcg lcg(13);
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    LstmWeights w = ShapedLstmWeights(s, 3, 4, 5, lcg);
    auto record = ReadLstmRecord(ToLstmRecipe(w, false));
    // 2 frames x 3 entries x 3 inputs, 18 values. The second computation gets different inputs, so
    // an entry that was computed by mistake would not simply repeat its old rows.
    const std::vector<float> first = RandomFloats(2 * 3 * 3, -1.0f, 1.0f, lcg);
    const std::vector<float> second = RandomFloats(2 * 3 * 3, -1.0f, 1.0f, lcg);
    const qel::FloatLstmLayerFactory factory;
    const InactiveRun r = RunWithEntryOneInactive(factory, *record, true, first, second);
    // Comparing bit patterns is stricter than comparing floats: it tells 0.0 from -0.0, so the
    // rows must be preserved and not merely recomputed to an equal value.
    EXPECT_EQ(Bits(r.cell_after), Bits(r.cell_before));
    EXPECT_EQ(Bits(r.out_after), Bits(r.out_before));
    EXPECT_EQ(Bits(r.output_after), Bits(r.output_before));
    // Float rows do not mix: the active entries get what they get with
    // entry 1 active.
    const InactiveRun all = RunWithEntryOneInactive(factory, *record, false, first, second);
    const size_t no = 4;
    for (int32_t f = 0; f < 2; ++f) {
      for (size_t b : {size_t{0}, size_t{2}}) {
        for (size_t k = 0; k < no; ++k) {
          EXPECT_EQ(r.outputs[f][b * no + k], all.outputs[f][b * no + k]) << f << " " << b;
        }
      }
    }
  }
}

// Frames x batch rows of n_inputs for one connection, laid out as the layer
// reads them, and per frame the rows as the reference takes them.
struct FrameInputs {
  std::vector<float> block;
  std::vector<std::vector<float>> frames;
};

// Both forms hold the same numbers. For 2 frames, a batch of 2 and 6 inputs, the block has 24
// values with frame 1 starting at 12, and each element of frames has 12.
FrameInputs RandomFrameInputs(int32_t frames, int32_t batch, int32_t n_inputs,
                              osvi_testing::Lcg &lcg) {
  FrameInputs in;
  for (int32_t f = 0; f < frames; ++f) {
    in.frames.push_back(RandomFloats(size_t(batch) * n_inputs, -1.0f, 1.0f, lcg));
    in.block.insert(in.block.end(), in.frames.back().begin(), in.frames.back().end());
  }
  return in;
}

TEST(FloatLstmLayerTest, TwoFramesOfTwoConnectionsAgreeWithADoublePrecisionReference) {
  // Inputs arrive on connections 7 and 2 (listed in that order).
  osvi_testing::Lcg lcg(14);
  double worst = 0.0;
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    const int32_t n_inputs = 6, n_cells = 9, n_outputs = s.projection ? 5 : 7, batch = 2;
    LstmWeights w = ShapedLstmWeights(s, n_inputs, n_outputs, n_cells, lcg);
    // The ids are listed in descending order on purpose. Deliveries are kept in ascending order, 2
    // before 7, so a layer that paired matrices with deliveries by position instead of by id would
    // use the wrong weights. The blocks given to RunFrames follow the listed order.
    w.connection_ids = {7, 2};
    // Only the input matrices of this second random set are used, so its lack of a projection does
    // not matter.
    w.inputs.push_back(
        RandomLstmWeights(n_inputs, n_outputs, n_cells, s.coupled, false, lcg).inputs[0]);
    std::unique_ptr<qel::LstmLayerConfig> record;
    LstmUnderTest t = MakeFloat(w, batch, 2, &record);
    ASSERT_NE(t.layer, nullptr);
    const FrameInputs x7 = RandomFrameInputs(2, batch, n_inputs, lcg);
    const FrameInputs x2 = RandomFrameInputs(2, batch, n_inputs, lcg);
    RunFrames(t.layer.get(), {x7.block, x2.block}, {1, 1});
    LstmReference reference(w, batch);
    for (int32_t f = 0; f < 2; ++f) {
      const std::vector<double> h = reference.Step({x7.frames[f], x2.frames[f]}, {1, 1});
      const std::vector<float> out = t.FrameOutput(f);
      for (size_t i = 0; i < h.size(); ++i) {
        EXPECT_NEAR(out[i], h[i], 1e-5) << "frame " << f << " output " << i;
        worst = std::max(worst, std::fabs(out[i] - h[i]));
      }
    }
  }
  // std::to_string prints six decimals, so a difference of 3e-7 would show as zero. Scaled by 1e6
  // it is recorded as 0.300000e-6.
  RecordProperty("worst_difference", std::to_string(worst * 1e6) + "e-6");
}

TEST(FloatLstmLayerTest, ShardCountsGiveTheSameBits) {
  osvi_testing::Lcg lcg(15);
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    LstmWeights w = ShapedLstmWeights(s, 5, s.projection ? 6 : 10, 10, lcg);
    auto record = ReadLstmRecord(ToLstmRecipe(w, false));
    const std::vector<float> input = RandomFloats(3 * 2 * 5, -1.0f, 1.0f, lcg);
    std::vector<uint32_t> reference;
    // One shard has to come first, because that run fills the reference the others are compared
    // with. Eleven shards for 10 cells leave at least one shard without any cells, which must do
    // no harm.
    for (int32_t shards : {1, 2, 3, 4, 7, 11}) {
      LstmUnderTest t = MakeLstmUnderTest(qel::FloatLstmLayerFactory(), *record, 2, 3);
      // Running first with entry 1 inactive takes each shard through saving and restoring that
      // entry's states. The second run then builds on the result, so a cell mishandled at a shard
      // border would also disturb later frames.
      RunFrames(t.layer.get(), {input}, {1, 0}, shards);
      RunFrames(t.layer.get(), {input}, {1, 1}, shards);
      std::vector<float> all = t.state;
      for (int32_t f = 0; f < 3; ++f) {
        const std::vector<float> o = t.FrameOutput(f);
        all.insert(all.end(), o.begin(), o.end());
      }
      if (shards == 1) {
        reference = Bits(all);
      } else {
        EXPECT_EQ(Bits(all), reference) << shards << " shards";
      }
    }
  }
}

TEST(FloatLstmLayerTest, ResettingOneEntryZeroesOnlyItsRows) {
  osvi_testing::Lcg lcg(16);
  LstmWeights w = RandomLstmWeights(2, 3, 4, false, true, lcg);
  auto record = ReadLstmRecord(ToLstmRecipe(w, false));
  LstmUnderTest t = MakeLstmUnderTest(qel::FloatLstmLayerFactory(), *record, 3, 2);
  RunFrames(t.layer.get(), {RandomFloats(2 * 3 * 2, -1.0f, 1.0f, lcg)}, {1, 1, 1});
  const std::vector<float> state = t.state;
  const std::vector<float> out0 = t.FrameOutput(0), out1 = t.FrameOutput(1);
  t.layer->ResetState(1);
  // The state block: 3 x 4 cells (48 bytes), then 3 x 3 outputs.
  for (size_t i = 0; i < state.size(); ++i) {
    // Entry 1 has cells 4 to 7. The 48 bytes of cells need no padding, so the output states start
    // at float 12 and entry 1 has 15 to 17.
    const bool in_row_1 = (i >= 4 && i < 8) || (i >= 12 + 3 && i < 12 + 6);
    EXPECT_EQ(t.state[i], in_row_1 ? 0.0f : state[i]) << i;
  }
  for (size_t i = 0; i < out0.size(); ++i) {
    const bool in_row_1 = i >= 3 && i < 6;
    // Resetting an entry also clears its output rows, in both frames and not only in the last one
    // computed.
    EXPECT_EQ(t.FrameOutput(0)[i], in_row_1 ? 0.0f : out0[i]) << i;
    EXPECT_EQ(t.FrameOutput(1)[i], in_row_1 ? 0.0f : out1[i]) << i;
  }
  t.layer->ResetState();
  EXPECT_EQ(t.state, std::vector<float>(t.state.size(), 0.0f));
  EXPECT_EQ(t.FrameOutput(1), std::vector<float>(out1.size(), 0.0f));
}

// Five cells and three outputs are chosen so that neither part is a multiple of 16 bytes and both
// roundings show. The output state therefore starts 64 bytes into the block, at float 16, not at
// 15 where the cells end. The four uncoupled gates of 5 cells make 20 gate units.
TEST(FloatLstmLayerTest, StateSizeRoundsEachPartToSixteenBytes) {
  LstmWeights w = ZeroLstmWeights(2, 3, 5, false, true);
  auto record = ReadLstmRecord(ToLstmRecipe(w, false));
  LstmUnderTest t = MakeLstmUnderTest(qel::FloatLstmLayerFactory(), *record, 3, 1);
  ASSERT_NE(t.layer, nullptr);
  // 3 x 5 cells: 60 bytes, 64 rounded; 3 x 3 outputs: 36, 48 rounded.
  EXPECT_EQ(t.layer->StateSize(), 64 + 48);
  EXPECT_TRUE(t.layer->HasState());
  EXPECT_EQ(t.layer->NumStages(), 2);
  EXPECT_EQ(t.lstm()->out_state(), t.state.data() + 16);
  EXPECT_EQ(t.lstm()->NumGateUnits(), 20);
}

class RecordingHook : public qel::ComputeHook {
 public:
  void Report(int32_t code, const float range[2], int32_t connection_id) override {
    reports.push_back({code, connection_id});
    // Each report must give its range as minimum, then maximum; equal ends are allowed.
    EXPECT_LE(range[0], range[1]);
  }
  std::vector<std::pair<int32_t, int32_t>> reports;
};

TEST(FloatLstmLayerTest, AHookHearsEveryProductsRangeInOrder) {
  osvi_testing::Lcg lcg(17);
  using Reports = std::vector<std::pair<int32_t, int32_t>>;
  // Codes 0 to 3 are the input products by gate and carry the connection id. The recurrent
  // products follow as 4 plus the gate's code, and from there on the id is -1. Coupling removes
  // the forget gate's 2 and 6, and also 9, without renumbering the rest.
  const Reports uncoupled = {{0, 3},  {1, 3},  {2, 3},  {3, 3},  {4, -1},  {5, -1},
                             {6, -1}, {7, -1}, {8, -1}, {9, -1}, {10, -1}, {11, -1}};
  const Reports coupled = {{0, 3},  {1, 3},  {3, 3},   {4, -1}, {5, -1},
                           {7, -1}, {8, -1}, {10, -1}, {11, -1}};
  for (bool couple : {false, true}) {
    LstmWeights w = RandomLstmWeights(2, 2, 3, couple, true, lcg);
    w.connection_ids = {3};
    auto record = ReadLstmRecord(ToLstmRecipe(w, false));
    LstmUnderTest t = MakeLstmUnderTest(qel::FloatLstmLayerFactory(), *record, 1, 1);
    const std::vector<float> input = {0.5f, -0.25f};
    t.layer->AddInput(input.data(), 3);
    const int32_t active[1] = {1};
    RecordingHook hook;
    // The stages are called directly, in order and with a single shard, so each product is
    // reported once and the sequence can be compared exactly. Stage 1 needs the cell outputs that
    // stage 0 leaves behind.
    t.layer->ComputeStage(0, 1, active, 0, 1, 0, &hook);
    t.layer->ComputeStage(1, 1, active, 0, 1, 0, &hook);
    EXPECT_EQ(hook.reports, couple ? coupled : uncoupled);
  }
}

// With bit 8 the last frame is computed first, but each result stays at its own frame. Running x
// backwards thus visits the same inputs as running the swapped frames forwards, and the outputs
// match once the two frames of 2 values are exchanged.
TEST(FloatLstmLayerTest, RoleBitEightRunsTheRecurrenceFromTheLastFrame) {
  osvi_testing::Lcg lcg(18);
  const LstmWeights w = RandomLstmWeights(3, 2, 4, false, true, lcg);
  const std::vector<float> x = RandomFloats(2 * 3, -1.0f, 1.0f, lcg);
  const std::vector<float> swapped = {x[3], x[4], x[5], x[0], x[1], x[2]};
  const auto outputs = [&](int32_t mode, const std::vector<float> &input) {
    NetworkRecipe recipe;
    recipe.n_inputs = 3;
    recipe.n_outputs = 2;
    recipe.layers = {LstmLayer(ToLstmRecipe(w, false), 0, mode)};
    auto config = ReadNetwork(recipe);
    qel::NeuralNetworkInference net(1, 1, 2);
    EXPECT_TRUE(net.Init(*config));
    std::copy(input.begin(), input.end(), net.GetInputBuffer(0));
    EXPECT_TRUE(net.Compute(0));
    // The outputs are copied into a vector because the network and its buffers end with the
    // lambda.
    return std::vector<float>(net.GetOutput(0), net.GetOutput(0) + 4);
  };
  const std::vector<float> backwards = outputs(1 | 2 | 8, x);
  const std::vector<float> forwards = outputs(1 | 2, swapped);
  EXPECT_THAT(backwards, ElementsAreArray({forwards[2], forwards[3], forwards[0], forwards[1]}));
}

// A record that the layer refuses, the weight type it is made for, and the
// one error line that says why.
struct Refusal {
  const char *name;
  LstmRecipe recipe;
  bool uint8;
  std::string message;
};

// The messages in the table follow from these sizes: 3 inputs x 4 cells is 12 input weights, 2
// outputs x 4 cells is 8 recurrent or projection weights, and a peephole has 4.
LstmRecipe Valid(bool uint8, bool coupled = false, bool projection = true) {
  LstmWeights w = ZeroLstmWeights(3, 2, 4, coupled, projection);
  return ToLstmRecipe(w, uint8);
}

std::vector<Refusal> RefusalTable() {
  std::vector<Refusal> table;
  // Each row starts from a fresh valid recipe and changes one thing, so the expected message can
  // have only that cause.
  const auto add = [&](const char *name, bool uint8, auto change, const std::string &message) {
    LstmRecipe recipe = Valid(uint8);
    change(&recipe);
    table.push_back({name, recipe, uint8, message});
  };
  for (bool uint8 : {false, true}) {
    const std::string values = uint8 ? "uint8 values." : "float values.";
    // The ending names the storage the layer under test requires, which need not be what the
    // record holds.
    const auto text = [&](const std::string &head) { return head + values; };
    add(
        "no cells", uint8,
        [](LstmRecipe *s) {
          *s = ToLstmRecipe(ZeroLstmWeights(3, 2, 0, false, true), s->weight_type == 1);
        },
        "LSTM layer 4 needs at least one input, output and cell (3 inputs, 2 "
        "outputs, 0 cells).");
    add(
        "no inputs", uint8,
        [](LstmRecipe *s) {
          *s = ToLstmRecipe(ZeroLstmWeights(0, 2, 4, false, true), s->weight_type == 1);
        },
        "LSTM layer 4 needs at least one input, output and cell (0 inputs, 2 "
        "outputs, 4 cells).");
    add(
        "more outputs than cells, no projection", uint8,
        [](LstmRecipe *s) {
          *s = ToLstmRecipe(ZeroLstmWeights(3, 5, 4, false, false), s->weight_type == 1);
        },
        "LSTM layer 4 has 5 outputs but only 4 cells and no projection.");
    // Without a projection the outputs are copied from the cells, so a fifth output would have no
    // cell to come from.
    add(
        "no recurrent forget matrix", uint8,
        [](LstmRecipe *s) { s->recurrent_to_forget_weights_matrix.reset(); },
        text("LSTM layer 4: recurrent_to_forget_weights_matrix does not hold "
             "8 "));
    add(
        "no recurrent output matrix", uint8,
        [](LstmRecipe *s) { s->recurrent_to_output_weights_matrix.reset(); },
        text("LSTM layer 4: recurrent_to_output_weights_matrix does not hold "
             "8 "));
    add(
        "no input peephole", uint8, [](LstmRecipe *s) { s->input_gate_weights_matrix.reset(); },
        text("LSTM layer 4: input_gate_weights_matrix does not hold 4 "));
    add(
        "no forget peephole", uint8, [](LstmRecipe *s) { s->forget_gate_weights_matrix.reset(); },
        text("LSTM layer 4: forget_gate_weights_matrix does not hold 4 "));
    add(
        "no projection", uint8, [](LstmRecipe *s) { s->output_weights_matrix.reset(); },
        text("LSTM layer 4: output_weights_matrix does not hold 8 "));
    add(
        "matrices of the other storage type", uint8,
        [](LstmRecipe *s) {
          *s = ToLstmRecipe(ZeroLstmWeights(3, 2, 4, false, true), s->weight_type == 0);
          // Setting the weight type back leaves a record that claims one storage and holds the
          // other. For the float row the recipe is built as uint8 with type 1, then 1 - 1 gives 0.
          // The input matrices are the first to be found wrong.
          s->weight_type = 1 - s->weight_type;
        },
        text("LSTM layer 4: input_to_input_weight_matrices does not hold 12 "));
  }
  return table;
}

// Calls the factory's Create without asking Matches, so the layer's own checks must refuse a bad
// record. The final 4 is the layer id that the expected messages contain.
std::unique_ptr<qel::Layer> CreateWith(bool uint8, const qel::LstmLayerConfig &config,
                                       int32_t batch, int32_t frames) {
  if (uint8) return qel::Uint8LstmLayerFactory().Create(config, batch, {}, 0, frames, 4);
  return qel::FloatLstmLayerFactory().Create(config, batch, {}, 0, frames, 4);
}

TEST(LstmLayerRefusalTest, RecordsTheStagesCannotRunAreRefusedWithOneLine) {
  for (const Refusal &r : RefusalTable()) {
    SCOPED_TRACE(std::string(r.name) + (r.uint8 ? " (uint8)" : " (float)"));
    auto record = ReadLstmRecord(r.recipe);
    // The record itself must load, which shows that the refusal comes from creating the layer and
    // not from reading the data.
    ASSERT_NE(record, nullptr);
    base::AndroidLogCapture log;
    EXPECT_EQ(CreateWith(r.uint8, *record, 1, 1), nullptr);
    const auto entries = log.Take();
    // Exactly one entry is expected, since the checks stop at the first defect. Priority 6 is
    // Android's error level, and matching only the end of the text leaves out the prefix of the
    // log line.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 6);
    EXPECT_THAT(entries[0].text, EndsWith(std::string(" ") + r.message + "\n"));
  }
}

TEST(LstmLayerRefusalTest, ARecordOfVersionOneOrLessIsRefused) {
  // The loader brings older records to version 2; one that was not is
  // refused, not run.
  for (bool uint8 : {false, true}) {
    for (uint16_t version : {0, 1}) {
      auto record = ReadLstmRecord(Valid(uint8));
      // The version is lowered after reading, because the loader would otherwise have raised it
      // before the layer could see it.
      record->version = version;
      base::AndroidLogCapture log;
      EXPECT_EQ(CreateWith(uint8, *record, 1, 1), nullptr);
      const auto entries = log.Take();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_THAT(entries[0].text, EndsWith(" config_.version > 1\n"));
    }
  }
}

TEST(LstmLayerRefusalTest, CoupledGatesNeedNoForgetMatricesAndNoProjectionNeedsNone) {
  for (bool uint8 : {false, true}) {
    for (bool projection : {false, true}) {
      LstmRecipe recipe = Valid(uint8, true, projection);
      // Makes sure the coupled recipe really lacks the matrix; otherwise the test would pass
      // without showing that it is not needed.
      ASSERT_FALSE(recipe.recurrent_to_forget_weights_matrix.has_value());
      auto record = ReadLstmRecord(recipe);
      EXPECT_NE(CreateWith(uint8, *record, 2, 2), nullptr) << uint8 << projection;
    }
  }
}

TEST(LstmLayerRefusalTest, BuffersBeyondTheEngineCapAreRefused) {
  // Four cells per entry: 2^23 entries make cell buffers of 2^25 floats,
  // beyond the cap, from a record of a few hundred bytes.
  for (bool uint8 : {false, true}) {
    auto record = ReadLstmRecord(Valid(uint8));
    base::AndroidLogCapture log;
    // With 2 outputs and 1 frame the output buffer is 2^24 floats, a size the cap still allows, so
    // it is the cell and gate buffers that go over.
    EXPECT_EQ(CreateWith(uint8, *record, 1 << 23, 1), nullptr);
    const auto entries = log.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0].text, EndsWith(" Unable to allocate the buffers of LSTM layer 4.\n"));
  }
}

TEST(LstmLayerRefusalTest, FactoriesMatchTheirWeightTypeAtPriorityTen) {
  for (int32_t weight_type : {0, 1, 2}) {
    LstmRecipe recipe = Valid(false);
    // Only the type field changes while the matrices stay float, so matching goes by that field
    // alone and the storage is checked later, on creation. Type 2 is taken by neither factory.
    recipe.weight_type = weight_type;
    auto record = ReadLstmRecord(recipe);
    EXPECT_EQ(qel::FloatLstmLayerFactory().Matches(*record), weight_type == 0);
    EXPECT_EQ(qel::Uint8LstmLayerFactory().Matches(*record), weight_type == 1);
  }
  EXPECT_EQ(qel::FloatLstmLayerFactory().Priority(), 10);
  EXPECT_EQ(qel::Uint8LstmLayerFactory().Priority(), 10);
}

TEST(LstmLayerDeathTest, TheRunnersOwnArgumentsAreChecked) {
  auto record = ReadLstmRecord(Valid(false));
  EXPECT_DEATH(qel::FloatLstmLayerFactory().Create(*record, 0, {}, 0, 1, 4),
               "Check failed: 0 < max_batch_size ");
  // No state block has been set on this layer, so a reset has no memory to clear and must stop the
  // process instead of writing through null.
  auto unset = qel::FloatLstmLayerFactory().Create(*record, 2, {}, 0, 1, 4);
  EXPECT_DEATH(unset->ResetState(), "Check failed: out_state_ != nullptr ");
  LstmUnderTest t = MakeLstmUnderTest(qel::FloatLstmLayerFactory(), *record, 2, 1);
  // Entry indices run from 0 to 1 for a batch of 2, so -1 and 2 are the nearest invalid ones. Each
  // death check runs in a child process, which leaves t usable for the next.
  EXPECT_DEATH(t.layer->ResetState(-1), "Check failed: index >= 0 ");
  EXPECT_DEATH(t.layer->ResetState(2), "Check failed: index < max_batch_size_ ");
  const int32_t active[1] = {1};
  EXPECT_DEATH(t.layer->ComputeStage(2, 1, active, 0, 1, 0, nullptr), "Unexpected stage index: 2");
}

TEST(LstmLayerRegistryTest, TheRegistryHoldsBothBuildsOfBothWeightTypes) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  std::vector<int32_t> priorities;
  for (const auto &factory : qel::LayerFactoriesOf<qel::LstmLayerConfig>().factories()) {
    priorities.push_back(factory->Priority());
  }
  // The order counts as well as the content: the two factories of priority 10 must come before the
  // two of priority 0.
  EXPECT_EQ(priorities, (std::vector<int32_t>{10, 10, 0, 0}));
}

}  // namespace
}  // namespace qel_testing
