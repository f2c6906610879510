/*
 * Builds float DNN layers from small hand-written records and compares their outputs, by exact
 * equality, with values worked out in the tests. A recipe goes through ReadDnnRecord to become a
 * configuration, the factory makes a layer from it, inputs are handed over with AddInput, and the
 * stages then run through ComputeWithShards or by single ComputeStage calls. The layer keeps a
 * reference to its configuration, so the record has to stay alive as long as the layer.
 */
#include "speech/qel/engines/net/impl/dnn_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "speech/qel/engines/net/impl/testing/dnn_test_records.h"
#include "speech/qel/engines/net/impl/testing/fake_layer.h"

namespace qel_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;

// Id 4 is the number that the expected error messages quote. The result is null when the factory
// refuses the record.
std::unique_ptr<qel::Layer> MakeDnn(const qel::DnnLayerConfig& config, int32_t batch,
                                    int32_t frames) {
  return qel::FloatDnnLayerFactory().Create(config, batch, {}, 0, frames, 4);
}

// Copies the whole buffer, frames x max_batch_size x n_outputs floats, so inactive rows and rows
// past a call's batch count are compared too.
std::vector<float> Output(const qel::Layer& layer) {
  const int64_t n = int64_t{layer.frames()} * layer.max_batch_size() * layer.n_outputs();
  return std::vector<float>(layer.GetOutputBuffer(), layer.GetOutputBuffer() + n);
}

// Delivers `input` on connection 0 and runs every stage with `shards`
// shards, for all entries active.
std::vector<float> RunAll(qel::Layer* layer, const std::vector<float>& input, int32_t shards = 1) {
  // The batch count is the layer's maximum, so `input` must hold frames x max_batch_size x
  // n_inputs values.
  const std::vector<int32_t> active(layer->max_batch_size(), 1);
  layer->AddInput(input.data(), 0);
  ComputeWithShards(layer, layer->frames(), layer->max_batch_size(), active.data(), shards);
  return Output(*layer);
}

// With one output, both layouts store the same two weights in the same order; only the way the
// layer reads them differs.
DnnRecordRecipe TwoInOneOut(int32_t layout) {
  DnnRecordRecipe recipe;
  recipe.biases = {0.125f};
  recipe.weights = {{0, {0.5f, -0.25f}, layout}};
  return recipe;
}

TEST(FloatDnnLayerTest, OneLayerFixtureGivesExactlyPointEightSevenFiveInBothLayouts) {
  for (int32_t layout : {0, 1}) {
    auto record = ReadDnnRecord(TwoInOneOut(layout));
    auto layer = MakeDnn(*record, 1, 1);
    ASSERT_NE(layer, nullptr);
    // 0.125 + 2 x 0.5 + 1 x -0.25 = 0.875, exact in float.
    EXPECT_THAT(RunAll(layer.get(), {2.0f, 1.0f}), ElementsAre(0.875f)) << layout;
    // No delivered input is left after the computation, so a further one needs its own AddInput.
    EXPECT_TRUE(layer->delivered_inputs().empty());
  }
}

TEST(FloatDnnLayerTest, ActivationTable) {
  // Two outputs of one entry: x = (-1.5, 2) before the activation.
  struct Case {
    int32_t activation;
    int32_t stages;
    std::vector<float> expected;
  };
  // tanh(x) is written as (e^2x - 1) / (e^2x + 1); this is e^2x for x = 2.
  const float e = std::exp(2.0f * 2.0f);
  // log(e^-1.5 + e^2) with the larger term taken out: 2 + log(1 + e^-3.5), about 2.03. Log-softmax
  // subtracts it from both outputs.
  const float lse = static_cast<float>(2.0 + std::log(1.0 + std::exp(-3.5)));
  // The last two rows use values that name no activation: they must behave like LINEAR, with a
  // single stage.
  const Case cases[] = {
      {qel::LINEAR, 1, {-1.5f, 2.0f}},
      {qel::RECTIFIED_LINEAR, 1, {0.0f, 2.0f}},
      {qel::SOFTMAX, 2, {-1.5f - lse, 2.0f - lse}},
      {qel::LOGISTIC, 2, {1.0f / (1.0f + std::exp(1.5f)), 1.0f / (1.0f + std::exp(-2.0f))}},
      {qel::TANH, 2, {(std::exp(-3.0f) - 1) / (std::exp(-3.0f) + 1), (e - 1) / (e + 1)}},
      {5, 1, {-1.5f, 2.0f}},
      {-1, 1, {-1.5f, 2.0f}},
  };
  for (const Case& c : cases) {
    DnnRecordRecipe recipe;
    recipe.n_inputs = 1;
    recipe.n_outputs = 2;
    recipe.activation = c.activation;
    // With the input 1 these give 0.5 - 2 = -1.5 and 1 + 1 = 2.
    recipe.biases = {0.5f, 1.0f};
    recipe.weights = {{0, {-2.0f, 1.0f}}};
    auto record = ReadDnnRecord(recipe);
    auto layer = MakeDnn(*record, 1, 1);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->NumStages(), c.stages) << c.activation;
    EXPECT_THAT(RunAll(layer.get(), {1.0f}), ElementsAreArray(c.expected)) << c.activation;
  }
}

