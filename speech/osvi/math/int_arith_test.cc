/*
 * Pins the integer helpers to exact values at the edges of their types, where plain C++ would be
 * undefined or targets could differ. The cases cover wrapping, shifts of negative values,
 * out-of-range shift counts and saturating conversions. The helpers keep no state, so each
 * expectation stands alone.
 */
#include "speech/osvi/math/int_arith.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace osvi {
namespace {

TEST(IntArithTest, WrappingArithmeticIsTwosComplement) {
  EXPECT_EQ(WrapAdd32(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(WrapSub32(INT32_MIN, 1), INT32_MAX);
  EXPECT_EQ(WrapMul32(65536, 65536), 0);
  // The true product is -2147488281; adding 2^32 brings it into range as 2147479015.
  EXPECT_EQ(WrapMul32(-46341, 46341), 2147479015);
  EXPECT_EQ(WrapNeg32(INT32_MIN), INT32_MIN);
  EXPECT_EQ(WrapMul64(INT64_MAX, 2), -2);
  EXPECT_EQ(Truncate32(0x1'8000'0001ll), static_cast<int32_t>(0x80000001u));
}

TEST(IntArithTest, ShiftsOfNegativeValues) {
  EXPECT_EQ(ShiftLeft32(-3, 5), -96);
  EXPECT_EQ(ShiftLeft32(0x40000000, 1), INT32_MIN);
  EXPECT_EQ(ShiftRightArith32(-1, 31), -1);
  // The complement of -5 is 4, which shifts to 2, and the complement of 2 is -3.
  EXPECT_EQ(ShiftRightArith32(-5, 1), -3);  // floor, not truncation
  EXPECT_EQ(ShiftRightArith32(INT32_MIN, 31), -1);
  EXPECT_EQ(ShiftRightArith64(-5, 1), -3);
  EXPECT_EQ(ShiftRightArith64(INT64_MIN, 63), -1);
  EXPECT_EQ(ShiftLeft64(-1, 63), INT64_MIN);
}

TEST(IntArithTest, ModelShiftCountsOutsideTheWordYieldZero) {
  struct Case { int32_t v; int n; int32_t shl; int32_t shr; } cases[] = {
      {7, 0, 7, 7}, {-8, 2, -32, -2}, {-8, 31, 0, -1}, {5, 32, 0, 0}, {5, -1, 0, 0}, {-5, 100, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shl32(c.v, c.n), c.shl) << c.v << " << " << c.n;
    EXPECT_EQ(Shr32(c.v, c.n), c.shr) << c.v << " >> " << c.n;
  }
  EXPECT_EQ(Shr64(-1, 63), -1);
  // A count of 64 gives 0 even for a negative value, where 63 still gives the sign fill -1.
  EXPECT_EQ(Shr64(-1, 64), 0);
  EXPECT_EQ(Shl64(1, 64), 0);
  EXPECT_EQ(Shl64(1, 62), int64_t{1} << 62);
}

TEST(IntArithTest, FloatConversionsSaturateLikeArm) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 2147483520 is the largest float below 2^31, so it must pass through unclamped.
  struct Case { double v; int32_t want; } cases[] = {
      {2.9, 2}, {-2.9, -2}, {3e9, INT32_MAX}, {-3e9, INT32_MIN}, {inf, INT32_MAX}, {-inf, INT32_MIN},
      {nan, 0}, {2147483520.0, 2147483520}, {-2147483648.0, INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(SaturatingToInt32(c.v), c.want) << c.v;
  EXPECT_EQ(SaturatingToInt32(3e9f), INT32_MAX);
  EXPECT_EQ(SaturatingToInt64(1e30f), INT64_MAX);
  EXPECT_EQ(SaturatingToInt64(nan), 0);
  EXPECT_EQ(SaturatingToUint32(-1.0), 0u);
  EXPECT_EQ(SaturatingToUint32(5e9), UINT32_MAX);
  EXPECT_EQ(SaturatingToInt16(40000.0), INT16_MAX);
  // The value first truncates to -40000 as an int32 and is then clamped to -32768.
  EXPECT_EQ(SaturatingToInt16(-40000.5), INT16_MIN);
  EXPECT_EQ(SaturateInt32(int64_t{1} << 40), INT32_MAX);
  EXPECT_EQ(SaturateInt16(-70000), INT16_MIN);
}

}  // namespace
}  // namespace osvi
