/*
 * Checks the DNN layer with an auxiliary input, first alone and finally inside a network. A recipe
 * is written out as record bytes and read back into a configuration, from which the factory makes
 * the layer. The tests fill the auxiliary buffer through a pointer, deliver the ordinary input
 * with AddInput and then compute. They cover the buffer's layout, the order of the ReLU, resizing,
 * refused records and access by layer name.
 */
#include "speech/qel/engines/net/impl/dnn_with_aux_input_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/impl/testing/dnn_test_records.h"
#include "speech/qel/engines/net/impl/testing/fake_layer.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/testing/engine_record_writer.h"

namespace qel_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// A layer of 2 inputs (weights 0.5, -0.25, bias 0.125) and 1 output, with an
// auxiliary input of 2 values weighted 1 and 4.
struct AuxRecordRecipe {
  DnnRecordRecipe base;
  uint16_t version = 2;
  // Held apart from the output count in `base`, so that a test can make the two records disagree.
  int32_t n_outputs = 1;
  int32_t n_auxiliary = 2;
  int32_t weight_type = 0;
  bool has_matrix = true;
  int32_t storage_type = 0;
  // Given as n_auxiliary rows of n_outputs values, whatever the layout.
  std::vector<float> values = {1.0f, 4.0f};
  int32_t layout = 0;
};

AuxRecordRecipe AuxRecipe(int32_t layout) {
  AuxRecordRecipe recipe;
  recipe.base.biases = {0.125f};
  recipe.base.weights = {{0, {0.5f, -0.25f}, layout}};
  recipe.layout = layout;
  return recipe;
}

std::unique_ptr<qel::DnnWithAuxInputLayerConfig> ReadAuxRecord(const AuxRecordRecipe& recipe) {
  DnnWithAuxRecipe d;
  d.base_dnn = ToDnnRecipe(recipe.base);
  d.version = recipe.version;
  d.n_outputs = recipe.n_outputs;
  d.n_auxiliary = recipe.n_auxiliary;
  d.weight_type = recipe.weight_type;
  if (recipe.has_matrix) {
    const std::vector<float> stored =
        StoredAs(recipe.values, recipe.n_auxiliary, recipe.n_outputs, recipe.layout);
    // For uint8 storage the float values only decide how many bytes are written; the layer is
    // refused because of the type, so the bytes themselves do not matter.
    d.auxiliary_weight_matrix = recipe.storage_type == qel::TYPE_UINT8
                                    ? Uint8Matrix(Bytes(stored.size(), 3), 0.0f, 1.0f, recipe.layout)
                                    : FloatMatrix(stored, recipe.layout);
  }
  EngineRecordWriter writer;
  WriteDnnWithAux(&writer, d);
  speech_data::BufferInputStream stream(writer.bytes().data(), writer.size());
  auto config = std::make_unique<qel::DnnWithAuxInputLayerConfig>();
  // A read failure is marked as a test failure here and also gives null, which callers can assert
  // on.
  if (!config->Read(&stream)) {
    ADD_FAILURE() << "the record cannot be read";
    return nullptr;
  }
  return config;
}

// Id 1 is the number that the expected messages quote. `config` must outlive the layer, which
// refers to it.
std::unique_ptr<qel::Layer> MakeAux(const qel::DnnWithAuxInputLayerConfig& config, int32_t batch,
                                    int32_t frames) {
  return qel::FloatDnnWithAuxInputLayerFactory().Create(config, batch, {}, 0, frames, 1);
}

std::vector<float> Output(const qel::Layer& layer) {
  const int64_t n = int64_t{layer.frames()} * layer.max_batch_size() * layer.n_outputs();
  return std::vector<float>(layer.GetOutputBuffer(), layer.GetOutputBuffer() + n);
}

TEST(FloatDnnWithAuxInputLayerTest, AddsTheAuxiliaryProductWithTheCallsBatchStride) {
  for (int32_t layout : {0, 1}) {
    auto record = ReadAuxRecord(AuxRecipe(layout));
    ASSERT_NE(record, nullptr);
    auto layer = MakeAux(*record, 3, 2);
    ASSERT_NE(layer, nullptr);
    int32_t size = 0;
    float* aux = layer->GetAuxiliaryInputBuffer(&size);
    ASSERT_NE(aux, nullptr);
    EXPECT_EQ(size, 2);
    // A call with batch count 2 of at most 3: auxiliary frame t starts at
    // t x 2 x 2.
    const float aux_values[8] = {1, 0, 0, 1, 2, 0, 0, 2};
    // In frame 0, entry 0 gets (1, 0) and entry 1 gets (0, 1); frame 1 has the same pairs doubled.
    std::copy(aux_values, aux_values + 8, aux);
    // Unlike the auxiliary input, the connection's input is laid out for the maximum batch of 3,
    // so frame 1 starts at row 3 even though only 2 entries are computed.
    std::vector<float> input(2 * 3 * 2, 0.0f);
    for (int32_t t = 0; t < 2; ++t) {
      for (int32_t b = 0; b < 2; ++b) {
        input[(t * 3 + b) * 2 + 0] = 2.0f;
        input[(t * 3 + b) * 2 + 1] = 1.0f;
      }
    }
    layer->AddInput(input.data(), 0);
    const int32_t active[3] = {1, 1, 1};
    ComputeWithShards(layer.get(), 2, 2, active, 1);
    // 0.875 + aux x (1, 4); entry 2 is beyond the batch count.
    EXPECT_THAT(Output(*layer), ElementsAre(1.875f, 4.875f, 0.0f, 2.875f, 8.875f, 0.0f))
        << layout;
  }
}

