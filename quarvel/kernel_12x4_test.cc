/*
 * Compares each kernel form that can run here with a plain triple loop over the same packed bytes.
 * Runs supplies repeatable pseudo-random input, Expected computes the wanted accumulators, and
 * Forms lists the functions to try. Separate tests cover the largest byte values, wrapping sums,
 * and the choice of form made by the kernel object.
 */
#include "quarvel/kernel_12x4.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/neon_query.h"
#include "quarvel/uses_neon.h"

namespace quarvel {
namespace {

// Packed runs of `pairs` depth pairs: 24 lhs bytes and 8 rhs bytes a pair.
struct Runs {
  explicit Runs(int32_t pairs, uint32_t seed) : lhs(24 * pairs), rhs(8 * pairs) {
    uint32_t s = seed;
    // The top byte of each generator state is used; the rhs loop carries on from the state the lhs
    // loop left, so one seed fixes both runs.
    for (uint8_t& v : lhs) v = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
    for (uint8_t& v : rhs) v = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
  }
  std::vector<uint8_t> lhs, rhs;
};

// a(i, j) = start(i, j) + sum over levels of lhs(i, level) x rhs(level, j).
std::vector<int32_t> Expected(const Runs& runs, int32_t levels, const std::vector<int32_t>& start,
                              int32_t col_step) {
  // Starting from a copy keeps the entries between columns when col_step is more than 12.
  std::vector<int32_t> want = start;
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 4; ++j) {
      uint32_t a = static_cast<uint32_t>(start[i + j * col_step]);
      for (int32_t level = 0; level < levels; ++level) {
        const int32_t pair = level / 2;
        const int32_t second = level % 2;
        // Level 5 of row 9 lies in pair 2, second half: byte 48 + 16 + 4 + 1 = 69. The rhs byte
        // for column j is then 16 + 4 + j.
        a += static_cast<uint32_t>(runs.lhs[pair * 24 + (i / 4) * 8 + second * 4 + i % 4]) *
             runs.rhs[pair * 8 + second * 4 + j];
      }
      want[i + j * col_step] = static_cast<int32_t>(a);
    }
  }
  return want;
}

using KernelForm = void (*)(const KernelCell&);

std::vector<KernelForm> Forms() {
  std::vector<KernelForm> forms = {&Kernel12x4Depth2Portable};
#if OSVI_NEON_KERNELS
  // The NEON form is compiled in by the build but may run only where the processor has it.
  if (osvi_platform::QueryNeon()) forms.push_back(&Kernel12x4Depth2Neon);
#endif
  return forms;
}

TEST(Kernel12x4Test, FirstLevelZeroStartsFromZeroOthersAddToTheAccumulators) {
  const int32_t col_step = 20;  // accumulators of a 20-row outer block
  for (KernelForm form : Forms()) {
    for (int32_t levels : {2, 4, 16, 688}) {
      for (int32_t first_level : {0, 16}) {
        SCOPED_TRACE(testing::Message() << "levels " << levels << " first " << first_level);
        const Runs runs(levels / 2, levels + first_level);
        std::vector<int32_t> acc(col_step * 4);
        // The first value is 255 below INT32_MAX and the second already wraps to a negative one,
        // so a form that wrongly loads or drops the old accumulators gives different sums.
        for (size_t i = 0; i < acc.size(); ++i) acc[i] = static_cast<int32_t>(0x7FFFFF00u + i * 977u);
        const std::vector<int32_t> start =
            first_level == 0 ? std::vector<int32_t>(acc.size(), 0) : acc;
        std::vector<int32_t> want = Expected(runs, levels, start, col_step);
        // Rows 12 .. 19 of each column are not the cell's: untouched.
        for (int j = 0; j < 4; ++j) {
          for (int i = 12; i < col_step; ++i) want[i + j * col_step] = acc[i + j * col_step];
        }
        form(KernelCell{acc.data(), 1, col_step, runs.lhs.data(), runs.rhs.data(), first_level,
                        levels});
        EXPECT_EQ(acc, want);
      }
    }
  }
}

TEST(Kernel12x4Test, AllBytes255AtDepth2048) {
  for (KernelForm form : Forms()) {
    std::vector<uint8_t> lhs(24 * 1024, 255), rhs(8 * 1024, 255);
    // With first_level 0 the -1 must be discarded; each sum is then 2048 x 255 x 255 = 133171200.
    std::vector<int32_t> acc(48, -1);
    form(KernelCell{acc.data(), 1, 12, lhs.data(), rhs.data(), 0, 2048});
    for (int32_t a : acc) EXPECT_EQ(a, 133171200);
  }
}

TEST(Kernel12x4Test, SumsWrapIn32Bits) {
  for (KernelForm form : Forms()) {
    std::vector<uint8_t> lhs(24, 255), rhs(8, 255);
    std::vector<int32_t> acc(48, INT32_MAX);
    // A nonzero first_level makes the kernel load INT32_MAX, and two levels of 255 x 255 = 65025
    // push it past the signed range.
    form(KernelCell{acc.data(), 1, 12, lhs.data(), rhs.data(), 2, 2});
    for (int32_t a : acc) {
      EXPECT_EQ(a, static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) + 2u * 65025u));
    }
  }
}

TEST(Kernel12x4Test, TheKernelObjectTakesTheFormTheProcessorAllows) {
  const Kernel12x4Depth2 kernel;
  EXPECT_STREQ(kernel.Describe(), "NEON, 12x4, depth 2");
  const Runs runs(8, 3);
  for (int forced : {0, 1}) {
    // A setting for which the override returns false is skipped.
    if (!osvi_platform::SetNeonOverrideForTest(forced)) continue;
    std::vector<int32_t> acc(48, 0);
    kernel.Run(acc.data(), 1, 12, runs.lhs.data(), runs.rhs.data(), 0, 16);
    EXPECT_EQ(acc, Expected(runs, 16, std::vector<int32_t>(48, 0), 12));
    // Both forms give the same bits, so the sums cannot show which one ran; this checks the
    // condition that Run branches on.
    EXPECT_EQ(UsesNeon(), forced == 1);
  }
  osvi_platform::SetNeonOverrideForTest(-1);
}

}  // namespace
}  // namespace quarvel
