// Malformed copies of LSTM networks: every strict prefix is refused by the
// reader, and every copy that differs in one byte is refused (with a line
// on standard error) or initialises and computes; the sanitizer builds
// check that none of them reads or writes out of bounds.
#include <gtest/gtest.h>

#include <vector>

#include "speech/osvi/data/testing/byte_sweep.h"
#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/testing/lstm_test_records.h"
#include "speech/qel/engines/net/impl/testing/network_test_util.h"

namespace qel_testing {
namespace {

using osvi_testing::SweepOutcome;

// LSTM 4 -> 3 (2 cells, projected, clipped), then LSTM 3 -> 2 (3 cells,
// coupled) computed last frame first.
Bytes Chain(bool uint8) {
  osvi_testing::Lcg lcg(uint8 ? 62 : 61);
  LstmWeights first = ShapedLstmWeights({false, true, 0.5f, 1}, 4, 3, 2, lcg);
  LstmWeights second = ShapedLstmWeights({true, false, 0.0f, 0}, 3, 2, 3, lcg);
  second.connection_ids = {1};
  NetworkRecipe net;
  net.n_inputs = 4;
  net.n_outputs = 2;
  net.layers = {LstmLayer(ToLstmRecipe(first, uint8), 0, 1, {{1, 1}}),
                LstmLayer(ToLstmRecipe(second, uint8), 1, 2 | 8)};
  return NetworkBytes(net);
}

class LstmSweepTest : public ::testing::TestWithParam<bool> {};

TEST_P(LstmSweepTest, TheFixtureRuns) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  EXPECT_EQ(LoadInitAndComputeOnce(Chain(GetParam())), SweepOutcome::kRan);
}

TEST_P(LstmSweepTest, EveryStrictPrefixIsRefused) {
  osvi_testing::ExpectEveryStrictPrefixRefusedByTheReader(Chain(GetParam()), LoadInitAndComputeOnce);
}

TEST_P(LstmSweepTest, EverySingleByteChangeIsRefusedOrRuns) {
  ASSERT_TRUE(qel::LayerFactoriesRegistered());
  const int ran = osvi_testing::ExpectEverySingleByteChangeRefusedOrRun(Chain(GetParam()), 30000,
                                                                        19, LoadInitAndComputeOnce);
  EXPECT_GT(ran, 0);
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, LstmSweepTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Uint8" : "Float";
                         });

}  // namespace
}  // namespace qel_testing
