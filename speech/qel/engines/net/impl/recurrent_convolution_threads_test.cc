// Recurrent and convolution networks computed over a real thread pool give
// exactly the outputs of one thread, state carried over ten computations:
// every stage is split into shards by whole columns, positions, rows or
// entries, and the uint8 stages run whole on the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "speech/osvi/testing/lcg.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/network_test_util.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/impl/recurrent_convolution_test_records.h"
#include "speech/qel/engines/net/impl/uint8_test_records.h"

namespace qel_testing {
namespace {

constexpr int32_t kFrames = 2, kBatch = 3, kInputs = 17, kOutputs = 6;

// convolution 17 -> 20 (windows of 4 at 12 positions, 5 filters, pooled by
// 3), recurrent 20 -> 10, recurrent 10 -> 6 computed last frame first.
NetworkSpec Chain(bool uint8, osvi_testing::Lcg& lcg) {
  NetworkSpec net;
  net.n_inputs = kInputs;
  net.n_outputs = kOutputs;
  net.layers = {
      ConvolutionLayer(RandomConvolutionSpec({kInputs, 4, 5, 12, 3, uint8, 1}, lcg), 0, 1,
                       {{1, 1}}),
      RecurrentLayer(RandomRecurrentSpec({20, 10, 1, uint8, 0, 1, {1}}, lcg), 1, 0, {{2, 2}}),
      RecurrentLayer(RandomRecurrentSpec({10, kOutputs, 0, uint8, 1, 0, {2}}, lcg), 2, 2 | 8),
  };
  return net;
}

std::vector<float> Compute(const qel::NeuralNetworkConfig& config, int32_t threads) {
  qel::NeuralNetworkInference net(kBatch, threads, kFrames);
  EXPECT_TRUE(net.Init(config));
  osvi_testing::Lcg lcg(5);
  std::vector<float> outputs;
  for (int round = 0; round < 10; ++round) {
    net.ClearBatches();
    for (int32_t b = 0; b < kBatch; ++b) {
      if (round % 3 == 1 && b == 1) continue;  // entry 1 inactive every third round
      const std::vector<float> x = RandomFloats(kFrames * kInputs, -2.0f, 2.0f, lcg);
      std::copy(x.begin(), x.end(), net.GetInputBuffer(b));
    }
    EXPECT_TRUE(net.Compute(0));
    for (int32_t b = 0; b < kBatch; ++b) {
      const float* output = net.GetOutput(b);
      outputs.insert(outputs.end(), output, output + kFrames * kOutputs);
    }
  }
  return outputs;
}

TEST(RecurrentConvolutionThreadsTest, APoolOfFourThreadsGivesTheOutputsOfOne) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  osvi_testing::Lcg lcg(41);
  for (bool uint8 : {false, true}) {
    auto config = ReadNetwork(Chain(uint8, lcg));
    ASSERT_NE(config, nullptr);
    const std::vector<float> one = Compute(*config, 1);
    EXPECT_EQ(BitsOf(Compute(*config, 4)), BitsOf(one)) << uint8;
  }
}

}  // namespace
}  // namespace qel_testing
