/*
 * Checks the uint8 layer with an auxiliary input against a double-precision reference, and checks
 * which records it refuses. Recipes with random weights are turned into records, the factory
 * builds a layer from each, and the outputs are compared with biases plus two products computed on
 * dequantized values. Other cases cover zero inputs, growth and a refused resize, the log line for
 * each unusable record, and the factory's choice by weight type. Each test seeds its own
 * generator, so its data repeat from run to run.
 */
#include "speech/qel/engines/net/impl/uint8_dnn_with_aux_input_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "speech/qel/engines/net/impl/testing/fake_layer.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"

namespace qel_testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::EndsWith;

// A layer of `n_inputs` inputs and 5 outputs with random uint8 weights and
// an auxiliary input of `n_auxiliary` values with random weights over
// [-1.25, 0.5].
Uint8AuxRecordRecipe RandomAuxRecipe(int32_t n_inputs, int32_t n_auxiliary, int32_t layout,
                                 int32_t activation, osvi_testing::Lcg& lcg) {
  Uint8AuxRecordRecipe recipe;
  // Base and auxiliary bytes come from the same generator, so swapping these draws would change
  // the data of every test that uses the recipe.
  recipe.base = RandomUint8Recipe(n_inputs, 5, layout, activation, lcg);
  recipe.n_outputs = 5;
  recipe.n_auxiliary = n_auxiliary;
  recipe.aux = DnnWeights{-1, {}, layout};
  recipe.aux.bytes = RandomBytes(size_t(n_auxiliary) * 5, lcg);
  recipe.aux.range_min = -1.25f;
  recipe.aux.range_max = 0.5f;
  return recipe;
}

std::unique_ptr<qel::Layer> MakeAux(const qel::DnnWithAuxInputLayerConfig& config, int32_t batch,
                                    int32_t frames) {
  // No connections and layer mode 0. The id 3 is the number that the expected messages below name
  // as "DNN layer 3".
  return qel::Uint8DnnWithAuxInputLayerFactory().Create(config, batch, {}, 0, frames, 3);
}

std::vector<float> Output(const qel::Layer& layer) {
  // Copies whole frames of max_batch_size rows, including rows past the batch that was computed,
  // so frame t starts at t * max_batch_size * n_outputs.
  const int64_t n = int64_t{layer.frames()} * layer.max_batch_size() * layer.n_outputs();
  return std::vector<float>(layer.GetOutputBuffer(), layer.GetOutputBuffer() + n);
}

// Per frame: biases + x W + a V on the dequantized weights and on the
// inputs as the layer quantizes them (one range per frame and input).
std::vector<double> Reference(const Uint8AuxRecordRecipe& recipe, const std::vector<float>& input,
                              const std::vector<float>& aux, int32_t frames, int32_t batch) {
  const int32_t n_in = recipe.base.n_inputs, n_aux = recipe.n_auxiliary, n_out = recipe.n_outputs;
  const DnnWeights& w = recipe.base.weights[0];
  const std::vector<float> weights = Dequantized(w.bytes, w.range_min, w.range_max);
  const std::vector<float> aux_weights =
      Dequantized(recipe.aux.bytes, recipe.aux.range_min, recipe.aux.range_max);
  std::vector<double> out;
  for (int32_t t = 0; t < frames; ++t) {
    // Each frame is quantized separately because the layer picks a new range per frame; quantizing
    // all frames at once would use one wider range and round differently.
    const std::vector<float> x = ThroughQuantization(std::vector<float>(
        input.begin() + t * batch * n_in, input.begin() + (t + 1) * batch * n_in));
    const std::vector<float> a = ThroughQuantization(
        std::vector<float>(aux.begin() + t * batch * n_aux, aux.begin() + (t + 1) * batch * n_aux));
    const std::vector<double> main =
        AffineReference(x, batch, n_in, weights, recipe.base.biases.data(), n_out);
    // No biases here: `main` already holds them, and the sum below must count them once.
    const std::vector<double> side = AffineReference(a, batch, n_aux, aux_weights, nullptr, n_out);
    for (size_t i = 0; i < main.size(); ++i) out.push_back(main[i] + side[i]);
  }
  return out;
}

