// Networks built from configurations: Init's checks, the named layers, and
// real DNN layers computed by the runner.
#include "speech/qel/engines/net/impl/neural_network_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/impl/dnn_layer.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"

namespace qel_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;

// The chain's outputs for one frame of one entry, computed in plain loops.
std::vector<float> ChainReference(const NetworkRecipe& network, const std::vector<int32_t>& widths,
                                  std::vector<float> x) {
  for (size_t i = 0; i + 1 < widths.size(); ++i) {
    const int32_t in = widths[i];
    const int32_t out = widths[i + 1];
    std::vector<float> y(static_cast<size_t>(out));
    for (int32_t j = 0; j < out; ++j) {
      float sum = 0.0f;
      for (int32_t k = 0; k < in; ++k) {
        const float w = 0.25f * static_cast<float>(static_cast<int>((k * out + j) * 5 + i) % 9 - 4);
        sum += x[k] * w;
      }
      y[j] = 0.5f * static_cast<float>(j - static_cast<int32_t>(i)) + sum;
    }
    x = y;
  }
  return x;
}

// Whole numbers from -3 to 3, shifted by the seed: Inputs(3, 1) is {-2, 1, -3}. Seeds that differ
// by a multiple of 7 give the same values.
std::vector<float> Inputs(int32_t n, int32_t seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 3 + seed) % 7 - 3);
  return v;
}

TEST(NetworkInitTest, TheOneLayerFixtureGivesPointEightSevenFive) {
  auto config = ReadNetwork(Bytes(kOneLayerDnnModel, kOneLayerDnnModel + kOneLayerDnnModelSize));
  ASSERT_NE(config, nullptr);
  qel::NeuralNetworkInference net(1, 1, 1);
  ASSERT_TRUE(net.Init(*config));
  EXPECT_EQ(net.n_inputs(), 2);
  EXPECT_EQ(net.n_outputs(), 1);
  EXPECT_FALSE(net.HasState());
  // Asking for the buffer also marks entry 0 active. Without this call Compute would return true
  // without running the layer.
  float* input = net.GetInputBuffer(0);
  input[0] = 2.0f;
  input[1] = 1.0f;
  ASSERT_TRUE(net.Compute(0));
  EXPECT_EQ(net.GetOutput(0)[0], 0.875f);
}

TEST(NetworkInitTest, AChainOfThreeDenseLayersComputesInOrder) {
  const std::vector<int32_t> widths = {3, 4, 5, 2};
  const NetworkRecipe recipe = DnnChain(widths);
  auto config = ReadNetwork(recipe);
  qel::NeuralNetworkInference net(1, 1, 1);
  ASSERT_TRUE(net.Init(*config));
  const std::vector<float> x = Inputs(3, 1);
  std::copy(x.begin(), x.end(), net.GetInputBuffer(0));
  ASSERT_TRUE(net.Compute(0));
  const float* output = net.GetOutput(0);
  EXPECT_THAT(std::vector<float>(output, output + 2),
              ElementsAreArray(ChainReference(recipe, widths, x)));
}

TEST(NetworkInitTest, BatchEntriesAndFramesAreGatheredAndComputedApart) {
  // Two entries of three frames, the last layer computed last to first: each
  // entry's frame equals the one-entry, one-frame result for its input.
  const std::vector<int32_t> widths = {3, 4, 2};
  NetworkRecipe recipe = DnnChain(widths);
  recipe.layers.back().layer_mode |= 8;
  auto config = ReadNetwork(recipe);
  qel::NeuralNetworkInference net(2, 1, 3);
  ASSERT_TRUE(net.Init(*config));
  for (int32_t b = 0; b < 2; ++b) {
    float* input = net.GetInputBuffer(b);
    for (int32_t t = 0; t < 3; ++t) {
      const std::vector<float> x = Inputs(3, 10 * b + t);
      std::copy(x.begin(), x.end(), input + t * 3);
    }
  }
  ASSERT_TRUE(net.Compute(0));
  for (int32_t b = 0; b < 2; ++b) {
    const float* output = net.GetOutput(b);
    for (int32_t t = 0; t < 3; ++t) {
      EXPECT_THAT(std::vector<float>(output + 2 * t, output + 2 * t + 2),
                  ElementsAreArray(ChainReference(recipe, widths, Inputs(3, 10 * b + t))))
          << b << " " << t;
    }
  }
}

