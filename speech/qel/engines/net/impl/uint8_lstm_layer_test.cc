/*
 * Checks the uint8 LSTM layer over every shape in kLstmShapes. Weights are shaped at random,
 * stored in a record and run through RunFrames, after which outputs and states are compared with a
 * double-precision reference, with an earlier run, or with a second layer. Comparisons go by bits
 * where the layer must repeat itself exactly, and by a tolerance where rounding may differ. A
 * layer keeps its states between RunFrames calls, and several tests depend on that to start from
 * states that are not zero.
 */
#include "speech/qel/engines/net/impl/uint8_lstm_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "speech/qel/engines/net/impl/testing/lstm_test_records.h"
#include "speech/qel/engines/net/impl/quantization_back_end.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"
#include "speech/qel/utils/quantized_matmul.h"

namespace qel_testing {
namespace {

// Joins the frames' outputs in order; for three entries of 4 outputs, frame f starts at f * 12.
std::vector<float> Frames(const LstmUnderTest &t, int32_t frames) {
  std::vector<float> out;
  for (int32_t f = 0; f < frames; ++f) {
    const std::vector<float> o = t.FrameOutput(f);
    out.insert(out.end(), o.begin(), o.end());
  }
  return out;
}

TEST(Uint8LstmLayerTest, AnAllZeroPreviousOutputAddsNoRecurrentTerm) {
  osvi_testing::Lcg lcg(21);
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    LstmWeights w = ShapedLstmWeights(s, 4, 3, 5, lcg);
    LstmWeights other = w;
    for (auto &m : other.recurrent) {
      // Changes every weight except 1/12, the one value this formula maps to itself.
      for (float &v : m) v = -2.0f * v + 0.25f;
    }
    auto record = ReadLstmRecord(ToLstmRecipe(w, true));
    auto other_record = ReadLstmRecord(ToLstmRecipe(other, true));
    const std::vector<float> input = RandomFloats(2 * 2 * 4, -1.0f, 1.0f, lcg);
    const qel::Uint8LstmLayerFactory factory;
    LstmUnderTest a = MakeLstmUnderTest(factory, *record, 2, 2);
    LstmUnderTest b = MakeLstmUnderTest(factory, *other_record, 2, 2);
    RunFrames(a.layer.get(), {input}, {1, 1});
    RunFrames(b.layer.get(), {input}, {1, 1});
    // The first frame after the reset has h = 0: the recurrent weights do
    // not show. The second has not.
    EXPECT_EQ(Bits(a.FrameOutput(0)), Bits(b.FrameOutput(0)));
    // Without this check the test would also pass if the recurrent weights were never used.
    EXPECT_NE(Bits(a.FrameOutput(1)), Bits(b.FrameOutput(1)));
  }
}

// Inputs in [-1, 1], weights quantized over their own ranges: the layer
// quantizes its inputs, h and the cell outputs to 8 bits more, which is what
// the bound allows for (the largest difference seen is about 0.0035).
constexpr double kUint8Tolerance = 0.01;

TEST(Uint8LstmLayerTest, ThreeFramesStayNearTheDoubleReferenceOfTheStoredWeights) {
  osvi_testing::Lcg lcg(22);
  double worst = 0.0;
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    const int32_t n_inputs = 12, n_cells = 10, n_outputs = s.projection ? 6 : 8, batch = 3;
    const int32_t frames = 3;
    const LstmWeights w = ShapedLstmWeights(s, n_inputs, n_outputs, n_cells, lcg);
    auto record = ReadLstmRecord(ToLstmRecipe(w, true));
    LstmUnderTest t = MakeLstmUnderTest(qel::Uint8LstmLayerFactory(), *record, batch, frames);
    ASSERT_NE(t.layer, nullptr);
    std::vector<std::vector<float>> per_frame;
    std::vector<float> block;
    for (int32_t f = 0; f < frames; ++f) {
      per_frame.push_back(RandomFloats(size_t(batch) * n_inputs, -1.0f, 1.0f, lcg));
      block.insert(block.end(), per_frame.back().begin(), per_frame.back().end());
    }
    // The inactive entry sits between two active ones, so a layer that packed its active rows
    // together would put entry 2's results in the wrong row.
    const std::vector<int32_t> active = {1, 0, 1};
    RunFrames(t.layer.get(), {block}, active);
    // The reference gets the weights as they read back from 8 bits, so their rounding is not
    // counted as an error of the layer.
    LstmReference reference(AsStoredInUint8(w), batch);
    for (int32_t f = 0; f < frames; ++f) {
      // The reference carries its states from one step to the next, so the frames must be taken in
      // order.
      const std::vector<double> h = reference.Step({per_frame[f]}, active);
      const std::vector<float> out = t.FrameOutput(f);
      for (int32_t b : {0, 2}) {
        for (int32_t k = 0; k < n_outputs; ++k) {
          const size_t i = size_t(b) * n_outputs + k;
          EXPECT_NEAR(out[i], h[i], kUint8Tolerance) << "frame " << f << " output " << i;
          worst = std::max(worst, std::fabs(out[i] - h[i]));
        }
      }
      // The inactive entry's rows stay as the reset left them.
      for (int32_t k = 0; k < n_outputs; ++k) EXPECT_EQ(out[n_outputs + k], 0.0f);
    }
  }
  // std::to_string prints six decimals, so the value is scaled first: 0.0035 is recorded as
  // 3500.000000e-6 and keeps its digits.
  RecordProperty("worst_difference", std::to_string(worst * 1e6) + "e-6");
}

