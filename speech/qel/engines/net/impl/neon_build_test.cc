// The two builds of the layers against each other on generated networks of
// every layer kind and weight type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "speech/qel/engines/net/impl/testing/generated_networks.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/neon_layer_factories.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/convolution_layer_config.h"
#include "speech/qel/engines/net/recurrent_layer_config.h"
#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"
#include "speech/qel/utils/kernel_forms_test_util.h"
#include "speech/qel/utils/quantized_matmul.h"

namespace qel_testing {
namespace {

using qel::LayerBuild;
using qel::LayerConnectionData;

const char* BuildName(LayerBuild build) {
  return build == LayerBuild::kNeon ? "NEON build" : "plain build";
}

// The registry's choice, with every layer it creates remembered.
class RecordingNetwork : public qel::NeuralNetworkInference {
 public:
  RecordingNetwork(int32_t max_batch_size, int32_t frames)
      : NeuralNetworkInference(max_batch_size, 1, frames) {}

// Each expansion overrides one CreateLayer overload: the base class still chooses and builds the
// layer, and the override only notes the pointer. A null result is passed on unrecorded, so the
// size of `layers` counts the layers that were really made.
#define QEL_RECORD_LAYER(Config)                                                             \
  LayerConnectionData* CreateLayer(const Config& config, int32_t id, int32_t layer_mode,      \
                                   qel::ConnectionList connections) override {                \
    LayerConnectionData* layer =                                                              \
        NeuralNetworkInference::CreateLayer(config, id, layer_mode, std::move(connections)); \
    if (layer != nullptr) layers.push_back(static_cast<qel::Layer*>(layer));                  \
    return layer;                                                                             \
  }
  // The config types are separate overloads, and declaring one CreateLayer here hides the base's
  // others by name, so each kind gets its own override. A kind left out would go unrecorded and
  // fail the size check in TheRegistryBuildsEveryLayerFromOneBuild.
  QEL_RECORD_LAYER(qel::LstmLayerConfig)
  QEL_RECORD_LAYER(qel::ConvolutionLayerConfig)
  QEL_RECORD_LAYER(qel::DnnLayerConfig)
  QEL_RECORD_LAYER(qel::RecurrentLayerConfig)
  QEL_RECORD_LAYER(qel::DnnWithAuxInputLayerConfig)
#undef QEL_RECORD_LAYER

  std::vector<const qel::Layer*> layers;
};

// Every layer built by the factories of one build, whatever the NEON query
// answers (so that both builds run under the same kernel forms).
class OneBuildNetwork : public qel::NeuralNetworkInference {
 public:
  OneBuildNetwork(LayerBuild build, int32_t max_batch_size, int32_t frames)
      : NeuralNetworkInference(max_batch_size, 1, frames), build_(build) {}

// Unlike the recording macro, this one never calls the base's CreateLayer, so the registry's own
// choice by priority plays no part.
#define QEL_ONE_BUILD_LAYER(Config)                                                      \
  LayerConnectionData* CreateLayer(const Config& config, int32_t id, int32_t layer_mode, \
                                   qel::ConnectionList connections) override {           \
    return Build(config, id, layer_mode, std::move(connections));                        \
  }
  QEL_ONE_BUILD_LAYER(qel::LstmLayerConfig)
  QEL_ONE_BUILD_LAYER(qel::ConvolutionLayerConfig)
  QEL_ONE_BUILD_LAYER(qel::DnnLayerConfig)
  QEL_ONE_BUILD_LAYER(qel::RecurrentLayerConfig)
  QEL_ONE_BUILD_LAYER(qel::DnnWithAuxInputLayerConfig)
#undef QEL_ONE_BUILD_LAYER