TEST(NetworkInitTest, NamedLayersAreFoundWithoutTheirNul) {
  NetworkRecipe recipe = DnnChain({2, 2, 2});
  recipe.layers[0].name = "abc";
  recipe.layers[1].name = "abc";
  auto config = ReadNetwork(recipe);
  ASSERT_EQ(config->layers[0]->name_length, 4);
  qel::NeuralNetworkInference net(1, 1, 1);
  ASSERT_TRUE(net.Init(*config));
  // The later layer of the same name replaces the earlier one.
  qel::LayerConnectionData* found = net.FindNamedLayer("abc");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(static_cast<qel::Layer*>(found)->GetId(), 1);
  EXPECT_EQ(net.FindNamedLayer(std::string("abc", 4)), nullptr);
  EXPECT_EQ(net.FindNamedLayer("ab"), nullptr);
  // A plain DNN layer has no auxiliary input.
  int32_t size = -7;
  EXPECT_EQ(net.GetNamedInputBuffer("abc", &size), nullptr);
  EXPECT_EQ(net.GetNamedInputBuffer("none", &size), nullptr);
  EXPECT_EQ(size, -7);
}

// A case of the table below: a network written from `recipe`, then changed in
// memory by `change` before Init.
struct InitRefusal {
  const char* name;
  NetworkRecipe recipe;
  void (*change)(qel::NeuralNetworkConfig*);
  // Expected end of the first logged line, after a space and before the newline.
  const char* message;
};

NetworkRecipe WithVersion(NetworkRecipe recipe, uint16_t version) {
  recipe.version = version;
  return recipe;
}

NetworkRecipe WithLayerIds(NetworkRecipe recipe, int16_t first, int16_t second) {
  recipe.layers[0].id = first;
  recipe.layers[1].id = second;
  return recipe;
}

// A network of two inputs and one output made of `layer` alone.
NetworkRecipe OfOneLayer(LayerRecipe layer) {
  NetworkRecipe recipe;
  recipe.n_inputs = 2;
  recipe.n_outputs = 1;
  recipe.layers = {std::move(layer)};
  return recipe;
}

NetworkRecipe WithWeightType(int32_t weight_type) {
  DnnRecipe dnn = FloatDnn(2, 1, {0.5f, -0.25f}, {0.125f});
  dnn.weight_type = weight_type;
  return OfOneLayer(DnnLayer(dnn, 3, 3));
}

// One auxiliary layer whose own record says `weight_type` over a base record
// of the other type, its matrices stored as the base record says: the
// registry picks the factory of the auxiliary record's type, whose storage
// checks would refuse the base record's matrices.
NetworkRecipe AuxiliaryOverBaseOfOtherType(int32_t weight_type) {
  DnnWithAuxRecipe aux;
  aux.base_dnn = FloatDnn(2, 1, {0.5f, -0.25f}, {0.125f});
  aux.base_dnn.weight_type = 1 - weight_type;
  if (aux.base_dnn.weight_type == qel::TYPE_UINT8) {
    aux.base_dnn.weight_matrices = {Uint8Matrix({3, 9}, 0.0f, 1.0f)};
    aux.auxiliary_weight_matrix = Uint8Matrix({1, 2}, 0.0f, 1.0f);
  } else {
    aux.auxiliary_weight_matrix = FloatMatrix({1.0f, 2.0f});
  }
  aux.n_outputs = 1;
  aux.n_auxiliary = 2;
  aux.weight_type = weight_type;
  return OfOneLayer(DnnWithAuxLayer(aux, 0, 3));
}

NetworkRecipe WithWidths(NetworkRecipe recipe, uint16_t n_inputs, uint16_t n_outputs) {
  recipe.n_inputs = n_inputs;
  recipe.n_outputs = n_outputs;
  return recipe;
}

