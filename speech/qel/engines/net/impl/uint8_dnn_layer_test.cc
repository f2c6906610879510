/*
 * Tests the uint8 fully connected layer through its factories, from a recipe to a record, a layer
 * and its output buffer. Most tests deliver input on connection 0, run the stages through
 * ComputeWithShards and compare the buffer with a double-precision reference, with another layer's
 * output or with values worked out by hand. Others call single stages or check refused records and
 * factory matching. Where kernel forms matter, a scoped object selects one form for the rest of
 * the loop body, so layers must be run inside that scope. Random data depends on each test's seed
 * and on the order of its draws.
 */
#include "speech/qel/engines/net/impl/uint8_dnn_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/testing/dnn_test_records.h"
#include "speech/qel/engines/net/impl/testing/fake_layer.h"
#include "speech/qel/engines/net/impl/neon_layer_factories.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"
#include "speech/qel/utils/kernel_forms_test_util.h"
#include "speech/qel/utils/quantized_matmul.h"

namespace qel_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;

// Appears in the error messages the layer logs, so the expected texts further down contain "layer
// 4".
constexpr int32_t kLayerId = 4;

// Calls Create directly, without asking Matches first, with an empty connection list and layer
// mode 0. A refused record comes back as null.
std::unique_ptr<qel::Layer> MakeUint8Dnn(
    const qel::DnnLayerConfig& config, int32_t batch, int32_t frames,
    const qel::QuantizationBackEnd& quantization = qel::PlainQuantization()) {
  return qel::Uint8DnnLayerFactory(quantization).Create(config, batch, {}, 0, frames, kLayerId);
}

// Copies the whole buffer, inactive entries included, so tests can also check rows that should not
// have been computed. The widening to int64_t keeps the product of the three sizes out of 32-bit
// arithmetic.
std::vector<float> Output(const qel::Layer& layer) {
  const int64_t n = int64_t{layer.frames()} * layer.max_batch_size() * layer.n_outputs();
  return std::vector<float>(layer.GetOutputBuffer(), layer.GetOutputBuffer() + n);
}

// Delivers `input` on connection 0 and runs every stage of every frame.
std::vector<float> RunAll(qel::Layer* layer, const std::vector<float>& input,
                          const std::vector<int32_t>& active, int32_t shards = 1) {
  // The record needs a connection with id 0, and `input` must hold frames x batch x n_inputs
  // values. `active` has one flag per batch entry, and the same flags serve all frames.
  layer->AddInput(input.data(), 0);
  ComputeWithShards(layer, layer->frames(), layer->max_batch_size(), active.data(), shards);
  return Output(*layer);
}

