/*
 * Builds small convolution records in memory, runs the float and uint8 layers made from them and
 * compares whole output buffers with hand-worked values or with reference results computed in
 * double. Most tests take one path: a recipe becomes a record, MakeConvolution turns the record
 * into a layer, RunAll delivers one input block per connection and computes every frame, and
 * Output copies the result out. The layer keeps a reference to its record, so the record has to
 * outlive it. Other tests check which records are refused and with which log line, what a hook is
 * told, and which factory matches which weight type.
 */
#include "speech/qel/engines/net/impl/convolution_layer.h"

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
#include "speech/qel/engines/net/impl/testing/fake_layer.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/neon_layer_factories.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/impl/testing/recurrent_convolution_test_records.h"
#include "speech/qel/engines/net/impl/uint8_convolution_layer.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"
#include "speech/qel/utils/kernel_forms_test_util.h"
#include "speech/qel/utils/quantized_matmul.h"

namespace qel_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The expected log texts spell this id out as "layer 4", so the two have to change together.
constexpr int32_t kLayerId = 4;

// Calls the factory directly, without the registry, so a test decides which class and back end it
// gets. Only the weight type TYPE_UINT8 leads to the uint8 class; with any other type the float
// class is built and `quantization` plays no part. The result is null when the record is refused.
std::unique_ptr<qel::Layer> MakeConvolution(
    const qel::ConvolutionLayerConfig& config, int32_t batch, int32_t frames,
    const qel::QuantizationBackEnd& quantization = qel::PlainQuantization()) {
  if (config.weight_type == qel::TYPE_UINT8) {
    return qel::Uint8ConvolutionLayerFactory(quantization)
        .Create(config, batch, {}, 0, frames, kLayerId);
  }
  return qel::FloatConvolutionLayerFactory().Create(config, batch, {}, 0, frames, kLayerId);
}

std::vector<float> Output(const qel::Layer& layer) {
  // The count uses max_batch_size, not the batch count of the last computation; the tests that
  // read it compute full batches, so the two agree. The first factor is widened so that the
  // product is taken in 64 bits.
  const int64_t n = int64_t{layer.frames()} * layer.max_batch_size() * layer.n_outputs();
  return std::vector<float>(layer.GetOutputBuffer(), layer.GetOutputBuffer() + n);
}

// Delivers one block per input connection of the record (in its order) and
// runs every frame and stage with `shards` shards.
std::vector<float> RunAll(qel::Layer* layer, const std::vector<std::vector<float>>& inputs,
                          const std::vector<int32_t>& active, int32_t shards = 1) {
  // Blocks are matched to connections by position: inputs[0] goes to the first id the layer lists,
  // whatever its number. The batch count is the length of `active`, so an inactive entry still
  // needs its 0 there and its values in the block.
  const std::vector<int32_t>& ids = layer->GetInputConnectionIds();
  for (size_t i = 0; i < inputs.size(); ++i) layer->AddInput(inputs[i].data(), ids[i]);
  ComputeWithShards(layer, layer->frames(), static_cast<int32_t>(active.size()), active.data(),
                    shards);
  return Output(*layer);
}

// 5 inputs, windows of 3 at 3 positions, all pooled, one filter (1, 1, 1),
// bias 0.
ConvolutionRecipe FiveInputs() {
  // The shapes only just agree: 3 windows + 3 values - 1 = 5 inputs, and 3 / 3 groups x 1 filter =
  // 1 output. The refusal tests start from this recipe and break one condition at a time.
  ConvolutionRecipe c;
  c.n_inputs = 5;
  c.n_outputs = 1;
  c.filter_dimension = 3;
  c.n_filters = 1;
  c.n_convolutions = 3;
  c.pooling_dimension = 3;
  c.biases = {0.0f};
  c.input_connection_ids = {0};
  c.filter_matrix = FloatMatrix({1.0f, 1.0f, 1.0f});
  return c;
}