 private:
  // The build's factory for `config`: a plain one (priority 10) that
  // matches, or a NEON one (priority 0) whose plain twin matches.
  template <class Config>
  const qel::LayerFactory<Config>* FactoryFor(const Config& config) const {
    // The priority tells the builds apart, 10 for plain and 0 for NEON, and the match then picks
    // the float or the uint8 factory within the build.
    for (const auto& factory : qel::LayerFactoriesOf<Config>().factories()) {
      if (build_ == LayerBuild::kPlain && factory->Priority() == 10 && factory->Matches(config)) {
        return factory.get();
      }
      // The twin is asked directly because NeonLayerFactory::Matches also requires HasNeon(),
      // which would leave the NEON build without a factory under another kernel form. The downcast
      // relies on priority 0 being used by NeonLayerFactory alone.
      if (build_ == LayerBuild::kNeon && factory->Priority() == 0 &&
          static_cast<const qel::NeonLayerFactory<Config>&>(*factory).twin().Matches(config)) {
        return factory.get();
      }
    }
    return nullptr;
  }

  template <class Config>
  LayerConnectionData* Build(const Config& config, int32_t id, int32_t layer_mode,
                             qel::ConnectionList connections) {
    const qel::LayerFactory<Config>* factory = FactoryFor(config);
    // The null returned here makes CreateLayerOfKind report failure, so Init fails too and the
    // test stops before computing with a layer missing.
    if (factory == nullptr) {
      ADD_FAILURE() << BuildName(build_) << " has no factory for layer " << id;
      return nullptr;
    }
    std::unique_ptr<qel::Layer> layer =
        factory->Create(config, MaxBatchSize(), std::move(connections), layer_mode, frames(), id);
    if (layer == nullptr) return nullptr;
    // NeonLayerFactory::Create sets the kNeon mark on what its twin builds, so a wrong mark here
    // means the layer came from the other build's factory.
    EXPECT_EQ(layer->build(), build_) << "layer " << id;
    // Ownership moves to the network, which hands back the pointer that later layers and name
    // lookups use.
    return FileLayer(std::move(layer));
  }

