/*
 * Pins the cursor arithmetic of the write buffer on small stack arrays whose starting `used` is
 * set by hand, so each gap can be counted. Filling an array with 0xAB first shows which bytes a
 * call touched, and captured standard error is compared with the exact refusal line.
 */
#include "speech/osvi/data/write_buffer.h"

#include <cstring>

#include "gtest/gtest.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::StderrCapture;

// From used 3 the gap is 8 - 3 = 5 bytes, zeroed although `zero` is 0; the four bytes handed out
// keep 0xAB. The second request starts at 12, already a multiple of 4, so it has no gap.
TEST(WriteBufferTest, ReserveAtUsedThreeWithAlignmentEightWritesFiveZeros) {
  uint8_t bytes[32];
  std::memset(bytes, 0xAB, sizeof bytes);
  WriteBuffer wb = {bytes, sizeof bytes, 3};
  uint8_t* kept = WriteBufferReserve(4, 8, 0, &wb);
  EXPECT_EQ(kept, bytes + 8);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (int i = 8; i < 12; ++i) EXPECT_EQ(bytes[i], 0xAB) << i;
  EXPECT_EQ(wb.used, 12u);
  uint8_t* zeroed = WriteBufferReserve(4, 4, 1, &wb);
  EXPECT_EQ(zeroed, bytes + 12);
  for (int i = 12; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[16], 0xAB);
  EXPECT_EQ(wb.used, 16u);
}

TEST(WriteBufferTest, ReserveThatDoesNotFitPrintsItsLine) {
  uint8_t bytes[10];
  WriteBuffer wb = {bytes, sizeof bytes, 3};
  StderrCapture capture;
  EXPECT_EQ(WriteBufferReserve(4, 8, 0, &wb), nullptr);
  EXPECT_EQ(capture.Take(), "out of memory! size=4 alignment=8 avail=7 need=9\n");
  // A refusal must leave `used` at 3, or the 7-byte request below would not end exactly at 10.
  EXPECT_EQ(wb.used, 3u);
  // The same request without the gap fits exactly.
  EXPECT_EQ(WriteBufferReserve(7, 1, 0, &wb), bytes + 3);
  EXPECT_EQ(wb.used, 10u);
  EXPECT_EQ(capture.Take(), "");
}

TEST(WriteBufferTest, FullBuffer) {
  uint8_t bytes[4];
  WriteBuffer wb = {bytes, sizeof bytes, 4};
  StderrCapture capture;
  EXPECT_EQ(WriteBufferAppend("x", 0, 16, &wb), 1);  // nothing to write, no gap
  EXPECT_EQ(capture.Take(), "");
  // Here need 0 does not exceed avail 0, so only the test for a full buffer refuses it.
  EXPECT_EQ(WriteBufferReserve(0, 1, 0, &wb), nullptr);
  EXPECT_EQ(capture.Take(), "out of memory! size=0 alignment=1 avail=0 need=0\n");
  EXPECT_EQ(WriteBufferAppend("x", 1, 1, &wb), 0);
  EXPECT_EQ(capture.Take(), "out of memory! size=1 alignment=1 avail=0 need=1\n");
  EXPECT_EQ(wb.used, 4u);
}

TEST(WriteBufferTest, AppendCopiesAtItsAlignmentFromTheFirstByte) {
  uint8_t bytes[16];
  std::memset(bytes, 0xAB, sizeof bytes);
  WriteBuffer wb = {bytes, sizeof bytes, 1};
  ASSERT_EQ(WriteBufferAppend("abc", 3, 4, &wb), 1);
  const uint8_t expected[] = {0xAB, 0, 0, 0, 'a', 'b', 'c', 0xAB};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
  EXPECT_EQ(wb.used, 7u);
}

// An alignment of 0 must abort before the remainder is taken, since `% 0` is undefined.
TEST(WriteBufferDeathTest, AlignmentMustBeAPowerOfTwo) {
  uint8_t bytes[16];
  WriteBuffer wb = {bytes, sizeof bytes, 0};
  EXPECT_DEATH(WriteBufferReserve(1, 3, 0, &wb), "Padding/Alignment 3 value should be a power of 2\\.\n");
  EXPECT_DEATH(WriteBufferAppend("ab", 2, 6, &wb), "Padding/Alignment 6 value should be a power of 2\\.\n");
  EXPECT_DEATH(WriteBufferReserve(1, 0, 0, &wb), "Padding/Alignment 0 value should be a power of 2\\.\n");
}

}  // namespace
}  // namespace osvi
