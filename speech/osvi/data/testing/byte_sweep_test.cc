#include "speech/osvi/data/testing/byte_sweep.h"

#include <cstdio>
#include <set>
#include <vector>

#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace osvi_testing {
namespace {

// The values tried at each offset: distinct, never the byte's own.
std::vector<std::set<int>> ValuesByOffset(const Bytes& bytes,
                                          const std::vector<ByteChange>& changes) {
  std::vector<std::set<int>> values(bytes.size());
  for (const ByteChange& c : changes) {
    EXPECT_LT(c.offset, bytes.size());
    EXPECT_NE(c.value, bytes[c.offset]) << Describe(c);
    EXPECT_TRUE(values[c.offset].insert(c.value).second) << Describe(c) << " twice";
  }
  return values;
}

TEST(ByteSweepTest, SmallFilesGetEveryOtherValueAtEveryOffset) {
  const Bytes bytes = {0, 7, 255};
  const std::vector<ByteChange> changes = SingleByteChanges(bytes, 765, 1);
  ASSERT_EQ(changes.size(), 3u * 255);
  for (const std::set<int>& values : ValuesByOffset(bytes, changes)) {
    EXPECT_EQ(values.size(), 255u);
  }
  EXPECT_EQ(WithByteChange(bytes, {1, 9}), (Bytes{0, 9, 255}));
  EXPECT_EQ(Describe({12, 0x7f}), "byte 12 = 0x7f");
}

TEST(ByteSweepTest, LargeFilesGetAnEqualSeededShareAtEveryOffset) {
  const Bytes bytes(100, 3);
  const std::vector<ByteChange> changes = SingleByteChanges(bytes, 1000, 5);
  ASSERT_EQ(changes.size(), 100u * 10);
  for (const std::set<int>& values : ValuesByOffset(bytes, changes)) {
    EXPECT_EQ(values.size(), 10u);
  }
  // The same seed gives the same changes; another seed others.
  const std::vector<ByteChange> again = SingleByteChanges(bytes, 1000, 5);
  const std::vector<ByteChange> other = SingleByteChanges(bytes, 1000, 6);
  bool same = true;
  bool differs = false;
  for (size_t i = 0; i < changes.size(); ++i) {
    same = same && changes[i].value == again[i].value;
    differs = differs || changes[i].value != other[i].value;
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(differs);
  // A limit below one change an offset still changes every byte once.
  EXPECT_EQ(SingleByteChanges(bytes, 10, 5).size(), 100u);
}

// A reader of this made-up format: a file is accepted when its first byte
// equals its length, and then used unless its last byte is 0xee.
SweepOutcome LengthPrefixed(const Bytes& file, bool quiet_build_refusal) {
  if (file.empty() || file[0] != file.size()) {
    std::fprintf(stderr, "bad length\n");
    return SweepOutcome::kRefusedByReader;
  }
  if (file.back() == 0xee) {
    if (!quiet_build_refusal) std::fprintf(stderr, "unusable\n");
    return SweepOutcome::kRefusedByBuild;
  }
  return SweepOutcome::kRan;
}

TEST(ByteSweepTest, SweepsCheckEveryMalformedCopy) {
  const Bytes file = {4, 1, 2, 3};
  const auto attempt = [](const Bytes& f) { return LengthPrefixed(f, false); };
  ExpectEveryStrictPrefixRefusedByTheReader(file, attempt);
  // Byte 0 changed never runs; bytes 1 and 2 always do; byte 3 runs but
  // for 0xee.
  EXPECT_EQ(ExpectEverySingleByteChangeRefusedOrRun(file, 10000, 3, attempt), 3 * 255 - 1);
}

TEST(ByteSweepTest, SweepsReportSilentRefusalsAndPrefixesThatLoad) {
  const Bytes file = {4, 1, 2, 3};
  EXPECT_NONFATAL_FAILURE(
      ExpectEverySingleByteChangeRefusedOrRun(
          file, 10000, 3, [](const Bytes& f) { return LengthPrefixed(f, true); }),
      "byte 3 = 0xee was refused without a message");
  // A reader that takes a two-byte prefix (with a message) is caught.
  EXPECT_NONFATAL_FAILURE(ExpectEveryStrictPrefixRefusedByTheReader(
                              file,
                              [](const Bytes& f) {
                                std::fprintf(stderr, "read\n");
                                return f.size() == 2 ? SweepOutcome::kRan
                                                     : SweepOutcome::kRefusedByReader;
                              }),
                          "2 bytes");
}

TEST(ByteSweepTest, HeldMemoryAboveItsCapFailsAndThePeakIsKept) {
  TakePeakHeldBytes();
  ExpectHeldWithinCap("small", 100, 100);
  EXPECT_NONFATAL_FAILURE(ExpectHeldWithinCap("large", 5000, 4096), "large holds more than its cap");
  ExpectHeldWithinCap("medium", 300, 4096);
  EXPECT_EQ(TakePeakHeldBytes(), 5000u);
  EXPECT_EQ(TakePeakHeldBytes(), 0u);
}

}  // namespace
}  // namespace osvi_testing