TEST(ConvolutionLayerTest, FiveInputsGiveTheLargestWindowSumOrZero) {
  const std::vector<std::vector<float>> inputs = {
      {1, 2, 3, 4, 5},       // 12
      {5, 4, 3, 2, 1},       // 12
      {-1, 8, -1, -9, 0.5},  // 6
      {0, 0, -4, 9, 0},      // 5
      {-1, -2, -3, -4, -5},  // all negative: 0
      {0, 0, 0, 0, 0},
  };
  for (bool uint8 : {false, true}) {
    ConvolutionRecipe recipe = FiveInputs();
    if (uint8) {
      // Bytes 255 over [0, 1]: the filter is exactly (1, 1, 1).
      recipe.weight_type = qel::TYPE_UINT8;
      recipe.filter_matrix = Uint8Matrix({255, 255, 255}, 0.0f, 1.0f);
    }
    auto record = ReadConvolutionRecord(recipe);
    for (const std::vector<float>& x : inputs) {
      auto layer = MakeConvolution(*record, 1, 1);
      ASSERT_NE(layer, nullptr);
      // The 0 in the list is the pooling floor. For {-1, 8, -1, -9, 0.5} the window sums are 6, -2
      // and -9.5, so 6 is expected; for the all-negative input the sums are -6, -9 and -12, and
      // the floor wins.
      const float expected =
          std::max({0.0f, x[0] + x[1] + x[2], x[1] + x[2] + x[3], x[2] + x[3] + x[4]});
      const std::vector<float> out = RunAll(layer.get(), {x}, {1});
      if (uint8) {
        // The windows are quantized over their own range: half a step of
        // (max - min) / 255 per value, three values.
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        // For 1 .. 5 the range is 4, so the allowance is 1.5 x 4 / 255, about 0.024.
        EXPECT_NEAR(out[0], expected, 1.5 * (*hi - *lo) / 255.0 + 1e-6) << x[0];
      } else {
        // Exact equality is fair here: these small integers and halves, and their sums, have exact
        // float values.
        EXPECT_EQ(out[0], expected) << x[0];
      }
    }
  }
}

TEST(FloatConvolutionLayerTest, FramesFollowADoublePrecisionReferenceWithin1e5) {
  osvi_testing::Lcg lcg(31);
  // The values are inputs, filter dimension, filters, windows, pooling, uint8 and layout, then
  // optional input ids. The second shape uses 8 + 4 - 1 = 11 of its 12 inputs, so a trailing value
  // is left out; the last pools single windows; the third sums two connections.
  const RandomConvolutionShape shapes[] = {
      {5, 3, 1, 3, 3, false, 0},         {12, 4, 3, 8, 2, false, 0},
      {40, 9, 8, 32, 4, false, 0, {0, 6}}, {24, 5, 16, 20, 1, false, 0},
  };
  const int32_t frames = 2, batch = 3;
  for (qel_testing::KernelForm form : qel_testing::AvailableForms()) {
    qel_testing::ScopedKernelForm scoped(form);
    for (RandomConvolutionShape shape : shapes) {
      for (int32_t layout : {0, 1}) {
        // `shape` is a copy, so setting the layout leaves the table as it was for the next kernel
        // form.
        shape.layout = layout;
        SCOPED_TRACE(std::string(FormName(form)) + " inputs " + std::to_string(shape.n_inputs) +
                     " filters " + std::to_string(shape.n_filters) + " layout " +
                     std::to_string(layout));
        const ConvolutionRecipe recipe = RandomConvolutionRecipe(shape, lcg);
        auto record = ReadConvolutionRecord(recipe);
        auto layer = MakeConvolution(*record, batch, frames);
        ASSERT_NE(layer, nullptr);
        std::vector<std::vector<float>> inputs;
        for (size_t i = 0; i < shape.input_ids.size(); ++i) {
          inputs.push_back(
              RandomFloats(size_t(frames) * batch * shape.n_inputs, -2.0f, 2.0f, lcg));
        }
        const std::vector<float> out = RunAll(layer.get(), inputs, {1, 1, 1});
        // Values per frame: batch entries lie one after another inside a frame, so frame t starts
        // at t x block.
        const size_t block = size_t(batch) * recipe.n_outputs;
        for (int32_t t = 0; t < frames; ++t) {
          std::vector<std::vector<double>> x;
          for (const auto& input : inputs) {
            const size_t n = size_t(batch) * shape.n_inputs;
            // Cuts frame t out of each connection's block, because the reference works on one
            // frame at a time. With batch 3 and 5 inputs, frame 1 is values 15 .. 29.
            x.emplace_back(input.begin() + t * n, input.begin() + (t + 1) * n);
          }
          const std::vector<double> expected = ConvolutionFrameReference(recipe, x, batch);
          for (size_t i = 0; i < block; ++i) {
            // The allowance is relative for large outputs and absolute near zero: an expected 0
            // allows 1e-5, an expected 9 allows 1e-4. A purely relative one would allow nothing
            // where the floor gives 0.
            ASSERT_NEAR(out[t * block + i], expected[i], 1e-5 * (1.0 + std::fabs(expected[i])))
                << "frame " << t << " output " << i;
          }
        }
      }
    }
  }
}