// biases + x W per frame and entry in double, with the weights'
// dequantized values; with `quantize_input`, each frame's input goes
// through its quantization first (all entries active), as the layer sees
// it. Linear activation.
std::vector<double> Reference(const DnnRecordRecipe& recipe, const std::vector<float>& input,
                              int32_t frames, int32_t batch, bool quantize_input) {
  const int32_t n_in = recipe.n_inputs;
  const DnnWeights& w = recipe.weights[0];
  const std::vector<float> weights = Dequantized(w.bytes, w.range_min, w.range_max);
  std::vector<double> out;
  for (int32_t t = 0; t < frames; ++t) {
    // Frames lie one after another: with a batch of 3 and 7 inputs, frame 1 is values 21 to 41.
    // Cutting them apart before quantizing matters, because each frame gets its own range; one
    // range over the whole input would give different rounding.
    std::vector<float> x(input.begin() + t * batch * n_in, input.begin() + (t + 1) * batch * n_in);
    if (quantize_input) x = ThroughQuantization(x);
    const std::vector<double> frame =
        AffineReference(x, batch, n_in, weights, recipe.biases.data(), recipe.n_outputs);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// Checks against two references. `exact` repeats the input quantization, so only float rounding
// may separate it from the output; `raw` skips it, so the output may also differ by the
// quantization error. The first catches wrong arithmetic, the second a quantization that is itself
// too coarse.
TEST(Uint8DnnLayerTest, FollowsAFloatReferenceOnTheDequantizedValues) {
  osvi_testing::Lcg lcg(11);
  const int32_t frames = 2, batch = 3;
  for (qel_testing::KernelForm form : qel_testing::AvailableForms()) {
    qel_testing::ScopedKernelForm scoped(form);
    for (int32_t layout : {0, 1}) {
      for (int32_t n_inputs : {1, 7, 13, 40}) {
        const DnnRecordRecipe recipe = RandomUint8Recipe(n_inputs, 9, layout, qel::LINEAR, lcg);
        auto record = ReadDnnRecord(recipe);
        const std::vector<float> input = RandomFloats(size_t(frames) * batch * n_inputs, -2.0f,
                                                      3.0f, lcg);
        const std::vector<double> exact = Reference(recipe, input, frames, batch, true);
        const std::vector<double> raw = Reference(recipe, input, frames, batch, false);
        // Both back ends run on the same record and input, so a failure in just one of them points
        // at its kernels rather than at the data.
        for (const qel::QuantizationBackEnd* q :
             {&qel::PlainQuantization(), &qel::NeonQuantization()}) {
          SCOPED_TRACE(std::string(qel_testing::FormName(form)) + " layout " +
                       std::to_string(layout) + " inputs " + std::to_string(n_inputs) +
                       (q == &qel::PlainQuantization() ? " plain" : " NEON"));
          auto layer = MakeUint8Dnn(*record, batch, frames, *q);
          ASSERT_NE(layer, nullptr);
          const std::vector<float> out = RunAll(layer.get(), input, {1, 1, 1});
          ASSERT_EQ(out.size(), exact.size());
          // Input quantization costs up to half a step (5 / 255 / 2) per
          // input, times |w| <= 0.9.
          const double input_error = n_inputs * 0.9 * 5.0 / 255.0 / 2.0;
          // Inputs lie in [-2, 3], so a step is at most 5 / 255. With 40 inputs `input_error` is
          // about 0.353, with one input about 0.0088. The tolerance against `exact` grows with the
          // value: 2e-5 at 1, 1.1e-4 at 10.
          for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i], exact[i], 1e-5 * (1.0 + std::fabs(exact[i]))) << i;
            EXPECT_NEAR(out[i], raw[i], input_error + 1e-5) << i;
          }
        }
      }
    }
  }
}

// Comparing bit patterns tells 0 from -0, which == treats as equal.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

TEST(Uint8DnnLayerTest, TheNeonBackEndHandsOffOnlyWeightsByRowsOfDepthEightTo2048) {
  osvi_testing::Lcg lcg(13);
  const int32_t frames = 2, batch = 2;
  for (qel_testing::KernelForm form : qel_testing::AvailableForms()) {
    qel_testing::ScopedKernelForm scoped(form);
    for (int32_t layout : {0, 1}) {
      // The sizes sit on both sides of each limit: 7 and 8 at the lower end, 2048 and 2049 at the
      // upper.
      for (int32_t n_inputs : {7, 8, 100, 2048, 2049}) {
        SCOPED_TRACE(std::string(qel_testing::FormName(form)) + " layout " +
                     std::to_string(layout) + " inputs " + std::to_string(n_inputs));
        const DnnRecordRecipe recipe = RandomUint8Recipe(n_inputs, 6, layout, qel::LINEAR, lcg);
        auto record = ReadDnnRecord(recipe);
        const std::vector<float> input =
            RandomFloats(size_t(frames) * batch * n_inputs, -1.0f, 1.0f, lcg);
        auto plain = MakeUint8Dnn(*record, batch, frames, qel::PlainQuantization());
        auto neon = MakeUint8Dnn(*record, batch, frames, qel::NeonQuantization());
        // The hand-off counter keeps its value from one run to the next, so only differences mean
        // anything. The plain run must leave it unchanged, which is why `before` can also serve as
        // the start of the NEON run.
        const int64_t before = qel::neon::QuantizedMatMulHandOffsForTest();
        const std::vector<float> plain_out = RunAll(plain.get(), input, {1, 1});
        EXPECT_EQ(qel::neon::QuantizedMatMulHandOffsForTest(), before);
        const std::vector<float> neon_out = RunAll(neon.get(), input, {1, 1});
        // Layout 0 is never handed off, whatever the depth. With layout 1 and 100 inputs the two
        // frames give a difference of 2; with 2049 inputs it is 0.
        const bool hand_off = layout == 1 && n_inputs >= 8 && n_inputs <= 2048;
        // One product per frame.
        EXPECT_EQ(qel::neon::QuantizedMatMulHandOffsForTest() - before, hand_off ? frames : 0);
        for (size_t i = 0; i < plain_out.size(); ++i) {
          // A handed-off product may round differently, so it gets a tolerance. Otherwise both
          // back ends must agree to the last bit.
          if (hand_off) {
            EXPECT_NEAR(neon_out[i], plain_out[i], 1e-5f * (1.0f + std::fabs(plain_out[i]))) << i;
          } else {
            EXPECT_EQ(Bits(neon_out[i]), Bits(plain_out[i])) << i;
          }
        }
      }
    }
  }
}

