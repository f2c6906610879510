#include "speech/osvi/nn/output_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace osvi {
namespace {

constexpr double kFullScale = 33554432.0;  // 2^25

// The x values the table tests walk: every segment end and a dense sweep.
std::vector<uint32_t> TableArguments() {
  std::vector<uint32_t> xs;
  for (uint32_t x = 0; x < 4096; ++x) xs.push_back(x);
  for (uint32_t x = 4096; x < (1u << 22); x += 61) xs.push_back(x);
  for (int bit = 1; bit < 32; ++bit) {
    xs.push_back((1u << bit) - 1);
    xs.push_back(1u << bit);
  }
  xs.push_back(0xFFFFFFFFu);
  return xs;
}

// Worst error of each table against its formula, in parts of 2^25, per
// range of x; loose enough for the coarse quadratic rows, tight enough to
// catch a mistyped coefficient.
double ExpTolerance(uint32_t x) {
  if (x < 8192) return 0.0006;
  if (x < 16384) return 0.002;
  if (x < 32768) return 0.007;
  if (x < 131072) return 0.035;  // the coarse quadratic rows
  return 0.007;
}

TEST(FixedTablesTest, ExponentialFollowsItsFormula) {
  for (uint32_t x : TableArguments()) {
    const double want = kFullScale * std::exp(-static_cast<double>(x) / 65536.0);
    const double got = FixedExp2p25(x);
    EXPECT_LE(std::fabs(got - want), ExpTolerance(x) * kFullScale) << "x=" << x;
    EXPECT_GE(got, 0.0) << "x=" << x;
  }
  EXPECT_EQ(FixedExp2p25(0), 33554432);
  EXPECT_EQ(FixedExp2p25(1), 33553920);
  EXPECT_EQ(FixedExp2p25(1048575), 4);
  EXPECT_EQ(FixedExp2p25(1048576), 0);
  EXPECT_EQ(FixedExp2p25(0x80000000u), 0);
}

TEST(FixedTablesTest, LogisticHalvesFollowTheirFormulas) {
  for (uint32_t x : TableArguments()) {
    const double e = static_cast<double>(x) / 65536.0;
    const double want_negative = kFullScale / (1.0 + std::exp(e));
    const double want_positive = kFullScale / (1.0 + std::exp(-e));
    EXPECT_LE(std::fabs(FixedSigmoidNegativeTable(x) - want_negative), 0.0066 * kFullScale)
        << "x=" << x;
    EXPECT_LE(std::fabs(FixedSigmoidPositiveTable(x) - want_positive), 0.0066 * kFullScale)
        << "x=" << x;
    EXPECT_GE(FixedSigmoidNegativeTable(x), 0) << "x=" << x;
    EXPECT_LE(FixedSigmoidPositiveTable(x), 33554432) << "x=" << x;
  }
  EXPECT_EQ(FixedSigmoidNegativeTable(0), 16777216);
  EXPECT_EQ(FixedSigmoidPositiveTable(0), 16777216);
  EXPECT_EQ(FixedSigmoidNegativeTable(1), 16777088);
  EXPECT_EQ(FixedSigmoidPositiveTable(1), 16777344);
  EXPECT_EQ(FixedSigmoidPositiveTable(1u << 20), 33554432);
  EXPECT_EQ(FixedSigmoidPositiveTable(1u << 21), 33554432);
  EXPECT_EQ(FixedSigmoidNegativeTable(1u << 20), 0);
}

TEST(FixedTablesTest, ArgumentIsTheFlooredQuotientOnBothSidesOf65536) {
  const struct {
    uint32_t d;
    int32_t scale;
    uint32_t x;
  } cases[] = {
      {0, 7, 0},
      {1, 1, 65536},
      {3, 2, 98304},
      {65535, 65536, 65535},
      {65536, 65536, 65536},
      {70000, 3, 1529173333},  // 70000 * 65536 / 3 = 1529173333.3
      {65537, 1, 0xFFFFFFFFu}, // 2^32 + 65536 saturates instead of wrapping to 65536
      {65536, 1, 0xFFFFFFFFu}, // 2^32 would wrap to 0, as likely as the maximum
      {5, -1, 0},              // a negative scale divides as its unsigned pattern
  };
  for (const auto& c : cases) EXPECT_EQ(ScaledTableArgument(c.d, c.scale), c.x) << c.d;
}

TEST(FixedSoftmaxTest, TwoEqualValuesShareTheRange) {
  const int32_t values[] = {-4000, -4000};
  uint16_t out[2];
  float work[2];
  FixedSoftmax(values, 2, 100, 32768, out, work);
  EXPECT_EQ(out[0], 16384);
  EXPECT_EQ(out[1], 16384);
  EXPECT_EQ(work[0], 0.5f);
}

TEST(FixedSoftmaxTest, ManyEqualValuesNeitherWrapNorDivideByZero) {
  // 128 values of E(0) = 2^25 sum to exactly 2^32: a 32-bit sum would be 0.
  for (int count : {127, 128, 200, 1000}) {
    std::vector<int32_t> values(count, 0);
    std::vector<uint16_t> out(count);
    std::vector<float> work(count);
    FixedSoftmax(values.data(), count, 1, 32768, out.data(), work.data());
    const uint64_t norm = (static_cast<uint64_t>(count) << 25) >> 15;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(out[i], static_cast<uint16_t>(33554432u / norm)) << count;
      ASSERT_EQ(work[i], static_cast<float>(out[i]) / 32768.0f);
    }
  }
}