TEST(ConvolutionLayerTest, AllNegativeResponsesAndInactiveEntriesGiveZeros) {
  osvi_testing::Lcg lcg(32);
  for (bool uint8 : {false, true}) {
    // 10 inputs, windows of 3, 4 filters, 6 windows pooled by 2: 6 / 2 x 4 = 12 outputs per entry,
    // hence the 24 and 12 below.
    ConvolutionRecipe recipe = RandomConvolutionRecipe({10, 3, 4, 6, 2, uint8, 1}, lcg);
    auto positive = ReadConvolutionRecord(recipe);
    // Biases far below any response.
    recipe.biases.assign(4, -100.0f);
    // Both records have the same filters and differ only in their biases, so the zeros of this one
    // come from the floor and not from the filters.
    auto negative = ReadConvolutionRecord(recipe);
    const std::vector<float> x = RandomFloats(2 * 10, -1.0f, 1.0f, lcg);
    auto layer = MakeConvolution(*negative, 2, 1);
    EXPECT_THAT(RunAll(layer.get(), {x}, {1, 1}), ElementsAreArray(std::vector<float>(24, 0.0f)));
    // Entry 0 inactive: all zeros, even over the outputs of an earlier
    // computation; entry 1 as alone.
    auto alone = MakeConvolution(*positive, 1, 1);
    // The second half of x is entry 1's input, run here in a batch of one.
    const std::vector<float> expected =
        RunAll(alone.get(), {std::vector<float>(x.begin() + 10, x.end())}, {1});
    auto mixed = MakeConvolution(*positive, 2, 1);
    // This first run has both entries active and writes entry 0's outputs; the second run then has
    // to overwrite them with zeros rather than merely skip the entry.
    RunAll(mixed.get(), {x}, {1, 1});
    const std::vector<float> out = RunAll(mixed.get(), {x}, {0, 1});
    EXPECT_THAT(std::vector<float>(out.begin(), out.begin() + 12),
                ElementsAreArray(std::vector<float>(12, 0.0f)))
        << uint8;
    // The comparison is exact, also for uint8. There the quantization range must therefore come
    // from the active entry alone: a range widened by entry 0's values could shift entry 1's
    // results.
    EXPECT_THAT(std::vector<float>(out.begin() + 12, out.end()), ElementsAreArray(expected))
        << uint8;
  }
}

TEST(FloatConvolutionLayerTest, InputsAreAddedElementByElementBeforeWindowing) {
  // Connections 7 and 2 summed per element, (1.25, -2, 5), then windows of
  // one value with the filter (1) and the bias -0.5, floored at 0.
  ConvolutionRecipe recipe;
  // The shapes agree with 3 + 1 - 1 = 3 inputs and 3 / 1 x 1 = 3 outputs, so each output shows a
  // single summed input value.
  recipe.n_inputs = 3;
  recipe.n_outputs = 3;
  recipe.filter_dimension = 1;
  recipe.n_filters = 1;
  recipe.n_convolutions = 3;
  recipe.pooling_dimension = 1;
  recipe.biases = {-0.5f};
  recipe.input_connection_ids = {7, 2};
  recipe.filter_matrix = FloatMatrix({1.0f});
  auto record = ReadConvolutionRecord(recipe);
  auto layer = MakeConvolution(*record, 1, 1);
  const float x7[3] = {1.0f, 2.0f, 3.0f};
  const float x2[3] = {0.25f, -4.0f, 2.0f};
  layer->AddInput(x7, 7);
  layer->AddInput(x2, 2);
  const int32_t active[1] = {1};
  ComputeWithShards(layer.get(), 1, 1, active, 1);
  // 1.25 - 0.5 = 0.75, then -2 - 0.5 = -2.5 floored to 0, then 5 - 0.5 = 4.5. All of these are
  // exact in float.
  EXPECT_THAT(Output(*layer), ElementsAre(0.75f, 0.0f, 4.5f));
}

