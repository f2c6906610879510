/*
 * Checks that the dispatching dot products read exactly the padded length and wrap in 32 bits,
 * with the same result on each kernel set the build offers. ReferenceDot supplies the expected
 * value for random data; the other cases use sums worked out by hand. The kernel choice is state
 * outside the tests, so it is changed through a scoped object or set back at the end of the test.
 */
#include "speech/osvi/nn/dot_product.h"

#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "platform/neon_query.h"
#include "speech/osvi/nn/neon_choice.h"
#include "speech/osvi/nn/testing/kernel_paths_test_util.h"

namespace osvi {
namespace {

using osvi_nn_testing::AvailableKernelSets;
using osvi_nn_testing::ScopedKernelSet;

// Plain 64-bit sum, reduced to 32 bits the way two's complement wraps.
template <typename A>
int32_t ReferenceDot(const std::vector<A>& a, const std::vector<int8_t>& b, size_t n) {
  // No overflow can occur here: a product is at most 2^22 in magnitude, so 64 bits leave ample
  // room for these lengths. Reducing once at the end equals wrapping at each step.
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<int64_t>(a[i]) * b[i];
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

TEST(CpuHasNeonTest, FollowsTheProcessorAndTheOverride) {
  // The ARM tests run on an emulated core with NEON and on one without.
  EXPECT_EQ(CpuHasNeon(), kNeonKernelsBuilt && osvi_platform::QueryNeon());
#if !defined(__arm__)
  EXPECT_FALSE(CpuHasNeon());
#endif
  ASSERT_TRUE(osvi_platform::SetNeonOverrideForTest(0));
  // CpuHasNeon() has already been called above, so an answer cached from that first call would
  // fail here on a core with NEON.
  EXPECT_FALSE(CpuHasNeon());
  osvi_platform::SetNeonOverrideForTest(-1);
}

TEST(DotProductTest, LengthsRoundUpToWholeGroups) {
  const struct {
    int32_t length;
    uint32_t group4, group8;
  } cases[] = {{-5, 0, 0}, {0, 0, 0}, {1, 4, 8}, {4, 4, 8}, {5, 8, 8}, {8, 8, 8}, {9, 12, 16}};
  // Length 9 gives (9 + 3) & ~3 = 12 and (9 + 7) & ~7 = 16. A negative length must give 0, not a
  // huge unsigned count.
  for (const auto& c : cases) {
    EXPECT_EQ(Int16DotGroupLength(c.length), c.group4) << c.length;
    EXPECT_EQ(Int8DotGroupLength(c.length), c.group8) << c.length;
  }
}

TEST(DotProductTest, ReadsThePaddedLengthOnly) {
  // Length 5 reads 8 int16 values (two groups of 4) and 8 int8 values.
  std::vector<int16_t> x = {1, 1, 1, 1, 1, 1, 1, 1, 1000, 1000};
  std::vector<int8_t> w = {1, 2, 3, 4, 5, 6, 7, 8, 100, 100, 100, 100, 100, 100, 100, 100, 9};
  for (int set : AvailableKernelSets()) {
    ScopedKernelSet scoped(set);
    EXPECT_EQ(Int16Int8DotProduct(x.data(), w.data(), 5), 36);
    EXPECT_EQ(Int16Int8DotProduct(x.data(), w.data(), 4), 10);
    std::vector<int8_t> a(17, 1);
    EXPECT_EQ(Int8DotProduct(a.data(), w.data(), 5), 36);
    // Length 9 reads 16 values: 36 from the first eight and 8 * 100 from the next eight. Reading
    // the 9 at index 16 as well would give 845.
    EXPECT_EQ(Int8DotProduct(a.data(), w.data(), 9), 36 + 800);
    EXPECT_EQ(Int8DotProduct(a.data(), w.data(), 0), 0);
  }
}

TEST(DotProductTest, RandomAndExtremeInputsMatchTheWrappedSumOnEveryKernelSet) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> i16(-32768, 32767);
  std::uniform_int_distribution<int> i8(-128, 127);
  for (int trial = 0; trial < 60; ++trial) {
    // The first 30 trials take lengths 1 to 30 and so reach the short tails after the 16-element
    // loops; later ones run from 482 to 947.
    const int32_t length = trial < 30 ? trial + 1 : 16 * trial + trial % 7;
    // Rounding up to 8 never gives less than rounding up to 4, so one buffer size serves both
    // kernels. The padding holds data rather than zeros, so a kernel that stopped at the bare
    // length would usually be caught.
    const size_t padded = Int8DotGroupLength(length);
    std::vector<int16_t> x(padded);
    std::vector<int8_t> a(padded), w(padded);
    for (size_t i = 0; i < padded; ++i) {
      if (trial % 3 == 0) {  // the extremes: every product is -32768 * -128 or -128 * -128
        x[i] = -32768;
        a[i] = -128;
        w[i] = -128;
      } else {
        x[i] = static_cast<int16_t>(i16(rng));
        a[i] = static_cast<int8_t>(i8(rng));
        w[i] = static_cast<int8_t>(i8(rng));
      }
    }
    const int32_t want16 = ReferenceDot(x, w, Int16DotGroupLength(length));
    const int32_t want8 = ReferenceDot(a, w, padded);
    for (int set : AvailableKernelSets()) {
      ScopedKernelSet scoped(set);
      EXPECT_EQ(Int16Int8DotProduct(x.data(), w.data(), length), want16) << trial << " " << set;
      EXPECT_EQ(Int8DotProduct(a.data(), w.data(), length), want8) << trial << " " << set;
    }
  }
}

TEST(DotProductTest, LongExtremeSumWrapsIdenticallyOnBothKernelSets) {
  // 2^22 per product; 1024 products sum to 2^32 and wrap to 0, 1028 to 2^24.
  std::vector<int16_t> x(1028, -32768);
  std::vector<int8_t> w(1028, -128);
  for (int set : AvailableKernelSets()) {
    ScopedKernelSet scoped(set);
    EXPECT_EQ(Int16Int8DotProduct(x.data(), w.data(), 1024), 0);
    EXPECT_EQ(Int16Int8DotProduct(x.data(), w.data(), 1028), 1 << 24);
    // 512 products of 2^22 make 2^31, one past INT32_MAX, which wraps to INT32_MIN.
    EXPECT_EQ(Int16Int8DotProduct(x.data(), w.data(), 512), INT32_MIN);
  }
}

}  // namespace
}  // namespace osvi