// Zero weights and biases make all five outputs 0 whatever the input, so log-softmax is 0 -
// log(5), about -1.61.
TEST(FloatDnnLayerTest, SoftmaxOfEqualOutputsIsMinusTheLogOfTheirCount) {
  DnnRecordRecipe recipe;
  recipe.n_inputs = 1;
  recipe.n_outputs = 5;
  recipe.activation = qel::SOFTMAX;
  recipe.biases = std::vector<float>(5, 0.0f);
  recipe.weights = {{0, std::vector<float>(5, 0.0f)}};
  auto record = ReadDnnRecord(recipe);
  auto layer = MakeDnn(*record, 1, 1);
  const float expected = static_cast<float>(-std::log(5.0));
  EXPECT_THAT(RunAll(layer.get(), {3.0f}), ElementsAreArray(std::vector<float>(5, expected)));
}

TEST(FloatDnnLayerTest, ABatchCountOfZeroTouchesNothing) {
  DnnRecordRecipe recipe = TwoInOneOut(0);
  // LOGISTIC adds a second stage, so both stages are run with the empty batch.
  recipe.activation = qel::LOGISTIC;
  auto record = ReadDnnRecord(recipe);
  auto layer = MakeDnn(*record, 2, 1);
  // Marker values: a bias copy, a product or an activation would change them.
  layer->GetOutputBuffer()[0] = 7.0f;
  layer->GetOutputBuffer()[1] = 8.0f;
  const std::vector<float> input = {1.0f, 1.0f, 1.0f, 1.0f};
  const int32_t active[2] = {1, 1};
  layer->AddInput(input.data(), 0);
  ComputeWithShards(layer.get(), 1, 0, active, 1);
  EXPECT_THAT(Output(*layer), ElementsAre(7.0f, 8.0f));
}

TEST(FloatDnnLayerTest, AnInactiveEntryGetsTheProductsButNoBiasOrActivation) {
  DnnRecordRecipe recipe = TwoInOneOut(0);
  recipe.activation = qel::LOGISTIC;
  auto record = ReadDnnRecord(recipe);
  auto layer = MakeDnn(*record, 2, 1);
  // Biases are copied over a row, not added to it. The 100 of active entry 1 therefore vanishes,
  // while entry 0 keeps its 100 because the copy skips it.
  layer->GetOutputBuffer()[0] = 100.0f;
  layer->GetOutputBuffer()[1] = 100.0f;
  // Entry 0 inactive: its row keeps 100 and receives the product 0.75.
  const std::vector<float> input = {2.0f, 1.0f, 2.0f, 1.0f};
  const int32_t active[2] = {0, 1};
  layer->AddInput(input.data(), 0);
  ComputeWithShards(layer.get(), 1, 2, active, 1);
  EXPECT_THAT(Output(*layer), ElementsAre(100.75f, 1.0f / (1.0f + std::exp(-0.875f))));
}