TEST(NetworkInitTest, ConfigurationsThatCannotRunAreRefused) {
  const InitRefusal cases[] = {
      {"version 1", WithVersion(DnnChain({2, 1}), 1), nullptr,
       "Invalid version. The model's version is: 1, whereas the binary expects version: 2"},
      {"version 3", WithVersion(DnnChain({2, 1}), 3), nullptr,
       "Invalid version. The model's version is: 3, whereas the binary expects version: 2"},
      {"an unknown layer kind", DnnChain({2, 1}),
       [](qel::NeuralNetworkConfig* c) { c->layers[0]->config_type = 7; },
       "Invalid layer configuration type: 7"},
      {"weight type 2", WithWeightType(2), nullptr,
       "Unable to find compatible factory for layer with id: 3"},
      {"a layer refused by its class", WithWeightType(0),
       [](qel::NeuralNetworkConfig* c) { c->layers[0]->mutable_dnn()->version = 1; },
       "config_.version > 1"},
      {"a uint8 auxiliary record over a float base record", AuxiliaryOverBaseOfOtherType(1),
       nullptr, "config.weight_type == config.base_dnn.weight_type"},
      {"a float auxiliary record over a uint8 base record", AuxiliaryOverBaseOfOtherType(0),
       nullptr, "config.weight_type == config.base_dnn.weight_type"},
      {"two layers of one id", WithLayerIds(DnnChain({2, 2, 1}), 0, 0), nullptr,
       "Conflicting layer id exists."},
      {"no layer", WithWidths(NetworkRecipe(), 0, 0), nullptr, "Check failed: !layers_.empty() "},
      {"a network input wider than its input layer", WithWidths(DnnChain({2, 1}), 3, 1),
       nullptr, "Input layer 0 takes 2 inputs, but the network gives 3."},
      {"a network output wider than its output layer", WithWidths(DnnChain({2, 1}), 2, 2),
       nullptr, "Output layer 0 gives 1 outputs, but the network has 2."},
      {"a connection to a missing layer", WithLayerIds(DnnChain({2, 2, 1}), 0, 5), nullptr,
       "Connection 1 of layer 0 leads to layer 1, which does not exist."},
  };
  for (const InitRefusal& c : cases) {
    auto config = ReadNetwork(c.recipe);
    ASSERT_NE(config, nullptr) << c.name;
    if (c.change != nullptr) c.change(config.get());
    base::AndroidLogCapture log;
    qel::NeuralNetworkInference net(1, 1, 1);
    EXPECT_FALSE(net.Init(*config)) << c.name;
    const auto entries = log.Take();
    ASSERT_FALSE(entries.empty()) << c.name;
    EXPECT_EQ(entries[0].priority, 6) << c.name;
    EXPECT_THAT(entries[0].text, EndsWith(std::string(" ") + c.message + "\n")) << c.name;
  }
}

// Layers 0 and 1 are named "first" and "second", so that the test can look
// at them; layer 1 is 4096 wide, so that 5000 frames of it exceed the
// buffer cap.
struct RefusedResizeCase {
  const char* name;
  NetworkRecipe recipe;
};

NetworkRecipe NamedWideChain() {
  NetworkRecipe recipe = DnnChain({1, 4096, 1});
  recipe.layers[0].name = "first";
  recipe.layers[1].name = "second";
  return recipe;
}

// An auxiliary layer of two auxiliary inputs, then the wide layer: the
// auxiliary layer could take 5000 frames, the wide one cannot.
NetworkRecipe NamedAuxiliaryThenWide() {
  DnnWithAuxRecipe aux;
  aux.base_dnn = FloatDnn(1, 1, {2.0f}, {0.5f}, 0);
  aux.n_outputs = 1;
  aux.n_auxiliary = 2;
  aux.auxiliary_weight_matrix = FloatMatrix({1.0f, 10.0f});
  std::vector<float> weights(4096), biases(4096);
  for (int32_t j = 0; j < 4096; ++j) {
    weights[j] = 0.25f * static_cast<float>(j % 9 - 4);
    biases[j] = 0.5f * static_cast<float>(j % 5);
  }
  NetworkRecipe recipe;
  recipe.n_inputs = 1;
  recipe.n_outputs = 4096;
  recipe.layers = {DnnWithAuxLayer(aux, 0, 1, {{1, 1}}),
                   DnnLayer(FloatDnn(1, 4096, weights, biases, 1), 1, 2)};
  recipe.layers[0].name = "first";
  recipe.layers[1].name = "second";
  return recipe;
}