  const LayerBuild build_;
};

// Writes the network's inputs, computes once, and gives back the outputs
// of the active entries.
std::vector<float> ComputeOnce(qel::NeuralNetworkInference* runner, const GeneratedNetwork& net) {
  // Inputs are stored by position among the active entries, not by entry number: with active
  // entries {0, 2}, inputs[1] is written to entry 2 and entry 1 gets nothing.
  runner->ClearBatches();
  for (size_t e = 0; e < net.active_entries.size(); ++e) {
    float* input = runner->GetInputBuffer(net.active_entries[e]);
    std::memcpy(input, net.inputs[e].data(), net.inputs[e].size() * sizeof(float));
  }
  // Counts only the layers with an auxiliary input, since auxiliary_inputs has no slot for the
  // others. For the kinds DNN, auxiliary, LSTM, auxiliary, the two auxiliary layers take slots 0
  // and 1.
  size_t aux = 0;
  for (const GeneratedLayer& layer : net.layers) {
    if (layer.kind != LayerKind::kDnnWithAuxInput) continue;
    int32_t width = 0;
    float* buffer = runner->GetNamedInputBuffer(layer.name.c_str(), &width);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the early return below keeps memcpy away from a null buffer.
    EXPECT_NE(buffer, nullptr) << layer.name;
    EXPECT_EQ(width, layer.n_auxiliary);
    if (buffer == nullptr) return {};
    const std::vector<float>& values = net.auxiliary_inputs[aux++];
    std::memcpy(buffer, values.data(), values.size() * sizeof(float));
  }
  EXPECT_TRUE(runner->Compute(0));
  std::vector<float> out;
  const int32_t width = runner->n_outputs();
  for (int32_t entry : net.active_entries) {
    const float* o = runner->GetOutput(entry);
    // Takes all frames of the entry as one run, so 2 active entries of 3 frames with 4 outputs
    // give 24 values. Inactive entries are left out, as their outputs are not compared.
    out.insert(out.end(), o, o + size_t(net.frames) * width);
  }
  return out;
}

// Comparing bit patterns is stricter than comparing floats: 0.0f and -0.0f are equal as floats but
// give 0x00000000 and 0x80000000 here. It also lets two identical NaNs count as equal.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

// Shared by the comparison test and the coverage test, so the kinds found by the latter are those
// of the very networks compared by the former.
constexpr uint32_t kNetworks = 50;

// A handed-off product differs from the engine's own in the last bits (a
// few parts in 10^7 of the outputs' scale on these networks); the bound
// leaves room for a later layer quantizing such a value one step the other
// way.
void ExpectClose(const std::vector<float>& neon, const std::vector<float>& plain) {
  // The scale never drops below 1, which keeps the bound at 0.002 when all outputs are small; a
  // largest magnitude of 8 widens it to 0.016. The caller must have checked that both vectors have
  // the same size, as only `plain` bounds the loop.
  float scale = 1.0f;
  for (float v : plain) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_NEAR(neon[i], plain[i], 2e-3f * scale) << "output " << i;
  }
}

// Runs each network through both builds under each available kernel form, so a difference can come
// only from the build. Outputs must agree bit for bit unless the network has products that may be
// handed off.
TEST(NeonBuildTest, GeneratedNetworksGiveThePlainBuildsOutputsExceptAtHandOffs) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  int32_t with_hand_offs = 0;
  int64_t total_hand_offs = 0;
  for (uint32_t seed = 0; seed < kNetworks; ++seed) {
    const GeneratedNetwork net = GenerateNetwork(seed);
    SCOPED_TRACE(net.Describe());
    auto config = ReadNetwork(net.recipe);
    ASSERT_NE(config, nullptr);
    for (KernelForm form : AvailableForms()) {
      SCOPED_TRACE(FormName(form));
      // Must come before the two networks are created and stay in scope until both have computed,
      // so that initialisation and computation see the same form.
      ScopedKernelForm scoped(form);
      OneBuildNetwork plain(LayerBuild::kPlain, net.max_batch_size, net.frames);
      OneBuildNetwork neon(LayerBuild::kNeon, net.max_batch_size, net.frames);
      ASSERT_TRUE(plain.Init(*config));
      ASSERT_TRUE(neon.Init(*config));
      // The counter is read as a difference. The plain run must leave it unchanged, which lets the
      // same starting value serve for the NEON run that follows.
      const int64_t before = qel::neon::QuantizedMatMulHandOffsForTest();
      const std::vector<float> plain_out = ComputeOnce(&plain, net);
      ASSERT_EQ(qel::neon::QuantizedMatMulHandOffsForTest(), before);
      const std::vector<float> neon_out = ComputeOnce(&neon, net);
      // An input that is all zeros in a frame is not multiplied at all.
      const int64_t hand_offs = qel::neon::QuantizedMatMulHandOffsForTest() - before;
      EXPECT_LE(hand_offs, net.HandOffProducts());
      total_hand_offs += hand_offs;
      ASSERT_EQ(neon_out.size(), plain_out.size());
      // The choice rests on what the network could hand off, not on what this run did, so the
      // looser comparison also applies when a zero input kept the count at 0.
      if (net.HandOffProducts() == 0) {
        for (size_t i = 0; i < plain_out.size(); ++i) {
          ASSERT_EQ(Bits(neon_out[i]), Bits(plain_out[i]))
              << "output " << i << ": " << neon_out[i] << " vs " << plain_out[i];
        }
      } else {
        ExpectClose(neon_out, plain_out);
      }
    }
    // Counted once per network, whereas total_hand_offs adds up the runs under every form.
    if (net.HandOffProducts() > 0) ++with_hand_offs;
  }
  // The generator must reach the hand-off's shape now and then, and the
  // NEON build must then hand products off.
  EXPECT_GT(with_hand_offs, 0);
  EXPECT_GT(total_hand_offs, 0);
}

