// The echo canceller's caps: real configurations are built and hold no more
// than their estimate, which stays close to what they take; at each cap the
// largest accepted configuration is built and the next one is refused with
// its line, before anything is allocated.
#include "speech/osvi/echo_canceller/echo_canceller_budget.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"
#include "speech/osvi/data/testing/byte_sweep.h"

namespace osvi {
namespace {

using osvi_testing::Bytes;
using osvi_testing::Record;

ResourceBudget BudgetOf(const Bytes& record, uint32_t rate) {
  EchoCancellerBuild build;
  osvi_testing::AlignedBytes bytes(record);
  ReadBuffer reader = bytes.Reader();
  EchoCancellerConfig config = {};
  int ok = 0;
  EXPECT_NE(ReadEchoCancellerConfig(&reader, &config, &ok, build.arena()), nullptr);
  const EchoCancellerParams params = {rate};
  return EchoCancellerBudget(&params, &config);
}

// Builds the record and checks what it holds against its estimate: never
// above it, and the estimate within 1/16 and 4 KiB of it (records are
// counted at sizes no target exceeds; 32-bit ones are smaller).
void ExpectBuiltWithinEstimate(const Bytes& record, uint32_t rate) {
  const ResourceBudget budget = BudgetOf(record, rate);
  EchoCancellerBuild build;
  ASSERT_TRUE(build.Build(record, rate)) << build.messages();
  const uint64_t held = build.arena()->used;
  EXPECT_LE(held, budget.bytes);
  EXPECT_LE(budget.bytes, held + held / 16 + 4096);
  EXPECT_LE(budget.bytes, kMaxStateBytes);
}

Bytes LpcRecord(int32_t max_lag) {
  const Record correlation = Record().I32(1, max_lag);
  return EchoCancellerRecord(
      Record(),
      Record().U8(3, kLpcEraser).Union(4, Record().Inline(2, Record().Inline(1, correlation))));
}

struct Genuine {
  const char* name;
  Bytes record;
  uint32_t rate;
};

TEST(EchoCancellerBudgetTest, DefaultsAndFixturesAreBuiltWithinTheirEstimate) {
  const Genuine cases[] = {
      {"defaults at 8 kHz", DefaultEchoCancellerRecord(), 8000},
      {"defaults at 16 kHz", DefaultEchoCancellerRecord(), 16000},
      {"defaults at 44.1 kHz", DefaultEchoCancellerRecord(), 44100},
      // The largest the configuration's own examples lead to: every default,
      // 2^17-point aligner transforms, an 8192-point eraser.
      {"defaults at 48 kHz", DefaultEchoCancellerRecord(), 48000},
      {"LPC eraser with its defaults at 48 kHz", LpcRecord(3), 48000},
      {"sweep fixture, LPC eraser", SmallLpcEchoCancellerRecord(), 16000},
      {"sweep fixture, projection eraser", SmallProjectionEchoCancellerRecord(), 16000},
      {"sweep fixture, LPC eraser at 48 kHz", SmallLpcEchoCancellerRecord(), 48000},
  };
  for (const Genuine& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectBuiltWithinEstimate(c.record, c.rate);
  }
  const ResourceBudget defaults = BudgetOf(DefaultEchoCancellerRecord(), 48000);
  EXPECT_LT(defaults.bytes, uint64_t{5} << 20);
  EXPECT_LT(defaults.work_per_sample, 2000u);
}

// One row per cap: the largest configuration it accepts, which is built, and
// the next one, refused with its line.
struct CapRow {
  const char* cap;
  Bytes largest_accepted;
  Bytes first_refused;
  uint32_t rate;
  const char* refusal;
};

TEST(EchoCancellerBudgetTest, EachCapsLargestAcceptedAndFirstRefused) {
  const CapRow rows[] = {
      // 4096 bins of two correlations of max_lag + 1 lags each.
      {"memory", LpcRecord(469), LpcRecord(470), 48000,
       "Echo canceller would hold 67117128 bytes, above the cap of 67108864.\n"},
      // An evaluation of three 65536-point transforms every signal step.
      {"work per sample", EchoCancellerRecord(Record().I32(6, 4), Record()),
       EchoCancellerRecord(Record().I32(6, 3), Record()), 16000,
       "Echo canceller would take 73729 operations per input sample, above the cap of 65536.\n"},
      // Smoothing passes over the 16384 bins of a 2048 ms support.
      {"work per step", EchoCancellerRecord(Record(), Record().I32(1, 2048).I32(2, 2030)),
       EchoCancellerRecord(Record(), Record().I32(1, 2048).I32(2, 2031)), 16000,
       "Echo canceller would take 268468224 operations in one step, above the cap of "
       "268435456.\n"},
  };
  for (const CapRow& row : rows) {
    SCOPED_TRACE(row.cap);
    ExpectBuiltWithinEstimate(row.largest_accepted, row.rate);
    EchoCancellerBuild refused;
    EXPECT_FALSE(refused.Build(row.first_refused, row.rate));
    EXPECT_EQ(refused.messages(), row.refusal);
    EXPECT_EQ(refused.arena()->used, 0u);
  }
}

// The case that took a test machine down: one byte of max_lag changed in an
// LPC configuration at 48 kHz asked for 1310724 lags in each of 512 bins,
// over 20 GB, which the build then allocated and cleared.
TEST(EchoCancellerBudgetTest, OneChangedByteOfMaxLagAt48kHzIsRefused) {
  const Bytes record = osvi_testing::WithByteChange(SmallLpcEchoCancellerRecord(), {61, 0x14});
  EchoCancellerBuild build;
  EXPECT_FALSE(build.Build(record, 48000));
  EXPECT_EQ(build.config()
                .eraser_config.additional_config.lpc_eraser_config.subband_eraser_config
                .cross_correlation_config.max_lag,
            0x140003);
  EXPECT_EQ(build.messages(),
            "Echo canceller would hold 21475317576 bytes, above the cap of 67108864.\n");
  EXPECT_EQ(build.arena()->used, 0u);
}

}  // namespace
}  // namespace osvi