TEST(Uint8LstmLayerTest, AnInactiveEntryKeepsItsStatesAndOutputRows) {
  osvi_testing::Lcg lcg(23);
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    const LstmWeights w = ShapedLstmWeights(s, 3, 4, 5, lcg);
    auto record = ReadLstmRecord(ToLstmRecipe(w, true));
    LstmUnderTest t = MakeLstmUnderTest(qel::Uint8LstmLayerFactory(), *record, 3, 2);
    // All entries run first, so that entry 1 has states and outputs of its own to keep; after a
    // reset, unchanged zeros would prove little.
    RunFrames(t.layer.get(), {RandomFloats(2 * 3 * 3, -1.0f, 1.0f, lcg)}, {1, 1, 1});
    // A copy, since the next run writes to t.state.
    const std::vector<float> state = t.state;
    const std::vector<float> outputs = Frames(t, 2);
    RunFrames(t.layer.get(), {RandomFloats(2 * 3 * 3, -1.0f, 1.0f, lcg)}, {1, 0, 1});
    // Entry 1's rows: cells [5, 10), outputs from 16 (the cell part, 60
    // bytes, rounded to 64) on; output rows [4, 8) of each frame.
    for (int32_t k = 5; k < 10; ++k) EXPECT_EQ(Bits({t.state[k]}), Bits({state[k]})) << k;
    for (int32_t k = 16 + 4; k < 16 + 8; ++k) EXPECT_EQ(Bits({t.state[k]}), Bits({state[k]})) << k;
    const std::vector<float> after = Frames(t, 2);
    for (int32_t f = 0; f < 2; ++f) {
      for (int32_t k = 4; k < 8; ++k) {
        // 12 is three entries of 4 outputs, so in frame 1 entry 1's row is values 16 to 19.
        // Comparing bits also tells 0.0 from -0.0.
        EXPECT_EQ(Bits({after[f * 12 + k]}), Bits({outputs[f * 12 + k]})) << f << " " << k;
      }
    }
  }
}