// 10 columns over 4 shards is 2 each with 2 left over, and the first two shards take one more.
TEST(FloatDnnLayerTest, FourShardsSplitTenOutputsThreeThreeTwoTwo) {
  DnnRecordRecipe recipe;
  recipe.n_inputs = 1;
  recipe.n_outputs = 10;
  recipe.biases = std::vector<float>(10, 1.0f);
  recipe.weights = {{0, std::vector<float>(10, 1.0f)}};
  auto record = ReadDnnRecord(recipe);
  const std::vector<float> input = {1.0f};
  const int32_t active[1] = {1};
  const std::vector<std::vector<int32_t>> written = {
      {0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}};
  for (int32_t shard = 0; shard < 4; ++shard) {
    // A new layer for each shard starts from an output of zeros, so the columns found below are
    // those of this shard alone.
    auto layer = MakeDnn(*record, 1, 1);
    layer->AddInput(input.data(), 0);
    layer->ComputeStage(0, 1, active, shard, 4, 0, nullptr);
    std::vector<int32_t> columns;
    for (int32_t k = 0; k < 10; ++k) {
      // A column that was computed holds bias 1 + 1 x 1 = 2; an untouched one is still 0.
      if (layer->GetOutputBuffer()[k] == 2.0f) columns.push_back(k);
    }
    EXPECT_EQ(columns, written[shard]) << shard;
  }
  // With more shards than columns the surplus shards do nothing.
  auto layer = MakeDnn(*record, 1, 1);
  layer->AddInput(input.data(), 0);
  // Of 12 shards over 10 columns, shards 10 and 11 have an empty share.
  for (int32_t shard = 10; shard < 12; ++shard) {
    layer->ComputeStage(0, 1, active, shard, 12, 0, nullptr);
  }
  EXPECT_THAT(Output(*layer), ElementsAreArray(std::vector<float>(10, 0.0f)));
}

