// DNN networks computed over a real thread pool give exactly the outputs of
// one thread: every stage is split into shards by whole columns or entries.
#include <gtest/gtest.h>

#include <vector>

#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"

namespace qel_testing {
namespace {

std::vector<float> RunChain(const qel::NeuralNetworkConfig& config, int32_t threads) {
  qel::NeuralNetworkInference net(3, threads, 2);
  EXPECT_TRUE(net.Init(config));
  std::vector<float> outputs;
  for (int round = 0; round < 10; ++round) {
    net.ClearBatches();
    for (int32_t b = 0; b < 3; ++b) {
      if (round % 3 == 1 && b == 1) continue;  // entry 1 inactive every third round
      float* input = net.GetInputBuffer(b);
      for (int32_t i = 0; i < 2 * 9; ++i) {
        input[i] = 0.5f * static_cast<float>((i * 7 + b * 5 + round) % 11 - 5);
      }
    }
    EXPECT_TRUE(net.Compute(0));
    for (int32_t b = 0; b < 3; ++b) {
      if (round % 3 == 1 && b == 1) continue;
      const float* output = net.GetOutput(b);
      outputs.insert(outputs.end(), output, output + 2 * 6);
    }
  }
  return outputs;
}

TEST(DnnThreadsTest, APoolOfFourThreadsGivesTheOutputsOfOne) {
  for (int32_t activation = 0; activation <= 4; ++activation) {
    auto config = ReadNetwork(DnnChain({9, 10, 7, 6}, activation));
    ASSERT_NE(config, nullptr);
    const std::vector<float> one = RunChain(*config, 1);
    EXPECT_EQ(RunChain(*config, 4), one) << activation;
  }
}

}  // namespace
}  // namespace qel_testing
