/*
 * Checks the Hann windows and the pre-emphasis pair against fixed Q12 values and against the
 * formula recomputed in the test. Q12Window supplies int16 windows, while the float windows come
 * straight from InitWindow. The tests share no state.
 */
#include "speech/osvi/math/window.h"

#include <math.h>

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace osvi {
namespace {

std::vector<int16_t> Q12Window(int32_t n, bool use_sqrt) {
  // Starting at -1 exposes an element that InitWindow skipped, since a Q12 window value lies
  // between 0 and 4096.
  std::vector<int16_t> w(n, -1);
  InitWindow(n, kWindowQ12, w.data(), use_sqrt ? 1 : 0);
  return w;
}

struct WindowValue {
  int32_t n;
  bool use_sqrt;
  int32_t index;
  int16_t expected;
};

TEST(WindowTest, Q12ValuesOfTheFrontEndWindows) {
  // For n = 400, index 0 has the angle 0.00785, so w is about 0.0000154 and rounds to 0, while its
  // square root, 0.00393, gives 16.
  const WindowValue cases[] = {
      {400, false, 0, 0},     {400, false, 1, 1},     {400, false, 100, 2064},
      {400, false, 199, 4096}, {400, false, 200, 4096}, {400, false, 399, 0},
      {400, true, 0, 16},     {400, true, 100, 2908},  {2048, false, 512, 2051},
      {2048, true, 512, 2899},
  };
  for (const WindowValue& c : cases) {
    EXPECT_EQ(Q12Window(c.n, c.use_sqrt)[c.index], c.expected)
        << "n=" << c.n << " sqrt=" << c.use_sqrt << " i=" << c.index;
  }
}

TEST(WindowTest, FloatValuesFollowTheHannFormula) {
  for (int32_t n : {1, 2, 3, 400, 512}) {
    for (int use_sqrt : {0, 1}) {
      std::vector<float> w(n);
      InitWindow(n, kWindowFloat, w.data(), use_sqrt);
      // The exact comparison below needs the same mix of single and double precision as
      // InitWindow; a step formed wholly in double could change the last bit.
      const double step = static_cast<double>(6.2831855f / static_cast<float>(n));
      for (int32_t i = 0; i < n; ++i) {
        float expected = static_cast<float>(0.5 - 0.5 * cos((i + 0.5) * step));
        if (use_sqrt) expected = sqrtf(expected);
        ASSERT_EQ(w[i], expected) << n << " " << i;
      }
    }
  }
}

TEST(WindowTest, Q12IsTheFloatWindowRoundedHalfUp) {
  for (int32_t n : {2, 7, 400, 1024}) {
    std::vector<float> w(n);
    InitWindow(n, kWindowFloat, w.data(), 0);
    const std::vector<int16_t> q = Q12Window(n, false);
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_EQ(q[i], static_cast<int16_t>(floor(static_cast<double>(w[i] * 4096.0f) + 0.5)));
      ASSERT_GE(q[i], 0);
      ASSERT_LE(q[i], 4096);
    }
  }
}

TEST(WindowTest, UnknownFormatsAndEmptyLengthsWriteNothing) {
  std::vector<int16_t> w(8, -7);
  InitWindow(8, 2, w.data(), 0);
  InitWindow(0, kWindowQ12, w.data(), 0);
  InitWindow(-3, kWindowQ12, w.data(), 0);
  EXPECT_EQ(w, std::vector<int16_t>(8, -7));
}

TEST(PreemphasisTest, Q12Pair) {
  struct Case {
    float p;
    int16_t preemp, one_minus;
  };
  // 0.97 * 4096 = 3973.12 rounds to 3973, and 0.03 * 4096 = 122.88 rounds to 123.
  const Case cases[] = {{0.97f, 3973, 123}, {0.0f, 0, 4096}, {1.0f, 4096, 0}, {0.5f, 2048, 2048}};
  for (const Case& c : cases) {
    int16_t preemp = -1, one_minus = -1;
    ComputePreemphasis(c.p, &preemp, &one_minus);
    EXPECT_EQ(preemp, c.preemp) << c.p;
    EXPECT_EQ(one_minus, c.one_minus) << c.p;
  }
}

TEST(PreemphasisTest, Q12RangeCheck) {
  // 7.9997 * 4096 is about 32766.8 and rounds to 32767, the int16 maximum; 8.0 gives 32768, one
  // too many.
  EXPECT_TRUE(Q12FitsInt16(7.9997f));
  EXPECT_FALSE(Q12FitsInt16(8.0f));
  EXPECT_TRUE(Q12FitsInt16(-8.0f));
  EXPECT_FALSE(Q12FitsInt16(-8.001f));
  EXPECT_FALSE(Q12FitsInt16(NAN));
  EXPECT_FALSE(Q12FitsInt16(INFINITY));
}

}  // namespace
}  // namespace osvi