TEST(FloatDnnWithAuxInputLayerTest, TheReluComesAfterTheAuxiliaryProduct) {
  AuxRecordRecipe recipe = AuxRecipe(0);
  recipe.base.activation = qel::RECTIFIED_LINEAR;
  auto record = ReadAuxRecord(recipe);
  auto layer = MakeAux(*record, 1, 1);
  int32_t size = 0;
  float* aux = layer->GetAuxiliaryInputBuffer(&size);
  // 0.875 from the input, -1 x 1 + 0 x 4 from the auxiliary input: -0.125,
  // clamped; with (1, 0) and an input of (0, 2): 0.125 - 0.5 + 1 = 0.625.
  aux[0] = -1.0f;
  aux[1] = 0.0f;
  const std::vector<float> input = {2.0f, 1.0f};
  const int32_t active[1] = {1};
  layer->AddInput(input.data(), 0);
  ComputeWithShards(layer.get(), 1, 1, active, 1);
  EXPECT_THAT(Output(*layer), ElementsAre(0.0f));
  // The buffer keeps its contents between computations, so aux[1] is still 0.
  aux[0] = 1.0f;
  const std::vector<float> other = {0.0f, 2.0f};
  layer->AddInput(other.data(), 0);
  ComputeWithShards(layer.get(), 1, 1, active, 1);
  // The sum before the auxiliary product is -0.375. Clamping at that point would give 0 + 1 = 1
  // instead of 0.625.
  EXPECT_THAT(Output(*layer), ElementsAre(0.625f));
}

TEST(FloatDnnWithAuxInputLayerTest, ResizeGrowsTheAuxiliaryInput) {
  auto record = ReadAuxRecord(AuxRecipe(0));
  auto layer = MakeAux(*record, 1, 1);
  // The layer was made for one frame, so three frames force the auxiliary buffer to grow; its
  // pointer is fetched only afterwards.
  ASSERT_TRUE(layer->Resize(3, false));
  int32_t size = 0;
  float* aux = layer->GetAuxiliaryInputBuffer(&size);
  // 3 frames x 1 entry x 2 values.
  for (int32_t i = 0; i < 6; ++i) aux[i] = 1.0f;
  const std::vector<float> input = {2, 1, 2, 1, 2, 1};
  const int32_t active[1] = {1};
  layer->AddInput(input.data(), 0);
  ComputeWithShards(layer.get(), 3, 1, active, 1);
  // 0.875 + 1 x 1 + 1 x 4 in all three frames.
  EXPECT_THAT(Output(*layer), ElementsAre(5.875f, 5.875f, 5.875f));
}