// Inputs whose products are exact in float, so any summation order agrees.
std::vector<float> Ramp(int32_t n, float scale, float offset) {
  std::vector<float> v(n);
  // The bracket runs from -6 to 6, starting -6, 1, -5. With scale 0.125 and offset 0.0625 the
  // values are odd multiples of 1/16, so no weight is 0 and a skipped product is likely to show.
  for (int32_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>((i * 7) % 13 - 6) + offset;
  return v;
}

TEST(FloatDnnLayerTest, OutputsDoNotDependOnTheShardCount) {
  for (int32_t activation = 0; activation <= 4; ++activation) {
    for (int32_t layout : {0, 1}) {
      DnnRecordRecipe recipe;
      recipe.n_inputs = 9;
      recipe.n_outputs = 10;
      recipe.activation = activation;
      recipe.biases = Ramp(10, 0.25f, 0.0f);
      recipe.weights = {{0, Ramp(90, 0.125f, 0.0625f), layout}};
      auto record = ReadDnnRecord(recipe);
      const std::vector<float> input = Ramp(2 * 3 * 9, 0.5f, 0.0f);
      std::vector<float> reference;
      // 11 shards exceed the 10 columns of stage 0, and 4, 7 and 11 exceed the 3 entries of stage
      // 1, so empty shares are covered in both stages. The count 1 must stay first, since it sets
      // the reference.
      for (int32_t shards : {1, 2, 3, 4, 7, 11}) {
        auto layer = MakeDnn(*record, 3, 2);
        const std::vector<float> output = RunAll(layer.get(), input, shards);
        if (shards == 1) {
          reference = output;
        } else {
          EXPECT_EQ(output, reference) << activation << " " << layout << " " << shards;
        }
      }
    }
  }
}

TEST(FloatDnnLayerTest, TwoInputsAddInAscendingIdOrder) {
  // Connection 7 (listed first) and connection 2: output = bias + B2 x A2 +
  // B7 x A7, with values whose order shows: 1e8 + 1 - 1e8 is 0 in float,
  // 1e8 - 1e8 + 1 is 1.
  DnnRecordRecipe recipe;
  recipe.n_inputs = 1;
  recipe.n_outputs = 1;
  // Neighbouring floats near 1e8 are 8 apart, so adding 1 to this bias is lost unless connection 2
  // has cancelled it first.
  recipe.biases = {1e8f};
  recipe.weights = {{7, {1.0f}}, {2, {-1.0f}}};
  auto record = ReadDnnRecord(recipe);
  auto layer = MakeDnn(*record, 1, 1);
  // The ids are reported in the record's order, although the products are added in ascending
  // order.
  EXPECT_THAT(layer->GetInputConnectionIds(), ElementsAre(7, 2));
  const float b7[1] = {1.0f};
  const float b2[1] = {1e8f};
  // Connection 7 is also delivered first, so neither the record's order nor the delivery order can
  // give the expected result by chance.
  layer->AddInput(b7, 7);
  layer->AddInput(b2, 2);
  const int32_t active[1] = {1};
  ComputeWithShards(layer.get(), 1, 1, active, 1);
  EXPECT_THAT(Output(*layer), ElementsAre(1.0f));
}

class RangeHook : public qel::ComputeHook {
 public:
  void Report(int32_t code, const float range[2], int32_t connection_id) override {
    // The code and the id become floats so that one report fits in one vector and one matcher can
    // check it. The range is copied, so the array need not outlive the call.
    reports.push_back({static_cast<float>(code), range[0], range[1],
                       static_cast<float>(connection_id)});
  }
  std::vector<std::vector<float>> reports;
};

TEST(FloatDnnLayerTest, AHookReceivesTheRangeOfEachInputProduct) {
  DnnRecordRecipe recipe;
  recipe.n_inputs = 1;
  recipe.n_outputs = 2;
  recipe.biases = {10.0f, 10.0f};
  recipe.weights = {{3, {-1.0f, 2.0f}}};
  auto record = ReadDnnRecord(recipe);
  auto layer = MakeDnn(*record, 1, 1);
  const float input[1] = {3.0f};
  layer->AddInput(input, 3);
  const int32_t active[1] = {1};
  RangeHook hook;
  layer->ComputeStage(0, 1, active, 0, 1, 0, &hook);
  ASSERT_EQ(hook.reports.size(), 1u);
  // 12 is the default hook code of AddFloatProduct. The range -3 to 6 is that of the product 3 x
  // (-1, 2) alone; the biases of 10 appear only in the output.
  EXPECT_THAT(hook.reports[0], ElementsAre(12.0f, -3.0f, 6.0f, 3.0f));
  EXPECT_THAT(Output(*layer), ElementsAre(7.0f, 16.0f));
}

// Takes the recipe by value, so a changed copy can be written directly in a table row.
DnnRecordRecipe With(DnnRecordRecipe recipe, uint16_t version, int32_t storage_type) {
  recipe.version = version;
  recipe.storage_type = storage_type;
  return recipe;
}

TEST(FloatDnnLayerTest, RecordsTheLayerCannotRunGiveNoLayer) {
  // Only the input count is wrong here; the weights are emptied to go with a width that can hold
  // none.
  DnnRecordRecipe negative = TwoInOneOut(0);
  negative.n_inputs = -2;
  negative.weights.clear();
  struct Case {
    const char* name;
    DnnRecordRecipe recipe;
    int32_t frames;
    const char* message;
  };
  const Case cases[] = {
      {"version 1", With(TwoInOneOut(0), 1, 0), 1, "config_.version > 1"},
      {"version 0", With(TwoInOneOut(0), 0, 0), 1, "config_.version > 1"},
      {"uint8 values in a float layer", With(TwoInOneOut(0), 2, 1), 1,
       "DNN layer 4: weight matrix 0 does not hold float values."},
      {"a negative width", negative, 1,
       "DNN layer 4 has a negative width (-2 inputs, 1 outputs)."},
      {"an output buffer above the cap", TwoInOneOut(0), (1 << 24) + 1,
       "Unable to allocate the buffers of DNN layer 4."},
  };
  for (const Case& c : cases) {
    auto record = ReadDnnRecord(c.recipe);
    ASSERT_NE(record, nullptr) << c.name;
    // Capturing starts after the record is read, so the single entry expected below comes from
    // making the layer.
    base::AndroidLogCapture log;
    EXPECT_EQ(MakeDnn(*record, 1, c.frames), nullptr) << c.name;
    const auto entries = log.Take();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    // 6 is Android's error priority.
    EXPECT_EQ(entries[0].priority, 6);
    // Only the end is compared, because the logged text has a prefix before the message.
    EXPECT_THAT(entries[0].text, EndsWith(std::string(" ") + c.message + "\n")) << c.name;
  }
}

TEST(FloatDnnLayerTest, FactoriesMatchOnTheirOwnRecordsWeightType) {
  DnnRecordRecipe recipe = TwoInOneOut(0);
  for (int32_t weight_type : {0, 1, 2}) {
    recipe.weight_type = weight_type;
    auto record = ReadDnnRecord(recipe);
    EXPECT_EQ(qel::FloatDnnLayerFactory().Matches(*record), weight_type == 0);
  }
  EXPECT_EQ(qel::FloatDnnLayerFactory().Priority(), 10);
}

TEST(FloatDnnLayerDeathTest, AnUnknownStageEndsTheProcess) {
  auto record = ReadDnnRecord(TwoInOneOut(0));
  auto layer = MakeDnn(*record, 1, 1);
  const int32_t active[1] = {1};
  // Stages 0 and 1 are the only ones a DNN layer can have. The call runs in a child process, whose
  // error output must contain this text.
  EXPECT_DEATH(layer->ComputeStage(2, 1, active, 0, 1, 0, nullptr), "Unexpected stage index: 2");
}

}  // namespace
}  // namespace qel_testing
