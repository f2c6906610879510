/*
 * Checks the per-bin eraser from its parts up to the whole: the closed-form solvers against a
 * general elimination, the correlation recursion against a replay in double precision, then the
 * step's threshold, counter and convergence. Tests either plant correlations or coefficients in a
 * state and look at the outcome, or drive SubbandEraserStep frame by frame. The states come from
 * the fixture's arena and are released together with it after each test.
 */
#include "speech/osvi/echo_canceller/subband_eraser.h"

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"

namespace osvi {
namespace {

using Complex = std::complex<double>;

Complex ToComplex(ComplexFloat c) { return {c.real, c.imag}; }
ComplexFloat ToFloat(Complex c) { return {static_cast<float>(c.real()), static_cast<float>(c.imag())}; }

class SubbandEraserTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  // Builds a state from settings written to the shared data_. A later call overwrites them, so a
  // test that steps a state must pass data_ as its own Make left it. A max_lag of n gives
  // correlations of n + 1 entries, lag 0 included.
  SubbandEraserState* Make(int32_t max_lag, int16_t order, int32_t update_rate, float threshold,
                           float forgetting_factor = 0.9f) {
    data_.cross_correlation_data = {max_lag, forgetting_factor};
    data_.predictor_order = order;
    data_.update_rate = update_rate;
    data_.threshold = threshold;
    SubbandEraserState* state =
        static_cast<SubbandEraserState*>(ArenaAlloc(&arena_, 16, sizeof(SubbandEraserState), 1));
    EXPECT_TRUE(AllocSubbandEraserState(&data_, state, &arena_));
    return state;
  }

  MemoryArena arena_;
  SubbandEraserData data_;
};

// Solves T w = c for the Hermitian Toeplitz T of a by Gaussian elimination.
std::vector<Complex> DirectSolve(const std::vector<Complex>& a, const std::vector<Complex>& c) {
  const size_t p = c.size();
  std::vector<std::vector<Complex>> m(p, std::vector<Complex>(p + 1));
  for (size_t i = 0; i < p; ++i) {
    for (size_t j = 0; j < p; ++j) {
      // Same layout as the solvers assume: a below the diagonal, its conjugate above. For a = (2,
      // i) the rows are (2, -i) and (i, 2).
      m[i][j] = i == j ? Complex(a[0].real(), 0) : (i > j ? a[i - j] : std::conj(a[j - i]));
    }
    m[i][p] = c[i];
  }
  // Clears each column above and below the pivot, so that no back substitution is needed and each
  // unknown is left as one division. Picking the largest remaining entry as pivot avoids dividing
  // by a small one.
  for (size_t col = 0; col < p; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < p; ++r) {
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    }
    std::swap(m[col], m[pivot]);
    for (size_t r = 0; r < p; ++r) {
      if (r == col) continue;
      // Taken as a copy before the inner loop, whose first pass sets m[r][col] to zero. That loop
      // runs through k = p to carry the right-hand side along.
      const Complex f = m[r][col] / m[col][col];
      for (size_t k = col; k <= p; ++k) m[r][k] -= f * m[col][k];
    }
  }
  std::vector<Complex> w(p);
  for (size_t i = 0; i < p; ++i) w[i] = m[i][p] / m[i][i];
  return w;
}

// Writes the estimates directly, past the recursion, so a solver can be tested on chosen numbers.
// Neither vector may be longer than the state's max_lag + 1 entries.
void SetCorrelations(SubbandEraserState* state, const std::vector<Complex>& a,
                     const std::vector<Complex>& c) {
  for (size_t k = 0; k < a.size(); ++k) state->auto_correlation_state.cross_correlation[k] = ToFloat(a[k]);
  for (size_t k = 0; k < c.size(); ++k) state->cross_correlation_state.cross_correlation[k] = ToFloat(c[k]);
}

TEST_F(SubbandEraserTest, ClosedFormSolvesMatchADirectSolve) {
  // An AR(1)-like auto-correlation a_k = r^k e^{ik theta} (positive
  // definite), and an arbitrary right-hand side.
  std::vector<Complex> a(4), c(4);
  // The magnitudes are 2, 1.2, 0.72 and 0.432. Phases that grow with k make the off-diagonal terms
  // complex, so a misplaced conjugate in a solver shows up.
  for (int k = 0; k < 4; ++k) a[k] = std::polar(std::pow(0.6, k), 0.7 * k) * 2.0;
  c = {Complex(0.8, -0.3), Complex(-0.2, 0.5), Complex(0.1, 0.1), Complex(0.4, 0)};
  for (int16_t order = 1; order <= 3; ++order) {
    SCOPED_TRACE(order);
    SubbandEraserState* state = Make(3, order, 25, 0.0f);
    SetCorrelations(state, a, c);
    SolvePredictionCoefficients(state);
    const std::vector<Complex> w =
        DirectSolve(std::vector<Complex>(a.begin(), a.begin() + order),
                    std::vector<Complex>(c.begin(), c.begin() + order));
    for (int k = 0; k < order; ++k) {
      const Complex got = ToComplex(state->prediction_coefficient_conjugates[k]);
      EXPECT_NEAR(got.real(), std::conj(w[k]).real(), 1e-5) << k;
      EXPECT_NEAR(got.imag(), std::conj(w[k]).imag(), 1e-5) << k;
    }
  }
}

