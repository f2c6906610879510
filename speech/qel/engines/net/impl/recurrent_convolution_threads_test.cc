// Recurrent and convolution networks computed over a real thread pool give
// exactly the outputs of one thread, state carried over ten computations:
// every stage is split into shards by whole columns, positions, rows or
// entries, and the uint8 stages run whole on the calling thread.
#include <gtest/gtest.h>

#include <vector>

#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/testing/recurrent_convolution_test_records.h"

namespace qel_testing {
namespace {

constexpr int32_t kFrames = 2, kBatch = 3, kInputs = 17, kOutputs = 6;

// convolution 17 -> 20 (windows of 4 at 12 positions, 5 filters, pooled by
// 3), recurrent 20 -> 10, recurrent 10 -> 6 computed last frame first.
NetworkRecipe Chain(bool uint8, osvi_testing::Lcg& lcg) {
  NetworkRecipe net;
  net.n_inputs = kInputs;
  net.n_outputs = kOutputs;
  net.layers = {
      ConvolutionLayer(RandomConvolutionRecipe({kInputs, 4, 5, 12, 3, uint8, 1}, lcg), 0, 1,
                       {{1, 1}}),
      RecurrentLayer(RandomRecurrentRecipe({20, 10, 1, uint8, 0, 1, {1}}, lcg), 1, 0, {{2, 2}}),
      RecurrentLayer(RandomRecurrentRecipe({10, kOutputs, 0, uint8, 1, 0, {2}}, lcg), 2, 2 | 8),
  };
  return net;
}

TEST(RecurrentConvolutionThreadsTest, APoolOfFourThreadsGivesTheOutputsOfOne) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  osvi_testing::Lcg lcg(41);
  for (bool uint8 : {false, true}) {
    auto config = ReadNetwork(Chain(uint8, lcg));
    ASSERT_NE(config, nullptr);
    const std::vector<float> one = ComputeTenRounds(*config, 1, kBatch, kFrames);
    EXPECT_EQ(BitsOf(ComputeTenRounds(*config, 4, kBatch, kFrames)), BitsOf(one)) << uint8;
  }
}

}  // namespace
}  // namespace qel_testing
