// LSTM networks computed over a real thread pool give exactly the outputs of
// one thread, state carried over ten computations (some with an inactive entry): the float stages split
// the cells and the outputs into shards by whole columns, and the uint8
// stages run whole on the calling thread.
#include <gtest/gtest.h>

#include <vector>

#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/testing/lstm_test_records.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"

namespace qel_testing {
namespace {

constexpr int32_t kFrames = 2, kBatch = 3, kInputs = 9, kOutputs = 5;

LstmRecipe Record(const LstmShape& shape, int32_t n_inputs, int32_t n_outputs, int32_t n_cells,
                int16_t connection_id, bool uint8, osvi_testing::Lcg& lcg) {
  LstmWeights w = ShapedLstmWeights(shape, n_inputs, n_outputs, n_cells, lcg);
  w.connection_ids = {connection_id};
  return ToLstmRecipe(w, uint8);
}

// LSTM 9 -> 12 (13 cells, projected, clipped), LSTM 12 -> 5 (11 cells,
// coupled) computed last frame first.
NetworkRecipe Chain(bool uint8, osvi_testing::Lcg& lcg) {
  NetworkRecipe net;
  net.n_inputs = kInputs;
  net.n_outputs = kOutputs;
  net.layers = {
      LstmLayer(Record({false, true, 0.5f, 1}, kInputs, 12, 13, 0, uint8, lcg), 0, 1, {{1, 1}}),
      LstmLayer(Record({true, false, 0.0f, 0}, 12, kOutputs, 11, 1, uint8, lcg), 1, 2 | 8),
  };
  return net;
}

TEST(LstmThreadsTest, APoolOfFourThreadsGivesTheOutputsOfOne) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  osvi_testing::Lcg lcg(42);
  for (bool uint8 : {false, true}) {
    auto config = ReadNetwork(Chain(uint8, lcg));
    ASSERT_NE(config, nullptr);
    const std::vector<float> one = ComputeTenRounds(*config, 1, kBatch, kFrames);
    EXPECT_EQ(Bits(ComputeTenRounds(*config, 4, kBatch, kFrames)), Bits(one)) << uint8;
  }
}

}  // namespace
}  // namespace qel_testing