TEST(Uint8DnnWithAuxInputLayerTest, AddsTheAuxiliaryProductWithTheBatchCountAsFrameStride) {
  osvi_testing::Lcg lcg(21);
  const int32_t frames = 2, max_batch = 3;
  // Runs with both weight layouts, since the same sums must come out whichever way the matrices
  // are stored.
  for (int32_t layout : {0, 1}) {
    // Two entries of a layer built for three: the auxiliary frames are laid
    // out with a stride of two entries.
    const int32_t batch = 2;
    const Uint8AuxRecordRecipe recipe = RandomAuxRecipe(6, 4, layout, qel::LINEAR, lcg);
    auto record = ReadUint8AuxRecord(recipe);
    auto layer = MakeAux(*record, max_batch, frames);
    ASSERT_NE(layer, nullptr);
    int32_t width = 0;
    float* aux_buffer = layer->GetAuxiliaryInputBuffer(&width);
    ASSERT_EQ(width, 4);
    const std::vector<float> aux = RandomFloats(size_t(frames) * batch * 4, -1.0f, 2.0f, lcg);
    // Fills the first 2 * 2 * 4 = 16 values without gaps, although the buffer has room for 2 * 3 *
    // 4 = 24. A layer that stepped by max_batch would read frame 1 from value 12 instead of 8.
    std::copy(aux.begin(), aux.end(), aux_buffer);
    // The layer's input blocks have max_batch rows per frame; the reference
    // takes the first `batch` of each.
    const std::vector<float> input = RandomFloats(size_t(frames) * max_batch * 6, -3.0f, 1.0f, lcg);
    std::vector<float> used;
    for (int32_t t = 0; t < frames; ++t) {
      // For frame 1 this takes values 18 to 29, rows 3 and 4. Row 5 is left out, as it must not
      // affect the quantization range either.
      used.insert(used.end(), input.begin() + t * max_batch * 6,
                  input.begin() + (t * max_batch + batch) * 6);
    }
    const std::vector<double> expected = Reference(recipe, used, aux, frames, batch);
    const std::vector<int32_t> active(max_batch, 1);
    layer->AddInput(input.data(), 0);
    // With two shards the first has to add nothing; if both ran the stage, the products would be
    // added twice.
    ComputeWithShards(layer.get(), frames, batch, active.data(), 2);
    const std::vector<float> out = Output(*layer);
    for (int32_t t = 0; t < frames; ++t) {
      for (int32_t i = 0; i < batch * 5; ++i) {
        // The two sides have different strides: frame 1 starts at 1 * 3 * 5 = 15 in the output and
        // at 1 * 2 * 5 = 10 in the reference.
        EXPECT_NEAR(out[t * max_batch * 5 + i], expected[t * batch * 5 + i],
                    1e-5 * (1.0 + std::fabs(expected[t * batch * 5 + i])))
            << layout << " " << t << " " << i;
      }
    }
  }
}

TEST(Uint8DnnWithAuxInputLayerTest, AllZeroInputsOutputExactlyTheBiases) {
  osvi_testing::Lcg lcg(22);
  Uint8AuxRecordRecipe recipe = RandomAuxRecipe(3, 2, 0, qel::RECTIFIED_LINEAR, lcg);
  // Under the ReLU, -1 and -0.125 must become 0, while 0.5 and 2.25 pass unchanged.
  recipe.base.biases = {-1.0f, 0.5f, 0.0f, 2.25f, -0.125f};
  auto record = ReadUint8AuxRecord(recipe);
  auto layer = MakeAux(*record, 1, 1);
  const std::vector<float> input(3, 0.0f);
  const int32_t active[1] = {1};
  // Nothing writes the auxiliary buffer, so the result also depends on a new layer starting with
  // zeros there.
  layer->AddInput(input.data(), 0);
  ComputeWithShards(layer.get(), 1, 1, active, 1);
  // Compared exactly, without a tolerance: a zero input must contribute nothing at all, not even a
  // rounding error.
  EXPECT_THAT(Output(*layer), ElementsAreArray({0.0f, 0.5f, 0.0f, 2.25f, 0.0f}));
}

TEST(Uint8DnnWithAuxInputLayerTest, ResizeGrowsTheAuxiliaryInput) {
  osvi_testing::Lcg lcg(23);
  auto record = ReadUint8AuxRecord(RandomAuxRecipe(3, 2, 1, qel::LINEAR, lcg));
  auto layer = MakeAux(*record, 2, 1);
  ASSERT_TRUE(layer->Resize(4, false));
  int32_t width = 0;
  // Fetched after the resize, because growing may move the buffer.
  float* aux = layer->GetAuxiliaryInputBuffer(&width);
  // Four frames of two entries: the last value must be writable (ASan
  // would report an overflow).
  aux[4 * 2 * width - 1] = 1.0f;
  // 1 << 23 is 8,388,608 frames, which must be refused. The refusal has to leave the layer as it
  // was, still at four frames.
  EXPECT_FALSE(layer->Resize(1 << 23, false));
  EXPECT_EQ(layer->frames(), 4);
}

