#include "speech/osvi/math/fixed_log.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace osvi {
namespace {

// The logarithm written out step by step in 64-bit integers: log2 in Q16 as
// integer part, linear fraction and interpolated table correction, then
// times ln 2 in Q16, then times scale keeping only the low 32 bits.
uint32_t ReferenceFixedLog(uint32_t x, uint32_t scale) {
  int64_t g = 31;
  while (((x >> g) & 1u) == 0) --g;
  int64_t fraction = static_cast<int64_t>(x) - (int64_t{1} << g);
  if (g <= 15) {
    fraction *= int64_t{1} << (16 - g);
  } else {
    fraction /= int64_t{1} << (g - 16);
  }
  const int64_t segment = fraction / 512;
  const int64_t within = fraction % 512;
  const int64_t t0 = kFixedLogCorrection[segment];
  const int64_t t1 = kFixedLogCorrection[segment + 1];
  const int64_t product = within * (t1 - t0);
  // Floor division by 2^16, as an arithmetic shift does.
  const int64_t step = product >= 0 ? product / 65536 : -((-product + 65535) / 65536);
  const int64_t log2_q16 = g * 65536 + fraction + t0 + step;
  const uint64_t ln_q16 = (static_cast<uint64_t>(log2_q16) * 45426 + 32768) / 65536;
  const uint64_t scaled = (ln_q16 & 0xFFFFFFFFull) * scale + 32768;
  return static_cast<uint32_t>((scaled & 0xFFFFFFFFull) / 65536);
}

TEST(FixedLogTest, CorrectionTableFollowsItsFormula) {
  for (int i = 0; i < kFixedLogTableSize; ++i) {
    const double gap = std::log2(1.0 + i / 128.0) - i / 128.0;
    EXPECT_EQ(kFixedLogCorrection[i], static_cast<uint16_t>(std::floor(65536.0 * gap + 0.5)))
        << i;
  }
  EXPECT_EQ(kFixedLogCorrection[0], 0);
  EXPECT_EQ(kFixedLogCorrection[1], 224);
  EXPECT_EQ(kFixedLogCorrection[128], 0);
  int largest_at = 0;
  for (int i = 1; i < kFixedLogTableSize; ++i) {
    if (kFixedLogCorrection[i] > kFixedLogCorrection[largest_at]) largest_at = i;
  }
  EXPECT_EQ(largest_at, 57);
  EXPECT_EQ(kFixedLogCorrection[57], 5641);
}

TEST(FixedLogTest, KnownValues) {
  const struct {
    uint32_t x, scale, expected;
  } cases[] = {
      {2, 65536, 45426},  // ln 2 in Q16
      {1, 0, 0},          {1, 1000, 0},     {1, 65536, 0},      {1, 0xFFFFFFFFu, 0},
      {10, 1000, 2303},   {100, 1000, 4605}, {65536, 1000, 11090}, {1u << 20, 1000, 13863},
      // The scale product wraps on purpose: 2954 is the largest scale that
      // stays below 2^32 for every x.
      {0xFFFFFFFFu, 2954, 65526},
      {0xFFFFFFFFu, 2955, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FixedLog(c.x, c.scale), c.expected) << c.x << " x " << c.scale;
  }
}

TEST(FixedLogTest, MatchesStepByStepReference) {
  std::vector<uint32_t> xs;
  for (uint32_t x = 1; x < (1u << 18); ++x) xs.push_back(x);
  for (uint64_t x = 1u << 18; x <= 0xFFFFFFFFull; x += 16411) xs.push_back(static_cast<uint32_t>(x));
  for (int g = 0; g < 32; ++g) {
    const uint32_t p = 1u << g;
    xs.push_back(p);
    xs.push_back(p - 1 == 0 ? 1 : p - 1);
    xs.push_back(p + (p >> 1));
  }
  xs.push_back(0xFFFFFFFFu);
  const uint32_t scales[] = {0, 1, 1000, 2954, 2955, 10000, 65536, 0xFFFFFFFFu};
  for (uint32_t scale : scales) {
    for (uint32_t x : xs) {
      ASSERT_EQ(FixedLog(x, scale), ReferenceFixedLog(x, scale)) << x << " x " << scale;
    }
  }
}

TEST(FixedLogTest, ApproximatesNaturalLogWhereTheProductDoesNotWrap) {
  for (uint64_t x = 1; x <= 0xFFFFFFFFull; x = x < 4096 ? x + 1 : x + x / 997) {
    const double want = 1000.0 * std::log(static_cast<double>(x));
    EXPECT_NEAR(FixedLog(static_cast<uint32_t>(x), 1000), want, 3.0) << x;
  }
}

}  // namespace
}  // namespace osvi
