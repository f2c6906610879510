/*
 * Checks how a registry chooses among matching factories and how a layer is built from the winner.
 * Fake factories carry a tag, read back either from the winning factory or from the mode of the
 * layer it made. The global fake_neon stands in for the processor query, so a test that turns it
 * on turns it off again for those that follow. All but the last test use local registries.
 */
#include "speech/qel/engines/net/impl/layer_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/testing/android_log_capture.h"
#include "speech/qel/engines/net/impl/testing/fake_layer.h"

namespace qel_testing {
namespace {

using ::testing::EndsWith;

// Two layer-record kinds: each has its own registry.
struct FakeDnnConfig {
  int32_t weight_type;
};
struct FakeLstmConfig {
  int32_t weight_type;
};

bool fake_neon = false;

// A factory of one build (plain: priority 10; NEON: priority 0 and only when
// the NEON query holds) and one weight type; the layers it makes carry its
// tag as their layer mode.
template <class Config>
class FakeFactory : public qel::LayerFactory<Config> {
 public:
  // With `refuses` set, Create returns null while Matches still answers by weight type, like a
  // class that turns down a record it was chosen for.
  FakeFactory(int32_t tag, int32_t weight_type, bool neon, bool refuses = false)
      : tag_(tag), weight_type_(weight_type), neon_(neon), refuses_(refuses) {}
  std::unique_ptr<qel::Layer> Create(const Config& config, int32_t max_batch_size,
                                     qel::ConnectionList connections, int32_t layer_mode,
                                     int32_t frames, int32_t id) const override {
    if (refuses_) return nullptr;
    FakeLayerRecipe recipe;
    recipe.id = id;
    recipe.layer_mode = tag_;
    return MakeFakeLayer(recipe, frames, max_batch_size);
  }
  bool Matches(const Config& config) const override {
    // Read at each lookup, so flipping the flag changes the winner without registering anew.
    if (neon_ && !fake_neon) return false;
    return config.weight_type == weight_type_;
  }
  int32_t Priority() const override { return neon_ ? 0 : 10; }
  int32_t tag() const { return tag_; }

 private:
  int32_t tag_;
  int32_t weight_type_;
  bool neon_;
  bool refuses_;
};

// Tags: tens digit the kind (1 dnn, 2 lstm), units 0 plain float, 1 plain
// uint8, 2 NEON float, 3 NEON uint8.
template <class Config>
void RegisterBothBuilds(qel::LayerFactoryRegistry<Config>* registry, int32_t kind) {
  registry->Register(std::make_unique<FakeFactory<Config>>(kind * 10 + 0, 0, false));
  registry->Register(std::make_unique<FakeFactory<Config>>(kind * 10 + 1, 1, false));
  registry->Register(std::make_unique<FakeFactory<Config>>(kind * 10 + 2, 0, true));
  registry->Register(std::make_unique<FakeFactory<Config>>(kind * 10 + 3, 1, true));
}

// The cast holds only for registries filled with FakeFactory of the same Config. -1 means no
// winner and cannot clash with a tag, as the tags here are zero or above; 5 is the layer id that
// the logged error names.
template <class Config>
int32_t WinningTag(const qel::LayerFactoryRegistry<Config>& registry, int32_t weight_type) {
  const qel::LayerFactory<Config>* winner = registry.FindFactory(Config{weight_type}, 5);
  if (winner == nullptr) return -1;
  return static_cast<const FakeFactory<Config>*>(winner)->tag();
}

TEST(LayerFactoryRegistryTest, WinningFactoryTable) {
  qel::LayerFactoryRegistry<FakeDnnConfig> dnn;
  qel::LayerFactoryRegistry<FakeLstmConfig> lstm;
  RegisterBothBuilds(&dnn, 1);
  RegisterBothBuilds(&lstm, 2);
  struct Case {
    bool neon;
    int32_t weight_type;
    int32_t dnn_tag;
    int32_t lstm_tag;
  };
  // With NEON on and weight type 1, dnn factories 11 and 13 both match, and priority 0 beats 10,
  // so 13 wins. Weight type 2 matches nothing in either build.
  const Case cases[] = {
      {false, 0, 10, 20}, {false, 1, 11, 21}, {false, 2, -1, -1},
      {true, 0, 12, 22},  {true, 1, 13, 23},  {true, 2, -1, -1},
  };
  for (const Case& c : cases) {
    fake_neon = c.neon;
    base::AndroidLogCapture log;
    EXPECT_EQ(WinningTag(dnn, c.weight_type), c.dnn_tag) << c.neon << " " << c.weight_type;
    EXPECT_EQ(WinningTag(lstm, c.weight_type), c.lstm_tag) << c.neon << " " << c.weight_type;
    const auto entries = log.Take();
    if (c.dnn_tag >= 0) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 2u);
      for (const auto& entry : entries) {
        EXPECT_EQ(entry.priority, 6);
        EXPECT_THAT(entry.text,
                    EndsWith(" Unable to find compatible factory for layer with id: 5\n"));
      }
    }
  }
  fake_neon = false;
}