TEST_F(SubbandEraserTest, SingularSystems) {
  // Order 1 on a silent bin keeps its coefficient instead of dividing 0 by 0.
  SubbandEraserState* one = Make(0, 1, 25, 0.0f);
  // Values other than zero, so that a kept coefficient can be told from one overwritten with zero.
  one->prediction_coefficient_conjugates[0] = {0.25f, -0.5f};
  SolvePredictionCoefficients(one);
  EXPECT_EQ(one->prediction_coefficient_conjugates[0].real, 0.25f);
  EXPECT_EQ(one->prediction_coefficient_conjugates[0].imag, -0.5f);

  // Orders 2 and 3 divide by 1e-6 in place of an exact zero determinant.
  SubbandEraserState* two = Make(1, 2, 25, 0.0f);
  SetCorrelations(two, {Complex(1, 0), Complex(1, 0)}, {Complex(1e-6, 0), Complex(0, 0)});
  SolvePredictionCoefficients(two);
  // conj(w0) = (a0 conj(c0) - a1 conj(c1)) / 1e-6 = 1e-6 / 1e-6.
  EXPECT_FLOAT_EQ(two->prediction_coefficient_conjugates[0].real, 1.0f);
  // conj(w1) = (a0 conj(c1) - conj(a1) conj(c0)) / 1e-6 = -1e-6 / 1e-6.
  EXPECT_FLOAT_EQ(two->prediction_coefficient_conjugates[1].real, -1.0f);

  SubbandEraserState* three = Make(2, 3, 25, 0.0f);
  // With a zero auto-correlation every cofactor is zero too, so each coefficient is 0 / 1e-6 = 0
  // where an unguarded division would give NaN.
  SetCorrelations(three, {Complex(0, 0), Complex(0, 0), Complex(0, 0)},
                  {Complex(1, 0), Complex(0, 0), Complex(0, 0)});
  SolvePredictionCoefficients(three);
  for (int k = 0; k < 3; ++k) {
    EXPECT_FALSE(std::isnan(three->prediction_coefficient_conjugates[k].real));
    EXPECT_EQ(three->prediction_coefficient_conjugates[k].real, 0.0f);
  }
}

TEST_F(SubbandEraserTest, OtherOrdersPredictNothing) {
  // The negative threshold lets every frame update the statistics. Ten steps take the ring of five
  // past values round twice, and the output must equal y exactly.
  SubbandEraserState* state = Make(3, 5, 1, -1.0f);
  const ComplexFloat r = {1.0f, 2.0f}, y = {3.0f, -1.0f};
  for (int i = 0; i < 10; ++i) {
    const ComplexFloat e = SubbandEraserStep(r, y, &data_, state);
    EXPECT_EQ(e.real, y.real);
    EXPECT_EQ(e.imag, y.imag);
  }
}

TEST_F(SubbandEraserTest, UpdateCrossCorrelationFollowsItsRecursion) {
  SubbandEraserState* state = Make(2, 3, 25, 0.0f);
  CrossCorrelationState* cc = &state->cross_correlation_state;
  const float f = 0.75f;
  std::vector<Complex> stored, expected(3);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int t = 0; t < 7; ++t) {
    const ComplexFloat y = {u(rng), u(rng)}, x = {u(rng), u(rng)};
    UpdateCrossCorrelation(cc, y, x, f);
    stored.insert(stored.begin(), std::conj(ToComplex(x)));
    for (int k = 0; k < 3; ++k) {
      // Lags not yet reached count as zero, as in a ring that starts zero-filled.
      const Complex p = k < static_cast<int>(stored.size()) ? stored[k] : Complex(0, 0);
      expected[k] = static_cast<double>(1.0f - f) * (p * ToComplex(y)) + static_cast<double>(f) * expected[k];
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(cc->cross_correlation[k].real, expected[k].real(), 1e-6) << t << " " << k;
      EXPECT_NEAR(cc->cross_correlation[k].imag, expected[k].imag(), 1e-6) << t << " " << k;
    }
    // A max_lag of 2 makes a ring of three entries, so after the seventh update the head is at 1.
    EXPECT_EQ(cc->past_value_conjugate_head, (t + 1) % 3);
  }
}