TEST(Uint8ConvolutionLayerTest, AllZeroWindowsOutputTheClampedBiases) {
  osvi_testing::Lcg lcg(33);
  ConvolutionRecipe recipe = RandomConvolutionRecipe({8, 3, 4, 6, 3, true, 0}, lcg);
  recipe.biases = {-1.5f, 0.25f, 3.0f, 0.0f};
  auto record = ReadConvolutionRecord(recipe);
  // The NEON back end is chosen because the counter read next belongs to the NEON multiplication.
  auto layer = MakeConvolution(*record, 2, 1, qel::NeonQuantization());
  const int64_t before = qel::neon::QuantizedMatMulHandOffsForTest();
  const std::vector<float> out = RunAll(layer.get(), {std::vector<float>(16, 0.0f)}, {1, 1});
  // Nothing is multiplied.
  EXPECT_EQ(qel::neon::QuantizedMatMulHandOffsForTest(), before);
  // The four biases after the floor: only -1.5 changes.
  const std::vector<float> group = {0.0f, 0.25f, 3.0f, 0.0f};
  std::vector<float> expected;
  // Four repeats: 2 batch entries x (6 windows / pooling 3) groups.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), group.begin(), group.end());
  EXPECT_THAT(out, ElementsAreArray(expected));
}