TEST(FixedSoftmaxTest, FarBelowTheMaximumIsZeroNotWrappedBack) {
  // d = 65536 with scale 1 is x = 2^32: kept to 32 bits it would be x = 0,
  // and the far smaller value would share the range with the maximum.
  const int32_t values[] = {65536, 0};
  uint16_t out[2];
  float work[2];
  FixedSoftmax(values, 2, 1, 32768, out, work);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], 0);
}

TEST(FixedSoftmaxTest, MatchesTheNormalisedExponentials) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> value(-2000000, 2000000);
  for (int trial = 0; trial < 50; ++trial) {
    const int count = 1 + trial % 9;
    const int32_t scale = trial % 2 ? 1000 : 7;
    std::vector<int32_t> v(count);
    for (auto& x : v) x = value(rng);
    std::vector<uint16_t> out(count);
    std::vector<float> work(count);
    FixedSoftmax(v.data(), count, scale, 32768, out.data(), work.data());
    int32_t max = v[0];
    for (int32_t x : v) max = std::max(max, x);
    uint64_t sum = 0;
    std::vector<uint64_t> g(count);
    for (int i = 0; i < count; ++i) {
      const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(max) - v[i]);
      const uint64_t x = std::min<uint64_t>((d << 16) / scale, 0xFFFFFFFFu);
      g[i] = static_cast<uint32_t>(FixedExp2p25(static_cast<uint32_t>(x)));
      sum += g[i];
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t q = g[i] / (sum >> 15);
      EXPECT_EQ(out[i], q >= 32768 ? 32767 : q) << trial << " " << i;
    }
  }
}

TEST(FixedSigmoidTest, CentreAndSaturation) {
  const int32_t scale = 64;
  // x = |v| * 65536 / 64 = |v| * 1024: v = 1024 gives x = 2^20, 2048 gives 2^21.
  const int32_t values[] = {0, 1024, 2048, INT32_MAX, -2048, INT32_MIN, 64};
  uint16_t out[7];
  float work[7];
  FixedSigmoid(values, 7, scale, 32768, out, work);
  EXPECT_EQ(out[0], 16384);
  EXPECT_EQ(work[0], 0.5f);
  EXPECT_EQ(out[1], 32767);
  EXPECT_EQ(work[1], 32767.0f / 32768.0f);
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], 32767);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[5], 0);
  // v / scale = 1: 32768 / (1 + e^-1) = 23955.8; the table gives within 0.7%.
  EXPECT_NEAR(out[6], 23955.8, 0.007 * 32768);
}

TEST(FixedSigmoidTest, OtherRangesTakeTheHighBitsOfTheProduct) {
  const int32_t values[] = {0, -100000};
  uint16_t out[2];
  float work[2];
  FixedSigmoid(values, 2, 1, 1000, out, work);
  EXPECT_EQ(out[0], 500);  // 2^24 * 1000 >> 25
  EXPECT_EQ(work[0], 0.5f);
  EXPECT_EQ(out[1], 0);
}

TEST(FloatSoftmaxTest, ProbabilitiesAndTheirClampedIntegers) {
  const int32_t equal[] = {500, 500, 500, 500};
  uint16_t out[4];
  float work[4];
  FloatSoftmax(equal, 4, 10, 32768, out, work);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i], 8192);
    EXPECT_EQ(work[i], 0.25f);
  }
  // One value far above the others: p = 1 would be 32768, stored as 32767.
  const int32_t dominated[] = {100000, 0, -100000};
  FloatSoftmax(dominated, 3, 1, 32768, out, work);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(work[0], 1.0f);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
  // ln 3 apart: 1/4 and 3/4.
  const int32_t ratio[] = {0, 109861};
  FloatSoftmax(ratio, 2, 100000, 32768, out, work);
  EXPECT_NEAR(work[0], 0.25f, 1e-5);
  EXPECT_NEAR(out[1], 24576, 1);
}

}  // namespace
}  // namespace osvi
