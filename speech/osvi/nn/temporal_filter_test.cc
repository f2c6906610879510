/*
 * Checks the temporal filters against independently written reference formulas. Seeded random
 * inputs run through a table of shapes, scales and activation types; a helper recomputes each
 * channel's wrapped sum, and one of two rule functions turns it into the expected output. The int8
 * tests repeat this for each kernel set the process can run, expecting the reciprocal rule in the
 * NEON blocks and the integer rule elsewhere. A last hand-worked case pins down where the two
 * rules part.
 */
#include "speech/osvi/nn/temporal_filter.h"

#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/math/int_arith.h"
#include "speech/osvi/nn/neon_choice.h"
#include "speech/osvi/nn/testing/kernel_paths_test_util.h"

namespace osvi {
namespace {

using osvi_nn_testing::AvailableKernelSets;
using osvi_nn_testing::ScopedKernelSet;

// Takes 64 bits so that a quotient outside the int32 range is clamped rather than cut.
int32_t Clamp8(int64_t v) { return v > 127 ? 127 : (v < -128 ? -128 : static_cast<int32_t>(v)); }

// The sum plus bias of channel k, in 64 bits and then wrapped to 32.
template <typename In>
int32_t ChannelSum(const std::vector<In>& x, const std::vector<int8_t>& w,
                   const std::vector<int32_t>* biases, int k, int channels, int taps) {
  // Summing in 64 bits avoids overflow here, and keeping the low 32 bits at the end gives the same
  // value as wrapping at each step.
  int64_t sum = 0;
  for (int t = 0; t < taps; ++t) sum += static_cast<int64_t>(w[k + t * channels]) * x[k + t * channels];
  if (biases) sum += (*biases)[k];
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

// The integer rule: divide, clamp, then drop negatives for activation 0.
int32_t IntegerRule(int32_t sum, int32_t scale, int32_t activation) {
  // Divide in 64 bits: the smallest int32 divided by -1 does not fit in 32.
  const int64_t q = static_cast<int64_t>(sum) / scale;
  int32_t v = Clamp8(q);
  if (activation == 0 && v < 0) v = 0;
  return v;
}

// The rule of the NEON form's eight-channel blocks: float reciprocal.
int32_t ReciprocalRule(int32_t sum, int32_t scale, int32_t activation) {
  const float r = static_cast<float>(1.0 / static_cast<double>(scale));
  // The steps copy the NEON order: round the sum to float, multiply, truncate with saturation,
  // then clamp. Doing this in double could land on the other side of a whole number.
  int32_t v = Clamp8(SaturatingToInt32(static_cast<float>(sum) * r));
  if (activation != 1 && v < 0) v = 0;
  return v;
}

// One filter shape with its scaling; when biases is false the tests pass a null bias pointer.
struct FilterCase {
  int channels, taps, scale, activation;
  bool biases;
};

// The channel counts cover fewer than 8 (tail only), exact multiples of 8 (no tail) and mixtures
// such as 21 = 16 + 5. Negative scales and activation types 2 and 3 are included because the two
// rules treat types above 1 differently.
const FilterCase kCases[] = {
    {1, 1, 1, 0, true},    {3, 5, 7, 1, false},  {8, 3, 100, 0, true},  {13, 4, -9, 1, true},
    {16, 2, 3, 2, true},   {21, 7, 250, 0, false}, {40, 3, 1, 1, true}, {17, 1, -1, 3, true},
};

TEST(TemporalFilterTest, Int16FormMatchesTheFormula) {
  // A fixed seed keeps the inputs the same from run to run with a given standard library.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> i16(-32768, 32767), i8(-128, 127), bias(-300000, 300000);
  for (const FilterCase& c : kCases) {
    std::vector<int16_t> x(c.channels * c.taps);
    std::vector<int8_t> w(x.size());
    std::vector<int32_t> b(c.channels);
    for (auto& v : x) v = static_cast<int16_t>(i16(rng));
    for (auto& v : w) v = static_cast<int8_t>(i8(rng));
    for (auto& v : b) v = bias(rng);
    // Prefilling with 99 makes an entry the filter failed to write likely to show up as a
    // mismatch.
    std::vector<int8_t> out(c.channels, 99);
    Int16TemporalFilter(x.data(), w.data(), c.biases ? b.data() : nullptr, c.channels, c.taps,
                        c.scale, c.activation, out.data());
    for (int k = 0; k < c.channels; ++k) {
      const int32_t sum = ChannelSum(x, w, c.biases ? &b : nullptr, k, c.channels, c.taps);
      EXPECT_EQ(out[k], IntegerRule(sum, c.scale, c.activation)) << c.channels << " k=" << k;
    }
  }
}

TEST(TemporalFilterTest, Int8FormsMatchTheirRules) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> i8(-128, 127), bias(-3000, 3000);
  for (const FilterCase& c : kCases) {
    std::vector<int8_t> x(c.channels * c.taps), w(x.size());
    std::vector<int32_t> b(c.channels);
    for (auto& v : x) v = static_cast<int8_t>(i8(rng));
    for (auto& v : w) v = static_cast<int8_t>(i8(rng));
    for (auto& v : b) v = bias(rng);
    const std::vector<int32_t>* biases = c.biases ? &b : nullptr;
    for (int set : AvailableKernelSets()) {
      // The override lasts for one pass of the loop, and the dispatcher called below picks its
      // form by it.
      ScopedKernelSet scoped(set);
      std::vector<int8_t> out(c.channels, 99);
      Int8TemporalFilter(x.data(), w.data(), c.biases ? b.data() : nullptr, c.channels, c.taps,
                         c.scale, c.activation, out.data());
      // This must mirror the block size in the NEON kernel: channels from blocked upward are
      // expected to follow the integer rule even in set 1.
      const int blocked = set == 1 ? (c.channels & ~7) : 0;
      for (int k = 0; k < c.channels; ++k) {
        const int32_t sum = ChannelSum(x, w, biases, k, c.channels, c.taps);
        const int32_t want = k < blocked ? ReciprocalRule(sum, c.scale, c.activation)
                                         : IntegerRule(sum, c.scale, c.activation);
        EXPECT_EQ(out[k], want) << "set " << set << " channels " << c.channels << " k=" << k;
      }
    }
  }
}

TEST(TemporalFilterTest, NeonBlocksDifferFromTheIntegerRuleOnlyAsDescribed) {
  // One block of 8 channels, scale 3: a sum of 7 gives 2 either way, but with
  // activation type 2 the integer rule keeps -15 / 3 = -5 while the NEON
  // block makes it non-negative.
  std::vector<int8_t> x(8, 1), w = {7, -15, 7, -15, 7, -15, 7, -15};
  std::vector<int32_t> b = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int set : AvailableKernelSets()) {
    ScopedKernelSet scoped(set);
    std::vector<int8_t> out(8);
    Int8TemporalFilter(x.data(), w.data(), b.data(), 8, 1, 3, 2, out.data());
    EXPECT_EQ(out[0], 2);
    // The reciprocal gives -5 here too; what differs is the activation step, which keeps negatives
    // in NEON blocks for type 1 alone.
    EXPECT_EQ(out[1], set == 1 ? 0 : -5);
  }
}

}  // namespace
}  // namespace osvi