TEST(LayerFactoryRegistryTest, LowestPriorityWinsWhateverTheRegistrationOrder) {
  qel::LayerFactoryRegistry<FakeDnnConfig> registry;
  // The NEON factory comes first here, the reverse of RegisterBothBuilds, so the lookup must pass
  // over the later match of priority 10 rather than take the last one.
  registry.Register(std::make_unique<FakeFactory<FakeDnnConfig>>(2, 0, true));
  registry.Register(std::make_unique<FakeFactory<FakeDnnConfig>>(0, 0, false));
  fake_neon = true;
  EXPECT_EQ(WinningTag(registry, 0), 2);
  fake_neon = false;
  EXPECT_EQ(WinningTag(registry, 0), 0);
}

TEST(LayerFactoryRegistryTest, CreateBuildsWithTheWinnerOrGivesNoLayer) {
  qel::LayerFactoryRegistry<FakeDnnConfig> registry;
  RegisterBothBuilds(&registry, 1);
  // The flag is off, so weight type 1 goes to the plain factory with tag 11; the layer mode passed
  // is 0, so reading 11 back shows which factory built the layer.
  auto layer = qel::CreateLayerFromRegistry(registry, FakeDnnConfig{1}, 2, {}, 0, 3, 8);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->GetLayerMode(), 11);
  EXPECT_EQ(layer->GetId(), 8);
  EXPECT_EQ(layer->frames(), 3);
  EXPECT_EQ(layer->max_batch_size(), 2);

  qel::LayerFactoryRegistry<FakeDnnConfig> refusing;
  // This factory wins the lookup and then refuses, so the null comes from Create and not from a
  // failed search.
  refusing.Register(std::make_unique<FakeFactory<FakeDnnConfig>>(0, 0, false, true));
  qel::ConnectionList connections;
  ASSERT_TRUE(qel::AppendConnection(&connections, 1, 2));
  EXPECT_EQ(qel::CreateLayerFromRegistry(refusing, FakeDnnConfig{0}, 1, std::move(connections),
                                         0, 1, 8),
            nullptr);
}

TEST(LayerFactoryRegistryDeathTest, EqualPrioritiesEndTheProcess) {
  qel::LayerFactoryRegistry<FakeDnnConfig> registry;
  registry.Register(std::make_unique<FakeFactory<FakeDnnConfig>>(0, 0, false));
  registry.Register(std::make_unique<FakeFactory<FakeDnnConfig>>(1, 0, false));
  // Both factories match with priority 10, so the CHECK fires when the loop reaches the second
  // one.
  EXPECT_DEATH(registry.FindFactory(FakeDnnConfig{0}, 3),
               "Found multiple factories with equal priority: 10 for layer with id: 3");
  // A non-matching twin is no conflict.
  EXPECT_EQ(WinningTag(registry, 1), -1);
}

TEST(LayerFactoryRegistryTest, ProcessRegistriesAreOnePerKind) {
  // This registry is a function-local static that outlives the test; the size of 1 below holds
  // because no other test registers in it.
  qel::RegisterLayerFactory<FakeLstmConfig>(
      std::make_unique<FakeFactory<FakeLstmConfig>>(20, 0, false));
  // A later call hands out the registry that the registration filled, and
  // the other kind's registry stays apart.
  EXPECT_EQ(WinningTag(qel::LayerFactoriesOf<FakeLstmConfig>(), 0), 20);
  EXPECT_EQ(qel::LayerFactoriesOf<FakeLstmConfig>().factories().size(), 1u);
  EXPECT_TRUE(qel::LayerFactoriesOf<FakeDnnConfig>().factories().empty());
}

}  // namespace
}  // namespace qel_testing
