// Malformed copies of recurrent and convolution networks: every strict
// prefix is refused by the reader, and every copy that differs in one byte
// is refused (with a line on standard error) or initialises and computes;
// the sanitizer builds check that none of them reads or writes out of
// bounds.
#include <gtest/gtest.h>

#include <vector>

#include "speech/osvi/data/testing/byte_sweep.h"
#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"
#include "speech/qel/engines/net/impl/testing/recurrent_convolution_test_records.h"

namespace qel_testing {
namespace {

using osvi_testing::SweepOutcome;

// convolution 6 -> 4 (windows of 3 at 4 positions, 2 filters, pooled by
// 2), then recurrent 4 -> 3 computed last frame first.
Bytes Chain(bool uint8) {
  osvi_testing::Lcg lcg(uint8 ? 52 : 51);
  NetworkRecipe net;
  net.n_inputs = 6;
  net.n_outputs = 3;
  net.layers = {
      ConvolutionLayer(RandomConvolutionRecipe({6, 3, 2, 4, 2, uint8, 1}, lcg), 0, 1, {{1, 1}}),
      RecurrentLayer(RandomRecurrentRecipe({4, 3, 1, uint8, 0, 1, {1}}, lcg), 1, 2 | 8),
  };
  return NetworkBytes(net);
}

class RecurrentConvolutionSweepTest : public ::testing::TestWithParam<bool> {};

TEST_P(RecurrentConvolutionSweepTest, TheFixtureRuns) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  EXPECT_EQ(LoadInitAndComputeOnce(Chain(GetParam())), SweepOutcome::kRan);
}

TEST_P(RecurrentConvolutionSweepTest, EveryStrictPrefixIsRefused) {
  osvi_testing::ExpectEveryStrictPrefixRefusedByTheReader(Chain(GetParam()), LoadInitAndComputeOnce);
}

TEST_P(RecurrentConvolutionSweepTest, EverySingleByteChangeIsRefusedOrRuns) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  const int ran = osvi_testing::ExpectEverySingleByteChangeRefusedOrRun(
      Chain(GetParam()), 30000, 17, LoadInitAndComputeOnce);
  EXPECT_GT(ran, 0);
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, RecurrentConvolutionSweepTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Uint8" : "Float";
                         });

}  // namespace
}  // namespace qel_testing