// The comparison has no tolerance: any product added for a zero input would have to be exactly
// zero. Under RECTIFIED_LINEAR the biases -1.5 and -0.0625 become 0, while the others pass through
// unchanged.
TEST(Uint8DnnLayerTest, AnAllZeroInputOutputsExactlyTheBiases) {
  osvi_testing::Lcg lcg(3);
  for (int32_t activation : {qel::LINEAR, qel::RECTIFIED_LINEAR}) {
    for (int32_t layout : {0, 1}) {
      DnnRecordRecipe recipe = RandomUint8Recipe(16, 6, layout, activation, lcg);
      recipe.biases = {-1.5f, 0.25f, 3.0f, -0.0625f, 0.0f, 7.0f};
      auto record = ReadDnnRecord(recipe);
      auto layer = MakeUint8Dnn(*record, 2, 1);
      const std::vector<float> out = RunAll(layer.get(), std::vector<float>(32, 0.0f), {1, 1});
      std::vector<float> expected;
      for (int b = 0; b < 2; ++b) {
        for (float bias : recipe.biases) {
          expected.push_back(activation == qel::RECTIFIED_LINEAR ? std::max(bias, 0.0f) : bias);
        }
      }
      EXPECT_THAT(out, ElementsAreArray(expected)) << activation << " " << layout;
    }
  }
}

// Drives stage 0 by hand as four shards. Shards 0 to 2 must leave the new layer's zeroed output
// alone, and shard 3 must produce the full result. The activation is linear, so the output of
// stage 0 alone can be compared with a run of both stages.
TEST(Uint8DnnLayerTest, RunsWholeOnTheLastShard) {
  osvi_testing::Lcg lcg(5);
  const DnnRecordRecipe recipe = RandomUint8Recipe(3, 10, 0, qel::LINEAR, lcg);
  auto record = ReadDnnRecord(recipe);
  const std::vector<float> input = {1.0f, -2.0f, 0.5f};
  const int32_t active[1] = {1};
  auto reference = MakeUint8Dnn(*record, 1, 1);
  const std::vector<float> whole = RunAll(reference.get(), input, {1});
  auto layer = MakeUint8Dnn(*record, 1, 1);
  layer->AddInput(input.data(), 0);
  for (int32_t shard = 0; shard < 3; ++shard) {
    layer->ComputeStage(0, 1, active, shard, 4, 0, nullptr);
    EXPECT_THAT(Output(*layer), ElementsAreArray(std::vector<float>(10, 0.0f))) << shard;
  }
  layer->ComputeStage(0, 1, active, 3, 4, 0, nullptr);
  EXPECT_THAT(Output(*layer), ElementsAreArray(whole));
}

TEST(Uint8DnnLayerTest, ABatchCountOfZeroTouchesNothing) {
  osvi_testing::Lcg lcg(6);
  auto record = ReadDnnRecord(RandomUint8Recipe(2, 1, 0, qel::LOGISTIC, lcg));
  auto layer = MakeUint8Dnn(*record, 2, 1);
  // Marks that no computed value could match: a logistic output does not exceed 1, so any write to
  // these entries shows.
  layer->GetOutputBuffer()[0] = 7.0f;
  layer->GetOutputBuffer()[1] = 8.0f;
  const std::vector<float> input = {1.0f, 1.0f, 1.0f, 1.0f};
  const int32_t active[2] = {1, 1};
  layer->AddInput(input.data(), 0);
  ComputeWithShards(layer.get(), 1, 0, active, 1);
  EXPECT_THAT(Output(*layer), ElementsAre(7.0f, 8.0f));
}