TEST(FloatDnnWithAuxInputLayerTest, RecordsTheLayerCannotRunGiveNoLayer) {
  struct Case {
    const char* name;
    AuxRecordRecipe recipe;
    const char* message;
  };
  AuxRecordRecipe base_v1 = AuxRecipe(0);
  base_v1.base.version = 1;
  AuxRecordRecipe aux_v1 = AuxRecipe(0);
  aux_v1.version = 1;
  AuxRecordRecipe types = AuxRecipe(0);
  // The base record keeps its own weight type, so the mismatch is found before either record is
  // checked further.
  types.weight_type = 1;
  // The auxiliary matrix is bound with the auxiliary record's n_outputs, and
  // read with the base record's.
  AuxRecordRecipe narrow = AuxRecipe(0);
  // An auxiliary matrix for 0 outputs holds no values, while the base record would have the layer
  // read one column.
  narrow.n_outputs = 0;
  narrow.values.clear();
  AuxRecordRecipe missing = AuxRecipe(0);
  missing.has_matrix = false;
  AuxRecordRecipe bytes = AuxRecipe(0);
  bytes.storage_type = 1;
  // Without outputs no stored array bounds the auxiliary width.
  AuxRecordRecipe huge = AuxRecipe(0);
  // The biases and weights are emptied to match 0 outputs. The record then passes the checks, and
  // only the request for 2^30 floats for one frame and one entry fails.
  huge.base.n_outputs = 0;
  huge.base.biases.clear();
  huge.base.weights[0].values.clear();
  huge.n_outputs = 0;
  huge.n_auxiliary = 1 << 30;
  huge.values.clear();
  const Case cases[] = {
      {"base version 1", base_v1, "config_.version > 1"},
      {"auxiliary version 1", aux_v1, "config_.version > 1"},
      {"weight types differ", types, "config.weight_type == config.base_dnn.weight_type"},
      {"auxiliary outputs narrower", narrow,
       "DNN layer 1 has 0 auxiliary outputs, but 1 outputs."},
      {"no auxiliary matrix", missing, "DNN layer 1 has no float auxiliary weight matrix."},
      {"uint8 auxiliary matrix", bytes, "DNN layer 1 has no float auxiliary weight matrix."},
      {"an auxiliary buffer above the cap", huge,
       "Unable to allocate the buffers of DNN layer 1."},
  };
  for (const Case& c : cases) {
    auto record = ReadAuxRecord(c.recipe);
    ASSERT_NE(record, nullptr) << c.name;
    base::AndroidLogCapture log;
    EXPECT_EQ(MakeAux(*record, 1, 1), nullptr) << c.name;
    const auto entries = log.Take();
    // Exactly one entry: the checks after the first failing one must not log as well.
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_THAT(entries[0].text, EndsWith(std::string(" ") + c.message + "\n")) << c.name;
  }
}

TEST(FloatDnnWithAuxInputLayerTest, TheFactoryMatchesOnTheAuxiliaryRecordsWeightType) {
  for (int32_t weight_type : {0, 1, 2}) {
    AuxRecordRecipe recipe = AuxRecipe(0);
    recipe.weight_type = weight_type;
    auto record = ReadAuxRecord(recipe);
    EXPECT_EQ(qel::FloatDnnWithAuxInputLayerFactory().Matches(*record), weight_type == 0);
    // The base record's weight type does not count.
    record->base_dnn.weight_type = 1 - (weight_type == 0 ? 0 : 1);
    // The base type was set to 1 when the auxiliary type is 0, and to 0 otherwise, so a factory
    // that looked at the base record would give the opposite answer.
    EXPECT_EQ(qel::FloatDnnWithAuxInputLayerFactory().Matches(*record), weight_type == 0);
  }
  EXPECT_EQ(qel::FloatDnnWithAuxInputLayerFactory().Priority(), 10);
}

TEST(FloatDnnWithAuxInputLayerTest, ANamedLayerHandsOutItsAuxiliaryInput) {
  // An auxiliary layer named "aux" behind a plain one: the caller writes the
  // auxiliary input through the runner, which adds it into the output.
  DnnWithAuxRecipe aux;
  aux.base_dnn = FloatDnn(1, 1, {2.0f}, {0.0f}, 1);
  aux.n_outputs = 1;
  aux.n_auxiliary = 3;
  // Weights of 1, 10 and 100 put each auxiliary value in its own decimal place: inputs 1, 2 and 3
  // add 321, so a swapped or dropped value can be read off the result.
  aux.auxiliary_weight_matrix = FloatMatrix({1.0f, 10.0f, 100.0f});
  NetworkRecipe recipe;
  recipe.n_inputs = 2;
  recipe.n_outputs = 1;
  // The plain layer gives 0.875 for the input (2, 1), and the second layer doubles it.
  recipe.layers = {DnnLayer(FloatDnn(2, 1, {0.5f, -0.25f}, {0.125f}, 0), 0, 1, {{1, 1}}),
                 DnnWithAuxLayer(aux, 1, 2)};
  recipe.layers[1].name = "aux";
  auto config = ReadNetwork(recipe);
  ASSERT_NE(config, nullptr);
  qel::NeuralNetworkInference net(1, 1, 1);
  ASSERT_TRUE(net.Init(*config));
  int32_t size = 0;
  // The buffer is looked up by the layer's name after Init, which has built the layers. The size
  // is the width of one entry.
  float* buffer = net.GetNamedInputBuffer("aux", &size);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 3);
  buffer[0] = 1.0f;
  buffer[1] = 2.0f;
  buffer[2] = 3.0f;
  float* input = net.GetInputBuffer(0);
  input[0] = 2.0f;
  input[1] = 1.0f;
  ASSERT_TRUE(net.Compute(0));
  // 2 x 0.875 + 1 + 20 + 300.
  EXPECT_EQ(net.GetOutput(0)[0], 322.75f);
}

}  // namespace
}  // namespace qel_testing