// Writes input 3 into every frame and, when the first layer has one, the
// auxiliary values {1, 2} into every frame; computes; the outputs of every
// frame.
std::vector<float> ComputeFrames(qel::NeuralNetworkInference* net, int32_t frames) {
  float* input = net->GetInputBuffer(0);
  std::fill(input, input + frames, 3.0f);
  int32_t width = 0;
  if (float* aux = net->GetNamedInputBuffer("first", &width)) {
    for (int32_t t = 0; t < frames; ++t) {
      aux[2 * t] = 1.0f;
      aux[2 * t + 1] = 2.0f;
    }
  }
  EXPECT_TRUE(net->Compute(0));
  const float* output = net->GetOutput(0);
  return std::vector<float>(output, output + int64_t{frames} * net->n_outputs());
}

TEST(NetworkResizeTest, ARefusedResizeLeavesTheRunnerAndEveryLayerAsTheyWere) {
  const RefusedResizeCase cases[] = {
      {"the first layer refuses", NamedWideChain()},
      {"a layer after an auxiliary one refuses", NamedAuxiliaryThenWide()},
  };
  for (const RefusedResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ReadNetwork(c.recipe);
    ASSERT_NE(config, nullptr);
    qel::NeuralNetworkInference net(1, 1, 1);
    ASSERT_TRUE(net.Init(*config));
    const std::vector<float> before = ComputeFrames(&net, 1);
    const float* output = net.GetOutput(0);
    int32_t width = 0;
    float* aux = net.GetNamedInputBuffer("first", &width);

    EXPECT_FALSE(net.Resize(5000, false));
    EXPECT_EQ(net.frames(), 1);
    for (const char* name : {"first", "second"}) {
      const auto* layer = static_cast<const qel::Layer*>(net.FindNamedLayer(name));
      ASSERT_NE(layer, nullptr);
      EXPECT_EQ(layer->frames(), 1) << name;
      EXPECT_EQ(layer->buffer_frames(), 1) << name;
    }
    EXPECT_EQ(net.GetOutput(0), output);
    EXPECT_EQ(net.GetNamedInputBuffer("first", &width), aux);
    if (aux != nullptr) {
      EXPECT_EQ(aux[0], 1.0f);
      EXPECT_EQ(aux[1], 2.0f);
    }
    EXPECT_EQ(ComputeFrames(&net, 1), before);

    // The runner still resizes and computes every frame alike.
    ASSERT_TRUE(net.Resize(3, false));
    const std::vector<float> three = ComputeFrames(&net, 3);
    for (int32_t t = 0; t < 3; ++t) {
      EXPECT_EQ(std::vector<float>(three.begin() + t * before.size(),
                                   three.begin() + (t + 1) * before.size()),
                before)
          << t;
    }
  }
}

TEST(LayerRegistryTest, TheLibrarysDnnRegistryHoldsThePlainFloatFactoryFirst) {
  const auto& factories = qel::LayerFactoriesOf<qel::DnnLayerConfig>().factories();
  ASSERT_FALSE(factories.empty());
  // One record is used for both questions with only weight_type changed, so the differing answers
  // depend on that field alone.
  qel::DnnLayerConfig record;
  record.weight_type = 0;
  EXPECT_TRUE(factories[0]->Matches(record));
  EXPECT_EQ(factories[0]->Priority(), 10);
  record.weight_type = 1;
  EXPECT_FALSE(factories[0]->Matches(record));
}

}  // namespace
}  // namespace qel_testing
