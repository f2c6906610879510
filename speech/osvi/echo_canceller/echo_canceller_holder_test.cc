/*
 * Checks the holder from allocation to release. A table of records and rates pins which build step
 * stops, and that data and state are there only after full success. A second test runs a synthetic
 * echo through a built holder until the aligner latches, then compares the reported flag and index
 * with the known offset. Both fill their holders through the same helper.
 */
#include "speech/osvi/echo_canceller/echo_canceller_holder.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "speech/osvi/echo_canceller/echo_canceller.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"
#include "testing/lcg.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::Bytes;
using osvi_testing::Record;

// A new holder filled with `record` (not yet built); the caller frees it.
EchoCancellerHolder* Filled(const Bytes& record) {
  EchoCancellerHolder* holder = NewEchoCancellerHolder(record.size());
  // An empty record leaves config_bytes null, so there is nothing to copy into.
  if (holder != nullptr && !record.empty()) {
    std::memcpy(holder->config_bytes, record.data(), record.size());
  }
  return holder;
}

TEST(EchoCancellerHolderTest, TheBuildStopsAtTheFirstStepThatFails) {
  const struct {
    const char* name;
    Bytes record;
    int32_t sample_rate;
    EchoCancellerBuildResult expected;
  } cases[] = {
      {"an empty record, every default", {}, 16000, kEchoCancellerReady},
      {"the default record", DefaultEchoCancellerRecord(), 16000, kEchoCancellerReady},
      {"the small LPC record at 48 kHz", SmallLpcEchoCancellerRecord(), 48000,
       kEchoCancellerReady},
      {"an unknown eraser type", Record().Inline(2, Record().U8(3, 2)).ToBytes(), 16000,
       kEchoCancellerConfigUnreadable},
      {"a count with no entry", {1}, 16000, kEchoCancellerConfigUnreadable},
      {"rate 0", DefaultEchoCancellerRecord(), 0, kEchoCancellerNoData},
      {"a negative rate", DefaultEchoCancellerRecord(), -16000, kEchoCancellerNoData},
      {"the lowest rate", DefaultEchoCancellerRecord(), INT_MIN, kEchoCancellerNoData},
      {"an unusable aligner setting", Record().Inline(1, Record().I32(1, 3000)).ToBytes(), 16000,
       kEchoCancellerNoData},
      {"a stream above the memory cap",
       osvi_testing::WithByteChange(SmallLpcEchoCancellerRecord(), {61, 0x14}), 48000,
       kEchoCancellerNoData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused rates and settings print to standard error; the capture lasts for one case.
    osvi_testing::StderrCapture quiet;
    EchoCancellerHolder* holder = Filled(c.record);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->config_bytes == nullptr, c.record.empty());
    EXPECT_EQ(BuildEchoCanceller(holder, c.sample_rate), c.expected);
    // No case expects kEchoCancellerNoState, the one result that would leave data set without a
    // ready build.
    EXPECT_EQ(holder->data != nullptr, c.expected == kEchoCancellerReady);
    EXPECT_EQ(holder->state != nullptr, c.expected == kEchoCancellerReady);
    // A failed build leaves the holder with the caller, so every case frees it here.
    FreeEchoCancellerHolder(holder);
  }
  FreeEchoCancellerHolder(nullptr);
}

// The reference has a head start of 4000 samples over the mixed signal,
// which holds the reference delayed by 1000: the aligner latches within the
// first seconds at the alignment index 4000 - 1000, and the holder reports
// both.
TEST(EchoCancellerHolderTest, ReportsTheLatchAndTheAlignmentOfADelayedCopy) {
  constexpr int32_t kHeadStart = 4000, kDelay = 1000, kMixed = 16000 * 6;
  osvi_testing::Lcg lcg(29);
  std::vector<int16_t> reference(kHeadStart + kMixed);
  // The cast comes before the subtraction so that small draws give negative samples: 0 becomes
  // -4000 and 8000 becomes 4000.
  for (int16_t& s : reference) s = static_cast<int16_t>(static_cast<int32_t>(lcg.Below(8001)) - 4000);
  std::vector<int16_t> mixed(kMixed);
  // mixed[0] is reference[3000], and the last index read is 95999 + 3000 = 98999, inside the
  // 100000 samples of reference.
  for (int32_t q = 0; q < kMixed; ++q) mixed[q] = reference[q + kHeadStart - kDelay];

  osvi_testing::StderrCapture quiet;
  EchoCancellerHolder* holder = Filled(DefaultEchoCancellerRecord());
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(BuildEchoCanceller(holder, 16000), kEchoCancellerReady);
  EXPECT_EQ(EchoCancellerLatched(holder), 0);
  // 20 ms more of each input per call, as a recorder delivers them; what a
  // call does not consume is offered again with the next.
  std::vector<int16_t> output(4096);
  int32_t reference_pos = 0, mixed_pos = 0;
  // The first call offers 4320 reference and 320 mixed samples. At the last possible step,
  // delivered = 96000, the reference ends at 100000, exactly its size, so both ranges stay inside
  // their vectors. The loop stops at the latch or after 300 calls without one.
  for (int32_t delivered = 320; delivered <= kMixed && EchoCancellerLatched(holder) == 0;
       delivered += 320) {
    int32_t reference_consumed = 0, mixed_consumed = 0;
    EchoCancellerProcess(reference.data() + reference_pos,
                         delivered + kHeadStart - reference_pos, mixed.data() + mixed_pos,
                         delivered - mixed_pos, holder->data, holder->state, &reference_consumed,
                         &mixed_consumed, output.data(), static_cast<int32_t>(output.size()));
    reference_pos += reference_consumed;
    mixed_pos += mixed_consumed;
  }
  // Tells a latch from a loop that ran out of input.
  EXPECT_EQ(EchoCancellerLatched(holder), 1);
  EXPECT_EQ(EchoCancellerAlignmentIndex(holder), kHeadStart - kDelay);
  FreeEchoCancellerHolder(holder);
}

}  // namespace
}  // namespace osvi
