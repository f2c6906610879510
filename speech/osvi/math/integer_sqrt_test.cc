#include "speech/osvi/math/integer_sqrt.h"

#include <cmath>
#include <cstdint>
#include <random>

#include "gtest/gtest.h"

namespace osvi {
namespace {

// floor(sqrt(v)) from a floating-point guess corrected in exact integer
// arithmetic, then rounded up when the remainder v - r^2 exceeds r.
uint64_t ReferenceRoundedSqrt(uint64_t v, uint64_t cap) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  if (r > 0xFFFFFFFFull) r = 0xFFFFFFFFull;
  while (r * r > v) --r;
  while (r < 0xFFFFFFFFull && (r + 1) * (r + 1) <= v) ++r;
  if (v - r * r > r && r < cap) ++r;
  return r;
}

uint16_t ReferenceSqrt32(uint32_t a) {
  return static_cast<uint16_t>(ReferenceRoundedSqrt(a, 0xFFFF));
}
uint32_t ReferenceSqrt64(uint64_t v) {
  return static_cast<uint32_t>(ReferenceRoundedSqrt(v, 0xFFFFFFFFull));
}

TEST(IntegerSqrtTest, Sqrt32EdgeValues) {
  const struct {
    uint32_t a;
    uint16_t root;
  } cases[] = {
      {0, 0},          {1, 1},          {2, 1},          {3, 2},
      {4, 2},          {6, 2},          {7, 3},          {12, 3},
      {13, 4},         {65535, 256},    {4294836225u, 65535},  // 65535^2
      {4294901760u, 65535},                                   // 65535^2 + 65535
      {4294901761u, 65535},  // would round to 65536: capped
      {4294967295u, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(Sqrt32(c.a), c.root) << c.a;
}

TEST(IntegerSqrtTest, Sqrt32MatchesRoundedRootOverDenseSamples) {
  for (uint32_t a = 0; a < (1u << 20); ++a) {
    ASSERT_EQ(Sqrt32(a), ReferenceSqrt32(a)) << a;
  }
  // A stride through the whole range (prime step, so every residue class of
  // small moduli is visited).
  for (uint64_t a = 1u << 20; a <= 0xFFFFFFFFull; a += 65521) {
    ASSERT_EQ(Sqrt32(static_cast<uint32_t>(a)), ReferenceSqrt32(static_cast<uint32_t>(a))) << a;
  }
}

TEST(IntegerSqrtTest, Sqrt32AroundEveryPerfectSquareAndMidpoint) {
  for (uint64_t r = 1; r <= 65535; ++r) {
    const uint64_t sq = r * r;
    // r^2 - 1, r^2, r^2 + 1 and both sides of the rounding point r^2 + r.
    for (uint64_t a : {sq - 1, sq, sq + 1, sq + r, sq + r + 1}) {
      if (a > 0xFFFFFFFFull) continue;
      ASSERT_EQ(Sqrt32(static_cast<uint32_t>(a)), ReferenceSqrt32(static_cast<uint32_t>(a)))
          << a;
    }
    EXPECT_EQ(Sqrt32(static_cast<uint32_t>(sq)), r);
  }
}

TEST(IntegerSqrtTest, Sqrt64EdgeValues) {
  const struct {
    uint32_t low, high;
    uint32_t root;
  } cases[] = {
      {0, 0, 0},
      {4294967295u, 0, 65535},         // high 0 takes the 32-bit rule and its cap
      {0, 1, 65536},                    // 2^32
      {65535, 1, 65536},                // 2^32 + 65535: 65536.49999
      {65537, 1, 65537},                // 2^32 + 65537: just past 65536.5
      {1, 0xFFFFFFFEu, 4294967295u},    // (2^32 - 1)^2
      {0xFFFFFFFFu, 0xFFFFFFFFu, 4294967295u},  // 2^64 - 1: capped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sqrt64(c.low, c.high), c.root) << c.high << ":" << c.low;
  }
}

TEST(IntegerSqrtTest, Sqrt64WithZeroHighWordIsSqrt32) {
  for (uint64_t a = 0; a <= 0xFFFFFFFFull; a += 40009) {
    ASSERT_EQ(Sqrt64(static_cast<uint32_t>(a), 0), Sqrt32(static_cast<uint32_t>(a))) << a;
  }
}

TEST(IntegerSqrtTest, Sqrt64MatchesRoundedRootOnRandomAndNearSquareValues) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200000; ++i) {
    uint64_t v = rng();
    v >>= (i % 32);  // spread the magnitudes over the upper 32 bit lengths
    if ((v >> 32) == 0) v |= 1ull << 32;
    ASSERT_EQ(Sqrt64(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)),
              ReferenceSqrt64(v))
        << v;
  }
  for (uint64_t r = 0xFFFFFFFFull - 3000; r <= 0xFFFFFFFFull; ++r) {
    const uint64_t sq = r * r;
    for (uint64_t v : {sq - 1, sq, sq + 1, sq + r, sq + r + 1}) {
      if (v < sq - 1) continue;  // sq + r + 1 wrapped past 2^64
      ASSERT_EQ(Sqrt64(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)),
                ReferenceSqrt64(v))
          << v;
    }
  }
}

}  // namespace
}  // namespace osvi