TEST(Uint8DnnLayerTest, InactiveEntriesNeitherShiftTheRangeNorGetBiasOrActivation) {
  osvi_testing::Lcg lcg(8);
  const DnnRecordRecipe recipe = RandomUint8Recipe(5, 4, 1, qel::LOGISTIC, lcg);
  auto record = ReadDnnRecord(recipe);
  const std::vector<float> entry = {0.5f, -1.0f, 2.0f, 0.0f, 1.25f};
  auto alone = MakeUint8Dnn(*record, 1, 1);
  const std::vector<float> expected = RunAll(alone.get(), entry, {1});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Large values of either sign would stretch the quantization range and flatten `entry` if the
  // inactive row were counted. A NaN that reached row 0 would fail the check too, since NaN
  // compares false with 90.
  for (float junk : {1e30f, -1e30f, nan}) {
    // Entry 0 inactive and full of junk; entry 1 is `entry`.
    std::vector<float> input(5, junk);
    input.insert(input.end(), entry.begin(), entry.end());
    auto layer = MakeUint8Dnn(*record, 2, 1);
    // The active range is [-1, 2], so a zeroed byte stands for -1. Five of them times weights in
    // [-0.7, 0.9] move the 100 by -4.5 to 3.5, which stays well above the limit of 90 checked
    // below.
    for (int j = 0; j < 4; ++j) layer->GetOutputBuffer()[j] = 100.0f;
    const std::vector<float> out = RunAll(layer.get(), input, {0, 1});
    EXPECT_THAT(std::vector<float>(out.begin() + 4, out.end()), ElementsAreArray(expected));
    // The inactive row keeps its 100 plus a product of its zeroed bytes: no
    // bias and no logistic, which would bring it below 1.
    for (int j = 0; j < 4; ++j) EXPECT_GT(out[j], 90.0f) << junk << " " << j;
  }
}

TEST(Uint8DnnLayerTest, TwoInputsAddInAscendingIdOrder) {
  // Connection 7 (listed first) adds 2^-30, connection 2 adds -1, to a bias
  // of 1; every product is exact. In ascending id order (1 - 1) + 2^-30 is
  // 2^-30; the other way (1 + 2^-30) - 1 would be 0.
  const float tiny = std::ldexp(1.0f, -30);
  DnnRecordRecipe recipe;
  recipe.n_inputs = 1;
  recipe.n_outputs = 1;
  recipe.weight_type = recipe.storage_type = qel::TYPE_UINT8;
  recipe.biases = {1.0f};
  DnnWeights w7{7, {}, 0}, w2{2, {}, 0};
  // Float values near 1 are 2^-23 or 2^-24 apart, so 1 + 2^-30 rounds back to 1; that makes the
  // order of addition visible in the result.
  w7.bytes = {255};  // 2^-30 over [0, 2^-30]
  w7.range_min = 0.0f;
  w7.range_max = tiny;
  w2.bytes = {0};    // -1 over [-1, 0]
  w2.range_min = -1.0f;
  w2.range_max = 0.0f;
  recipe.weights = {w7, w2};
  auto record = ReadDnnRecord(recipe);
  auto layer = MakeUint8Dnn(*record, 1, 1);
  // The ids are reported in record order. Inputs are also delivered in that order below, so only
  // sorting by id inside the layer can give the expected sum.
  EXPECT_THAT(layer->GetInputConnectionIds(), ElementsAre(7, 2));
  // A single input value has a flat range, which dequantizes 1 exactly.
  const float one[1] = {1.0f};
  layer->AddInput(one, 7);
  layer->AddInput(one, 2);
  const int32_t active[1] = {1};
  ComputeWithShards(layer.get(), 1, 1, active, 1);
  EXPECT_THAT(Output(*layer), ElementsAre(tiny));
}

// Each record can be read; it is the layer that refuses it, with a null result and a single logged
// error.
TEST(Uint8DnnLayerTest, RecordsTheLayerCannotRunGiveNoLayer) {
  osvi_testing::Lcg lcg(9);
  const DnnRecordRecipe good = RandomUint8Recipe(2, 3, 0, qel::LINEAR, lcg);
  DnnRecordRecipe old = good;
  old.version = 1;
  DnnRecordRecipe float_storage = good;
  float_storage.storage_type = qel::TYPE_FLOAT;
  // Six values for the 2 x 3 matrix, so the size is right and only the storage type is wrong for
  // this layer.
  float_storage.weights = {{0, std::vector<float>(6, 0.5f)}};
  // No stored array bounds n_inputs when n_outputs is 0: the quantization
  // buffer alone would be 2^24 + 1 bytes per entry.
  DnnRecordRecipe wide;
  wide.n_inputs = (1 << 24) + 1;
  wide.n_outputs = 0;
  wide.weight_type = wide.storage_type = qel::TYPE_UINT8;
  wide.weights = {{0, {}, 0}};
  struct Case {
    const char* name;
    DnnRecordRecipe recipe;
    int32_t frames;
    const char* message;
  };
  const Case cases[] = {
      {"version 1", old, 1, "config_.version > 1"},
      {"float values in a uint8 layer", float_storage, 1,
       "DNN layer 4: weight matrix 0 does not hold uint8 values."},
      {"an output buffer above the cap", good, (1 << 24) + 1,
       "Unable to allocate the buffers of DNN layer 4."},
      {"a quantization buffer above the cap", wide, 1,
       "Unable to allocate the buffers of DNN layer 4."},
  };
  for (const Case& c : cases) {
    auto record = ReadDnnRecord(c.recipe);
    ASSERT_NE(record, nullptr) << c.name;
    // Capturing starts after the record has been read, so only what Create logs is counted.
    base::AndroidLogCapture log;
    EXPECT_EQ(MakeUint8Dnn(*record, 1, c.frames), nullptr) << c.name;
    const auto entries = log.Take();
    // Stops the test unless there is exactly one entry, which keeps the accesses to entries[0]
    // below in bounds.
    ASSERT_EQ(entries.size(), 1u) << c.name;
    // 6 is Android's error priority.
    EXPECT_EQ(entries[0].priority, 6);
    // The leading space and the final newline pin down the full message, while the prefix before
    // it stays free.
    EXPECT_THAT(entries[0].text, EndsWith(std::string(" ") + c.message + "\n")) << c.name;
  }
}