// The windows quantized with one range over the whole batch (every entry
// active), as the layer does, leave only the float rounding of the scaled
// integer sums; without that quantization the outputs stay within half a
// step of the window values times sum |f|.
TEST(Uint8ConvolutionLayerTest, FollowsTheDequantizedReference) {
  osvi_testing::Lcg lcg(34);
  const int32_t batch = 3, frames = 2;
  const RandomConvolutionShape shapes[] = {
      {5, 3, 1, 3, 3, true, 0}, {12, 8, 3, 4, 2, true, 0}, {40, 9, 8, 32, 4, true, 0, {1, 2}}};
  for (qel_testing::KernelForm form : qel_testing::AvailableForms()) {
    qel_testing::ScopedKernelForm scoped(form);
    for (RandomConvolutionShape shape : shapes) {
      for (int32_t layout : {0, 1}) {
        shape.layout = layout;
        const ConvolutionRecipe recipe = RandomConvolutionRecipe(shape, lcg);
        auto record = ReadConvolutionRecord(recipe);
        std::vector<std::vector<float>> inputs;
        for (size_t i = 0; i < shape.input_ids.size(); ++i) {
          inputs.push_back(
              RandomFloats(size_t(frames) * batch * shape.n_inputs, -2.0f, 3.0f, lcg));
        }
        // Both back ends run the same record and inputs and are held to the same reference.
        for (const qel::QuantizationBackEnd* q :
             {&qel::PlainQuantization(), &qel::NeonQuantization()}) {
          SCOPED_TRACE(std::string(FormName(form)) + " inputs " +
                       std::to_string(shape.n_inputs) + " layout " + std::to_string(layout) +
                       (q == &qel::PlainQuantization() ? " plain" : " NEON"));
          auto layer = MakeConvolution(*record, batch, frames, *q);
          const std::vector<float> out = RunAll(layer.get(), inputs, {1, 1, 1});
          const size_t n = size_t(batch) * shape.n_inputs;
          const size_t block = size_t(batch) * recipe.n_outputs;
          for (int32_t t = 0; t < frames; ++t) {
            // The summed input, its windows quantized as one batch.
            std::vector<float> summed(n, 0.0f);
            for (const auto& input : inputs) {
              for (size_t i = 0; i < n; ++i) summed[i] += input[t * n + i];
            }
            std::vector<float> windows;
            for (int32_t b = 0; b < batch; ++b) {
              for (int32_t p = 0; p < shape.n_convolutions; ++p) {
                // Window p of entry b starts p values into that entry's row, since the stride is
                // 1. With 12 inputs, window 2 of entry 1 starts at 14.
                const auto at = summed.begin() + b * shape.n_inputs + p;
                windows.insert(windows.end(), at, at + shape.filter_dimension);
              }
            }
            const auto [lo, hi] = std::minmax_element(windows.begin(), windows.end());
            // Has to be taken before `windows` is reassigned below: lo and hi are iterators into
            // its present values. A range of 5 gives 5 / 255 / 2, about 0.0098.
            const double half_step = (*hi - *lo) / 255.0 / 2.0;
            windows = ThroughQuantization(windows);
            const std::vector<float> f =
                LogicalValues(*recipe.filter_matrix, shape.filter_dimension, shape.n_filters);
            double sum_f = 0.0;
            // Despite its name this first holds the largest |f| of all filters; times
            // filter_dimension it is an upper bound for any filter's sum of |f|. For a single
            // filter (0.5, -1, 0.25) it gives 3, where the true sum is 1.75. The `0.0 +` makes
            // both arguments of std::max doubles.
            for (float v : f) sum_f = std::max(sum_f, 0.0 + std::fabs(v));
            sum_f *= shape.filter_dimension;
            // The connections are already added up, so the reference gets them as one input. It
            // works on the unquantized values.
            const std::vector<double> raw =
                ConvolutionFrameReference(recipe, {std::vector<double>(summed.begin(), summed.end())},
                                          batch);
            const int32_t groups = shape.n_convolutions / shape.pooling_dimension;
            for (int32_t b = 0; b < batch; ++b) {
              for (int32_t p = 0; p < groups; ++p) {
                for (int32_t g = 0; g < shape.n_filters; ++g) {
                  // Starting at 0 rather than at the first response is the pooling floor.
                  double best = 0.0;
                  for (int32_t j = 0; j < shape.pooling_dimension; ++j) {
                    // Windows are numbered through the whole batch. With 4 windows pooled by 2,
                    // entry 1, group 1, j = 1 is row 4 + 2 + 1 = 7.
                    const int32_t row = b * shape.n_convolutions + p * shape.pooling_dimension + j;
                    double response = recipe.biases[g];
                    for (int32_t k = 0; k < shape.filter_dimension; ++k) {
                      // `f` is indexed by window value, then filter, for both layouts.
                      response += double{windows[row * shape.filter_dimension + k]} *
                                  f[k * shape.n_filters + g];
                    }
                    best = std::max(best, response);
                  }
                  const size_t i = (size_t(b) * groups + p) * shape.n_filters + g;
                  // The tight bound shows that the layer quantizes as the reference does; the
                  // looser one after it bounds the distance from the unquantized result. Taking a
                  // maximum cannot enlarge the error, so the bound for one response also holds for
                  // the pooled output.
                  ASSERT_NEAR(out[t * block + i], best, 1e-5 * (1.0 + std::fabs(best))) << i;
                  ASSERT_NEAR(out[t * block + i], raw[i], half_step * sum_f + 1e-5) << i;
                }
              }
            }
          }
        }
      }
    }
  }
}

TEST(ConvolutionLayerTest, OutputsDoNotDependOnTheShardCount) {
  osvi_testing::Lcg lcg(35);
  for (bool uint8 : {false, true}) {
    for (int32_t layout : {0, 1}) {
      // 17 input columns divide evenly by none of the shard counts above 1, so the shards of the
      // summing stage cannot all get equal shares.
      auto record = ReadConvolutionRecord(
          RandomConvolutionRecipe({17, 4, 5, 12, 3, uint8, layout, {2, 5}}, lcg));
      const std::vector<std::vector<float>> inputs = {RandomFloats(2 * 3 * 17, -1.0f, 1.0f, lcg),
                                                      RandomFloats(2 * 3 * 17, -1.0f, 1.0f, lcg)};
      std::vector<uint32_t> reference;
      // The count 1 has to stay first: it sets the reference for the others.
      for (int32_t shards : {1, 2, 3, 4, 7, 11}) {
        auto layer = MakeConvolution(*record, 3, 2);
        RunAll(layer.get(), inputs, {1, 1, 1}, shards);
        // The second run reuses the layer with entry 1 inactive, so clearing old outputs is
        // compared across shard counts as well.
        const std::vector<float> out = RunAll(layer.get(), inputs, {1, 0, 1}, shards);
        if (shards == 1) {
          // Comparing bits is stricter than comparing floats: 0 and -0 would count as different.
          reference = BitsOf(out);
        } else {
          EXPECT_EQ(BitsOf(out), reference) << uint8 << " " << layout << " " << shards;
        }
      }
    }
  }
}