// Guards the comparison tests against passing emptily: if the generator stopped producing a kind
// in one weight type, they would still succeed without having tried it. Nothing is computed here;
// only the generated descriptions are read.
TEST(NeonBuildTest, TheGeneratedNetworksHoldEveryKindInBothWeightTypes) {
  std::set<std::pair<int, bool>> seen;
  for (uint32_t seed = 0; seed < kNetworks; ++seed) {
    for (const GeneratedLayer& layer : GenerateNetwork(seed).layers) {
      seen.insert({static_cast<int>(layer.kind), layer.uint8});
    }
  }
  for (LayerKind kind : kAllLayerKinds) {
    for (bool uint8 : {false, true}) {
      EXPECT_EQ(seen.count({static_cast<int>(kind), uint8}), 1u)
          << static_cast<int>(kind) << " " << uint8;
    }
  }
}

TEST(NeonBuildTest, TheRegistryBuildsEveryLayerFromOneBuild) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  // Takes every fifth seed, 0 to 45, so ten networks are run.
  for (uint32_t seed = 0; seed < kNetworks; seed += 5) {
    const GeneratedNetwork net = GenerateNetwork(seed);
    SCOPED_TRACE(net.Describe());
    auto config = ReadNetwork(net.recipe);
    ASSERT_NE(config, nullptr);
    for (KernelForm form : AvailableForms()) {
      SCOPED_TRACE(FormName(form));
      ScopedKernelForm scoped(form);
      // NEON factories match only when HasNeon() holds, and their priority 0 then beats the plain
      // 10; under the other forms only the plain ones are left.
      const LayerBuild expected = form == kNeonForm ? LayerBuild::kNeon : LayerBuild::kPlain;
      RecordingNetwork chosen(net.max_batch_size, net.frames);
      OneBuildNetwork forced(expected, net.max_batch_size, net.frames);
      ASSERT_TRUE(chosen.Init(*config));
      ASSERT_TRUE(forced.Init(*config));
      // Without this check, a layer missing from the record would escape the loop below.
      ASSERT_EQ(chosen.layers.size(), net.layers.size());
      for (const qel::Layer* layer : chosen.layers) {
        EXPECT_EQ(layer->build(), expected) << "layer " << layer->GetId();
      }
      const std::vector<float> chosen_out = ComputeOnce(&chosen, net);
      const std::vector<float> forced_out = ComputeOnce(&forced, net);
      ASSERT_EQ(chosen_out.size(), forced_out.size());
      for (size_t i = 0; i < chosen_out.size(); ++i) {
        // Exact equality is right even for networks with hand-offs, because both runners use the
        // same build.
        EXPECT_EQ(Bits(chosen_out[i]), Bits(forced_out[i])) << "output " << i;
      }
    }
  }
}

TEST(NeonBuildTest, EachKindAndWeightTypeHasAPlainAndANeonFactory) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  // A generic lambda, since the registry of each config type is a type of its own. The priorities
  // are listed in registration order, not sorted.
  const auto priorities = [](const auto& registry) {
    std::vector<int32_t> p;
    for (const auto& factory : registry.factories()) p.push_back(factory->Priority());
    return p;
  };
  // Plain float, plain uint8, then their NEON twins: never two equal
  // priorities for one weight type.
  const std::vector<int32_t> expected = {10, 10, 0, 0};
  // The order shows that the plain factories were registered first. A kind that lacks a twin, or
  // has one registered twice, changes the length of its list and fails here.
  EXPECT_EQ(priorities(qel::LayerFactoriesOf<qel::DnnLayerConfig>()), expected);
  EXPECT_EQ(priorities(qel::LayerFactoriesOf<qel::DnnWithAuxInputLayerConfig>()), expected);
  EXPECT_EQ(priorities(qel::LayerFactoriesOf<qel::LstmLayerConfig>()), expected);
  EXPECT_EQ(priorities(qel::LayerFactoriesOf<qel::RecurrentLayerConfig>()), expected);
  EXPECT_EQ(priorities(qel::LayerFactoriesOf<qel::ConvolutionLayerConfig>()), expected);
}

}  // namespace
}  // namespace qel_testing