TEST(Uint8DnnLayerTest, FactoriesOfBothBuilds) {
  osvi_testing::Lcg lcg(10);
  DnnRecordRecipe recipe = RandomUint8Recipe(2, 3, 0, qel::LINEAR, lcg);
  const qel::Uint8DnnLayerFactory plain;
  // The NEON factory wraps an ordinary uint8 factory that was given the NEON quantization. It
  // reports priority 0 where the plain one reports 10.
  const qel::NeonLayerFactory<qel::DnnLayerConfig> neon(
      std::make_unique<qel::Uint8DnnLayerFactory>(qel::NeonQuantization()));
  EXPECT_EQ(plain.Priority(), 10);
  EXPECT_EQ(neon.Priority(), 0);
  for (int32_t weight_type : {0, 1, 2}) {
    // Only the declared weight type changes; the stored values stay uint8, so Matches is seen to
    // depend on the declaration.
    recipe.weight_type = weight_type;
    auto record = ReadDnnRecord(recipe);
    EXPECT_EQ(plain.Matches(*record), weight_type == 1);
    // Without NEON the twin never matches (on x86 only that case exists).
    for (qel_testing::KernelForm form : qel_testing::AvailableForms()) {
      qel_testing::ScopedKernelForm scoped(form);
      EXPECT_EQ(neon.Matches(*record), weight_type == 1 && form == qel_testing::kNeonForm);
    }
  }
  // The loop left the weight type at 2, so it is set back before layers are created.
  recipe.weight_type = qel::TYPE_UINT8;
  auto record = ReadDnnRecord(recipe);
  auto plain_layer = plain.Create(*record, 1, {}, 0, 1, kLayerId);
  auto neon_layer = neon.Create(*record, 1, {}, 0, 1, kLayerId);
  ASSERT_NE(plain_layer, nullptr);
  ASSERT_NE(neon_layer, nullptr);
  EXPECT_EQ(plain_layer->build(), qel::LayerBuild::kPlain);
  EXPECT_EQ(neon_layer->build(), qel::LayerBuild::kNeon);
  // Compares addresses, so a layer must refer to the very back-end object its factory was given.
  // The static_cast is unchecked and relies on both factories building a Uint8DnnLayer.
  EXPECT_EQ(&static_cast<qel::Uint8DnnLayer*>(plain_layer.get())->quantization(),
            &qel::PlainQuantization());
  EXPECT_EQ(&static_cast<qel::Uint8DnnLayer*>(neon_layer.get())->quantization(),
            &qel::NeonQuantization());
}

// The layer has stages 0 and 1, so 2 is the first invalid index. EXPECT_DEATH runs the call in a
// child process and matches the text against its stderr, so the test process itself survives.
TEST(Uint8DnnLayerDeathTest, AnUnknownStageEndsTheProcess) {
  osvi_testing::Lcg lcg(12);
  auto record = ReadDnnRecord(RandomUint8Recipe(2, 1, 0, qel::LINEAR, lcg));
  auto layer = MakeUint8Dnn(*record, 1, 1);
  const int32_t active[1] = {1};
  EXPECT_DEATH(layer->ComputeStage(2, 1, active, 0, 1, 0, nullptr), "Unexpected stage index: 2");
}

}  // namespace
}  // namespace qel_testing