// A bin at or below the threshold leaves the statistics alone but is still
// a past value of the prediction.
TEST_F(SubbandEraserTest, QuietReferenceIsPushedButNotLearnedFrom) {
  // The update rate of 100 is far above the two steps taken, so no solve replaces the coefficients
  // planted below.
  SubbandEraserState* state = Make(3, 2, 100, 1.0f);
  state->prediction_coefficient_conjugates[0] = {0.5f, 0.0f};
  state->prediction_coefficient_conjugates[1] = {0.0f, -1.0f};  // w1 = i
  const ComplexFloat quiet = {0.6f, 0.8f};  // power exactly 1.0 (to float rounding)
  const float power = quiet.real * quiet.real + quiet.imag * quiet.imag;
  ASSERT_LE(power, 1.0f);
  const ComplexFloat y = {1.0f, 1.0f};
  ComplexFloat e = SubbandEraserStep(quiet, y, &data_, state);
  // The counter starts at 1, so this value means that no update was counted.
  EXPECT_EQ(state->update_counter, 1);
  EXPECT_EQ(state->auto_correlation_state.past_value_conjugate_head, 0);
  EXPECT_EQ(state->cross_correlation_state.cross_correlation[0].real, 0.0f);
  // s = w0 r = 0.5 (0.6 + 0.8i)
  EXPECT_FLOAT_EQ(e.real, 1.0f - 0.3f);
  EXPECT_FLOAT_EQ(e.imag, 1.0f - 0.4f);
  const ComplexFloat loud = {2.0f, 0.0f};
  e = SubbandEraserStep(loud, y, &data_, state);
  EXPECT_EQ(state->update_counter, 2);
  // The second frame is the first one stored here: the correlations skipped the quiet frame, while
  // the prediction below still uses it as lag 1.
  EXPECT_EQ(state->auto_correlation_state.past_value_conjugate_head, 1);
  // s = 0.5 * 2 + i * (0.6 + 0.8i) = 1 - 0.8 + 0.6i
  EXPECT_FLOAT_EQ(e.real, 1.0f - 0.2f);
  EXPECT_FLOAT_EQ(e.imag, 1.0f - 0.6f);
}

// The first solve comes after update_rate - 1 updates; the counter restarts.
TEST_F(SubbandEraserTest, SolvesEveryUpdateRateUpdates) {
  // From its start at 1 the counter goes to 2 and then 3, where it meets the rate, so the first
  // solve falls in the second step.
  SubbandEraserState* state = Make(0, 1, 3, 0.0f, 0.5f);
  const ComplexFloat r = {1.0f, 0.0f}, y = {2.0f, 0.0f};
  SubbandEraserStep(r, y, &data_, state);
  EXPECT_EQ(state->update_counter, 2);
  EXPECT_EQ(state->prediction_coefficient_conjugates[0].real, 0.0f);
  SubbandEraserStep(r, y, &data_, state);
  EXPECT_EQ(state->update_counter, 0);
  // a0 = 0.75, c0 = 1.5 after two updates with f = 0.5: w0 = 2.
  EXPECT_FLOAT_EQ(state->prediction_coefficient_conjugates[0].real, 2.0f);
  // The solve came after the second step's own prediction, so this is the first output with w0 =
  // 2: 2 - 2 * 1 = 0.
  const ComplexFloat e = SubbandEraserStep(r, y, &data_, state);
  EXPECT_FLOAT_EQ(e.real, 0.0f);
  EXPECT_EQ(state->update_counter, 1);
}

// An echo that is a fixed linear filter of the past reference bins is
// predicted away once the statistics have converged (a long memory keeps
// the recursive estimates close to the true correlations).
TEST_F(SubbandEraserTest, LearnsAnEchoPath) {
  // Three coefficients match the three taps of h, so an exact solution exists. A factor of 0.995
  // averages over roughly 1 / 0.005 = 200 updates.
  SubbandEraserState* state = Make(3, 3, 10, 0.0f, 0.995f);
  const Complex h[3] = {Complex(0.7, 0.2), Complex(-0.3, 0.1), Complex(0.1, -0.05)};
  std::mt19937 rng(4);
  std::normal_distribution<double> g(0, 1);
  std::vector<Complex> past(3);
  double residual = 0, echo = 0;
  for (int t = 0; t < 2000; ++t) {
    const Complex r(g(rng), g(rng));
    past.insert(past.begin(), r);
    past.pop_back();
    const Complex y = h[0] * past[0] + h[1] * past[1] + h[2] * past[2];
    const ComplexFloat e = SubbandEraserStep(ToFloat(r), ToFloat(y), &data_, state);
    // The first 1500 frames are left for convergence; only the last 500 are measured.
    if (t >= 1500) {
      residual += std::norm(ToComplex(e));
      echo += std::norm(y);
    }
  }
  // The mixed signal is pure echo, so whatever remains is prediction error. It must lie at least
  // 40 dB below the echo.
  EXPECT_LT(residual, echo * 1e-4);
}

}  // namespace
}  // namespace osvi