TEST(Uint8LstmLayerTest, ShardCountsGiveTheSameBits) {
  osvi_testing::Lcg lcg(24);
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    const LstmWeights w = ShapedLstmWeights(s, 5, s.projection ? 6 : 10, 10, lcg);
    auto record = ReadLstmRecord(ToLstmRecipe(w, true));
    const std::vector<float> input = RandomFloats(3 * 2 * 5, -1.0f, 1.0f, lcg);
    std::vector<uint32_t> reference;
    // 1 has to stay first, because its run sets the reference for the others. 11 is more than the
    // 10 cells, a case where splitting the cells among shards would leave one without any.
    for (int32_t shards : {1, 2, 3, 4, 7, 11}) {
      LstmUnderTest t = MakeLstmUnderTest(qel::Uint8LstmLayerFactory(), *record, 2, 3);
      RunFrames(t.layer.get(), {input}, {1, 0}, shards);
      // Entry 1 joins only in the second run, while entry 0 goes on from the states of the first.
      RunFrames(t.layer.get(), {input}, {1, 1}, shards);
      // The states are compared along with the outputs, so a difference that has not yet reached
      // an output still shows.
      std::vector<float> all = t.state;
      const std::vector<float> out = Frames(t, 3);
      all.insert(all.end(), out.begin(), out.end());
      if (shards == 1) {
        reference = Bits(all);
      } else {
        EXPECT_EQ(Bits(all), reference) << shards << " shards";
      }
    }
  }
}

TEST(Uint8LstmLayerTest, TheNeonBackEndGivesThePlainBitsUnlessItHandsProductsOff) {
  // Weights stored by rows (layout 1) at depths 8 to 2048 go to the matrix
  // library: here every input product (depth 16), every recurrent one
  // after the first frame (depth 8) and the projection (depth 12).
  osvi_testing::Lcg lcg(25);
  for (const LstmShape &s : kLstmShapes) {
    SCOPED_TRACE(Describe(s));
    // These sizes set the depths named above: 16 inputs, 8 outputs fed back and 12 cells into the
    // projection.
    const int32_t n_inputs = 16, n_cells = 12, n_outputs = 8, frames = 3;
    const LstmWeights w = ShapedLstmWeights(s, n_inputs, n_outputs, n_cells, lcg);
    auto record = ReadLstmRecord(ToLstmRecipe(w, true));
    const std::vector<float> input = RandomFloats(size_t(frames) * 2 * n_inputs, -1.0f, 1.0f, lcg);
    LstmUnderTest plain =
        MakeLstmUnderTest(qel::Uint8LstmLayerFactory(qel::PlainQuantization()), *record, 2, frames);
    LstmUnderTest neon =
        MakeLstmUnderTest(qel::Uint8LstmLayerFactory(qel::NeonQuantization()), *record, 2, frames);
    // The counter is shared by all layers and keeps its value between shapes, so only differences
    // count. The plain layer runs first and must not move it.
    const int64_t before = qel::neon::QuantizedMatMulHandOffsForTest();
    RunFrames(plain.layer.get(), {input}, {1, 1});
    ASSERT_EQ(qel::neon::QuantizedMatMulHandOffsForTest(), before);
    RunFrames(neon.layer.get(), {input}, {1, 1});
    const int32_t gates = s.coupled ? 3 : 4;
    // With four gates and a projection this is 3 * 4 + 2 * 4 + 3 = 23; with coupled gates and no
    // projection, 3 * 3 + 2 * 3 = 15. The recurrent term has one frame less because h is all zero
    // in the first.
    const int64_t expected =
        s.layout == 1 ? frames * gates + (frames - 1) * gates + (s.projection ? frames : 0) : 0;
    EXPECT_EQ(qel::neon::QuantizedMatMulHandOffsForTest() - before, expected);
    const std::vector<float> p = Frames(plain, frames), n = Frames(neon, frames);
    // With nothing handed off, both back ends must agree to the bit; products from the matrix
    // library may round differently, so those are only held to 1e-3.
    if (expected == 0) {
      EXPECT_EQ(Bits(n), Bits(p));
    } else {
      for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(n[i], p[i], 1e-3) << i;
    }
  }
}

}  // namespace
}  // namespace qel_testing