TEST(FloatConvolutionLayerTest, AHookReceivesTheRangeOfTheFilterResponses) {
  auto record = ReadConvolutionRecord(FiveInputs());
  auto layer = MakeConvolution(*record, 1, 1);
  const float x[5] = {1, 2, 3, 4, -5};
  layer->AddInput(x, 0);
  const int32_t active[1] = {1};
  RecordingHook hook;
  // The stages are called directly, in order and as shard 0 of 1, so the hook gets a single report
  // covering all the responses. With more shards each would report only its own range.
  for (int32_t stage = 0; stage < 4; ++stage) layer->ComputeStage(stage, 1, active, 0, 1, 0, &hook);
  // Responses 6, 9, 2 before the biases.
  EXPECT_THAT(hook.reports, ElementsAre(ElementsAre(13.0f, 2.0f, 9.0f, -1.0f)));
  // The largest of 6, 9 and 2, plus the bias 0.
  EXPECT_THAT(Output(*layer), ElementsAre(9.0f));
}

// Takes the recipe by value, so the caller's recipe stays unchanged and can serve for the next
// case.
ConvolutionRecipe Modified(ConvolutionRecipe recipe, const std::function<void(ConvolutionRecipe*)>& f) {
  f(&recipe);
  return recipe;
}

TEST(ConvolutionLayerTest, RecordsTheLayerCannotRunGiveNoLayer) {
  const ConvolutionRecipe good = FiveInputs();
  struct Case {
    const char* name;
    ConvolutionRecipe recipe;
    int32_t frames;
    const char* message;
  };
  // Each message names the first condition that fails, so the table also fixes the order of the
  // checks where a record breaks several. The uint8 filter case keeps weight_type 0 and so still
  // reaches the float class.
  const Case cases[] = {
      {"pooling 0", Modified(good, [](ConvolutionRecipe* c) { c->pooling_dimension = 0; }), 1,
       "Convolution layer 4: pooling_dimension (0) is less than 1."},
      {"pooling -3", Modified(good, [](ConvolutionRecipe* c) { c->pooling_dimension = -3; }), 1,
       "Convolution layer 4: pooling_dimension (-3) is less than 1."},
      {"windows not a multiple of the pooling",
       Modified(good, [](ConvolutionRecipe* c) { c->pooling_dimension = 2; }), 1,
       "Convolution layer 4: n_convolutions (3) is not a multiple of pooling_dimension (2)."},
      {"windows past the input", Modified(good, [](ConvolutionRecipe* c) { c->n_inputs = 4; }), 1,
       "Convolution layer 4: n_convolutions (3) + filter_dimension (3) - 1 exceeds n_inputs (4)."},
      {"n_outputs other than the pooled groups",
       Modified(good, [](ConvolutionRecipe* c) { c->n_outputs = 2; }), 1,
       "Convolution layer 4: n_outputs (2) differs from (n_convolutions / pooling_dimension) x "
       "n_filters (1)."},
      {"no filters", Modified(good, [](ConvolutionRecipe* c) {
         // The output count, biases and matrix shrink along with the filters, so all sizes agree
         // and only the lower limit on n_filters can refuse the record.
         c->n_filters = 0;
         c->n_outputs = 0;
         c->biases.clear();
         c->filter_matrix = FloatMatrix({});
       }), 1, "Convolution layer 4: n_filters (0) is less than 1."},
      {"windows of no values", Modified(good, [](ConvolutionRecipe* c) {
         c->filter_dimension = 0;
         c->filter_matrix = FloatMatrix({});
       }), 1, "Convolution layer 4: filter_dimension (0) is less than 1."},
      {"no windows", Modified(good, [](ConvolutionRecipe* c) {
         c->n_convolutions = 0;
         c->n_outputs = 0;
       }), 1, "Convolution layer 4: n_convolutions (0) is less than 1."},
      // In int32 the window span 2^30 + 2^31 - 1 - 1 wraps below n_inputs.
      {"a window span that wraps", Modified(good, [](ConvolutionRecipe* c) {
         c->n_inputs = 1 << 30;
         c->n_convolutions = 1 << 30;
         c->filter_dimension = INT32_MAX;
         c->pooling_dimension = 1 << 30;
         // No matrix is stored for this huge shape; the expected message shows that the window
         // span is checked before the matrix is looked for.
         c->filter_matrix.reset();
       }), 1,
       "Convolution layer 4: n_convolutions (1073741824) + filter_dimension (2147483647) - 1 "
       "exceeds n_inputs (1073741824)."},
      // 65536 x 65537 is 65536 in int32.
      {"an output count that wraps", Modified(good, [](ConvolutionRecipe* c) {
         c->n_inputs = 65536;
         c->n_convolutions = 65536;
         c->filter_dimension = 1;
         c->pooling_dimension = 1;
         c->n_filters = 65537;
         c->n_outputs = 65536;
         // Biases and filter values both match the 65537 filters, which leaves the output count as
         // the only disagreement.
         c->biases.assign(65537, 0.0f);
         c->filter_matrix = FloatMatrix(std::vector<float>(65537, 1.0f));
       }), 1,
       "Convolution layer 4: n_outputs (65536) differs from (n_convolutions / pooling_dimension) "
       "x n_filters (4295032832)."},
      {"no filter matrix", Modified(good, [](ConvolutionRecipe* c) { c->filter_matrix.reset(); }), 1,
       "Convolution layer 4 has no filter matrix."},
      {"uint8 filters in a float layer",
       Modified(good, [](ConvolutionRecipe* c) { c->filter_matrix = Uint8Matrix({1, 1, 1}, 0, 1); }),
       1, "Convolution layer 4: the filter matrix does not hold float values."},
      {"an output buffer above the cap", good, (1 << 24) + 1,
       "Unable to allocate the buffers of convolution layer 4."},
      // 2^31 - 1 inputs, 2^30 windows of one value: every shape agrees and
      // one filter value is stored, but the summed input and the windows
      // would take gigabytes.
      {"windows above the cap", Modified(good, [](ConvolutionRecipe* c) {
         // This case runs with 0 frames, so the outputs take 0 x 2^30 values and the refusal has
         // to come from the work buffers.
         c->n_inputs = INT32_MAX;
         c->n_convolutions = 1 << 30;
         c->filter_dimension = 1;
         c->pooling_dimension = 1;
         c->n_outputs = 1 << 30;
         c->filter_matrix = FloatMatrix({1.0f});
       }), 0, "Unable to allocate the buffers of convolution layer 4."},
  };
  for (const Case& c : cases) {
    auto record = ReadConvolutionRecord(c.recipe);
    // Reading accepts each of these records; turning them down is the layer's task.
    ASSERT_NE(record, nullptr) << c.name;
    // The capture starts after the record is read, so only what building the layer logs is
    // counted, and that must be exactly one error.
    base::AndroidLogCapture log;
    EXPECT_EQ(MakeConvolution(*record, 1, c.frames), nullptr) << c.name;
    ExpectOneErrorEndingWith(log.Take(), c.message, c.name);
  }
  // The uint8 class refuses float filters.
  ConvolutionRecipe float_filters = good;
  // The weight type selects the uint8 class while the matrix still holds floats.
  float_filters.weight_type = qel::TYPE_UINT8;
  auto record = ReadConvolutionRecord(float_filters);
  base::AndroidLogCapture log;
  EXPECT_EQ(MakeConvolution(*record, 1, 1), nullptr);
  ExpectOneErrorEndingWith(log.Take(),
                           "Convolution layer 4: the filter matrix does not hold uint8 values.",
                           "float filters");
}