TEST(Uint8DnnWithAuxInputLayerTest, RecordsTheLayerCannotRunGiveNoLayer) {
  osvi_testing::Lcg lcg(24);
  const Uint8AuxRecordRecipe good = RandomAuxRecipe(3, 2, 0, qel::LINEAR, lcg);
  // Each copy departs from `good` in one respect, so that its refusal can be traced to a single
  // check.
  Uint8AuxRecordRecipe old = good, mixed = good, narrow = good, missing = good, floats = good,
                     base_floats = good, wide = good;
  old.version = 1;
  mixed.weight_type = 0;
  // An auxiliary matrix of fewer columns than the layer has outputs would
  // be read past its end.
  narrow.n_outputs = 4;
  // Two auxiliary values by four outputs, so the matrix agrees with its own record and only
  // disagrees with the base's five outputs.
  narrow.aux.bytes.resize(2 * 4);
  missing.has_matrix = false;
  floats.storage_type = 0;
  floats.aux.values = std::vector<float>(10, 0.5f);
  base_floats.base.storage_type = 0;
  // 3 x 5 float values: the size is right and only the storage is wrong.
  base_floats.base.weights = {{0, std::vector<float>(15, 0.25f)}};
  // No stored array bounds n_auxiliary when n_outputs is 0.
  wide.base = RandomUint8Recipe(3, 0, 0, qel::LINEAR, lcg);
  wide.n_outputs = 0;
  // With no outputs the matrix holds 0 bytes at any width, so the record passes the earlier checks
  // and is stopped by the allocation.
  wide.n_auxiliary = (1 << 24) + 1;
  wide.aux.bytes.clear();
  struct Case {
    const char* name;
    Uint8AuxRecordRecipe recipe;
    const char* message;
  };
  const Case cases[] = {
      {"version 1", old, "config_.version > 1"},
      {"weight types that differ", mixed, "config.weight_type == config.base_dnn.weight_type"},
      {"auxiliary outputs that differ", narrow, "DNN layer 3 has 4 auxiliary outputs, but 5 outputs."},
      {"no auxiliary matrix", missing, "DNN layer 3 has no uint8 auxiliary weight matrix."},
      {"a float auxiliary matrix", floats, "DNN layer 3 has no uint8 auxiliary weight matrix."},
      {"float base weights", base_floats,
       "DNN layer 3: weight matrix 0 does not hold uint8 values."},
      {"an auxiliary width above the cap", wide, "Unable to allocate the buffers of DNN layer 3."},
  };
  for (const Case& c : cases) {
    auto record = ReadUint8AuxRecord(c.recipe);
    // The record itself must be readable; otherwise the case would not reach the layer's own
    // checks.
    ASSERT_NE(record, nullptr) << c.name;
    // Capturing starts after the record is read, so only what the factory's Create logs is
    // counted.
    base::AndroidLogCapture log;
    EXPECT_EQ(MakeAux(*record, 1, 1), nullptr) << c.name;
    const auto entries = log.Take();
    // Exactly one entry: creation must stop at the first failed check and not log again on the way
    // out.
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_THAT(entries[0].text, EndsWith(std::string(" ") + c.message + "\n")) << c.name;
  }
}

TEST(Uint8DnnWithAuxInputLayerTest, TheFactoryMatchesOnTheAuxiliaryRecordsWeightType) {
  osvi_testing::Lcg lcg(25);
  Uint8AuxRecordRecipe recipe = RandomAuxRecipe(3, 2, 0, qel::LINEAR, lcg);
  for (int32_t weight_type : {0, 1}) {
    recipe.weight_type = weight_type;
    // The base gets the opposite type, so a Matches that looked at the base record would give the
    // wrong answer both times.
    recipe.base.weight_type = 1 - weight_type;
    auto record = ReadUint8AuxRecord(recipe);
    EXPECT_EQ(qel::Uint8DnnWithAuxInputLayerFactory().Matches(*record), weight_type == 1);
  }
  EXPECT_EQ(qel::Uint8DnnWithAuxInputLayerFactory().Priority(), 10);
}

}  // namespace
}  // namespace qel_testing