// 2^31 - 1 inputs and 2^30 windows of 2^30 values with no filters pass
// every shape test of the record alone, and no stored array bounds them;
// in int32 the window buffer's size wraps. It takes no more than one input
// connection to be a network's input layer: Init refuses the network.
TEST(ConvolutionLayerTest, ANetworkWhoseWindowBufferWouldWrapIsRefused) {
  ConvolutionRecipe c = FiveInputs();
  // The window span agrees exactly: 2^30 + 2^30 - 1 = 2^31 - 1. One pooled group x 0 filters gives
  // 0 outputs, and the window buffer would need 2^60 values.
  c.n_inputs = INT32_MAX;
  c.n_convolutions = 1 << 30;
  c.filter_dimension = 1 << 30;
  c.pooling_dimension = 1 << 30;
  c.n_filters = 0;
  c.n_outputs = 0;
  c.biases.clear();
  c.filter_matrix = FloatMatrix({});
  NetworkRecipe net;
  net.n_inputs = 5;
  net.n_outputs = 0;
  net.layers = {ConvolutionLayer(c, 0, 3)};
  // Init needs the registered factories to reach the convolution's own checks; without them the
  // expected message could not appear.
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  auto config = ReadNetwork(net);
  ASSERT_NE(config, nullptr);
  base::AndroidLogCapture log;
  qel::NeuralNetworkInference runner(1, 1, 1);
  EXPECT_FALSE(runner.Init(*config));
  bool named = false;
  // Searches all entries instead of expecting exactly one, so further messages from Init do not
  // matter. The layer is number 0 here, its place in the network, not kLayerId.
  for (const auto& entry : log.Take()) {
    named = named || entry.text.find("Convolution layer 0: n_filters (0) is less than 1.") !=
                         std::string::npos;
  }
  EXPECT_TRUE(named);
}

TEST(ConvolutionLayerTest, FactoriesOfBothBuilds) {
  ConvolutionRecipe recipe = FiveInputs();
  const qel::FloatConvolutionLayerFactory plain_float;
  const qel::Uint8ConvolutionLayerFactory plain_uint8;
  // Wraps the uint8 factory and reports priority 0 in place of the wrapped factory's 10.
  const qel::NeonLayerFactory<qel::ConvolutionLayerConfig> neon_uint8(
      std::make_unique<qel::Uint8ConvolutionLayerFactory>(qel::NeonQuantization()));
  EXPECT_EQ(plain_float.Priority(), 10);
  EXPECT_EQ(plain_uint8.Priority(), 10);
  EXPECT_EQ(neon_uint8.Priority(), 0);
  // Type 2 belongs to neither class, so both factories have to decline it.
  for (int32_t weight_type : {0, 1, 2}) {
    recipe.weight_type = weight_type;
    auto record = ReadConvolutionRecord(recipe);
    EXPECT_EQ(plain_float.Matches(*record), weight_type == 0);
    EXPECT_EQ(plain_uint8.Matches(*record), weight_type == 1);
  }
  recipe.weight_type = qel::TYPE_UINT8;
  // Create checks the matrix storage too, so the float filters used for the matching above have to
  // be replaced first.
  recipe.filter_matrix = Uint8Matrix({255, 255, 255}, 0.0f, 1.0f);
  auto record = ReadConvolutionRecord(recipe);
  auto layer = neon_uint8.Create(*record, 1, {}, 0, 1, kLayerId);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->build(), qel::LayerBuild::kNeon);
  EXPECT_FALSE(layer->HasState());
  EXPECT_EQ(layer->NumStages(), 4);
  // The cast holds because the wrapped factory makes this class. Comparing addresses shows that
  // the very back end given to the inner factory reached the layer.
  EXPECT_EQ(&static_cast<qel::Uint8ConvolutionLayer*>(layer.get())->quantization(),
            &qel::NeonQuantization());
}

TEST(ConvolutionLayerDeathTest, AnUnknownStageEndsTheProcess) {
  auto record = ReadConvolutionRecord(FiveInputs());
  auto layer = MakeConvolution(*record, 1, 1);
  const int32_t active[1] = {1};
  // Stages run from 0 to 3, so 4 is the first index past the end. EXPECT_DEATH runs the call in a
  // child process and matches the text against its error output.
  EXPECT_DEATH(layer->ComputeStage(4, 1, active, 0, 1, 0, nullptr), "Unexpected stage index: 4");
}

}  // namespace
}  // namespace qel_testing
