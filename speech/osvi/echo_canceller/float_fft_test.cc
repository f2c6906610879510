/*
 * Checks the arena-backed transforms against two references: kissfft called directly on a heap
 * configuration, which must agree exactly, and plain DFT sums, which must agree within a
 * tolerance. Further tests cover what a reset clears and keeps, the refusal of unusable lengths,
 * an arena that is too small, and the conversion from 16-bit samples. The fixture's heap arena
 * owns the states built in it, so the tests free only what they allocate from kissfft directly.
 */
#include "speech/osvi/echo_canceller/float_fft.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/stderr_capture.h"
#include "third_party/kissfft/kiss_fftr_f32.h"

namespace osvi {
namespace {

constexpr double kPi = 3.14159265358979323846;

class FloatFftTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }
  MemoryArena arena_;
};

// The seed fixes the sequence, so a failure repeats with the same samples on the next run.
std::vector<float> Noise(int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  return v;
}

// The wrappers run kissfft itself: their results equal direct calls on a
// heap configuration bit for bit.
TEST_F(FloatFftTest, ForwardAndInverseEqualDirectKissfft) {
  for (int32_t n : {2, 16, 2048, 8192}) {
    SCOPED_TRACE(n);
    FloatFftState* forward = AllocFloatFftState(n, nullptr, &arena_);
    FloatIfftState* inverse = AllocFloatIfftState(n, nullptr, &arena_);
    ASSERT_NE(forward, nullptr);
    ASSERT_NE(inverse, nullptr);
    EXPECT_EQ(forward->num_bins, n / 2 + 1);
    EXPECT_EQ(inverse->num_bins, n / 2 + 1);
    size_t bytes = 0;
    // This is the same size query that ConfigWords makes, and the (bytes + 3) / 4 below repeats
    // its rounding up to 32-bit words.
    kiss_fftr_alloc(n, 0, nullptr, &bytes);
    EXPECT_EQ(forward->state_size, static_cast<int32_t>((bytes + 3) / 4));

    const std::vector<float> x = Noise(n, 1);
    std::copy(x.begin(), x.end(), forward->input);
    RunFloatFft(forward);
    kiss_fftr_cfg direct = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> bins(n / 2 + 1);
    kiss_fftr(direct, x.data(), bins.data());
    std::free(direct);
    for (int32_t j = 0; j <= n / 2; ++j) {
      ASSERT_EQ(forward->output[j].real, bins[j].r) << j;
      ASSERT_EQ(forward->output[j].imag, bins[j].i) << j;
    }

    // The bins were just shown equal to the direct ones, so both inverse transforms start from the
    // same values and their outputs can be compared exactly too.
    std::copy(forward->output, forward->output + n / 2 + 1, inverse->input);
    RunFloatIfft(inverse);
    kiss_fftr_cfg direct_inverse = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    std::vector<float> back(n);
    kiss_fftri(direct_inverse, bins.data(), back.data());
    std::free(direct_inverse);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(inverse->output[i], back[i]) << i;
  }
}

// Unnormalised both ways: the forward bins are the plain DFT sums, and the
// round trip gives N times the input.
TEST_F(FloatFftTest, TransformsAreUnnormalised) {
  const int32_t n = 256;
  FloatFftState* forward = AllocFloatFftState(n, nullptr, &arena_);
  FloatIfftState* inverse = AllocFloatIfftState(n, nullptr, &arena_);
  const std::vector<float> x = Noise(n, 2);
  std::copy(x.begin(), x.end(), forward->input);
  RunFloatFft(forward);
  // A real signal's spectrum is conjugate-symmetric, so bins 0 to n / 2 hold all of it: 129 bins
  // for 256 samples.
  for (int32_t k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (int32_t t = 0; t < n; ++t) {
      re += x[t] * std::cos(2 * kPi * k * t / n);
      im -= x[t] * std::sin(2 * kPi * k * t / n);
    }
    EXPECT_NEAR(forward->output[k].real, re, 1e-4) << k;
    EXPECT_NEAR(forward->output[k].imag, im, 1e-4) << k;
  }
  // No division by n follows the inverse, so a sample of 0.5 has to come back as 256 * 0.5 = 128.
  std::copy(forward->output, forward->output + n / 2 + 1, inverse->input);
  RunFloatIfft(inverse);
  for (int32_t t = 0; t < n; ++t) EXPECT_NEAR(inverse->output[t], n * x[t], 1e-3) << t;
}

TEST_F(FloatFftTest, ResetZeroesTheBuffers) {
  FloatFftState* forward = AllocFloatFftState(64, nullptr, &arena_);
  FloatIfftState* inverse = AllocFloatIfftState(64, nullptr, &arena_);
  // Nonzero input in each position keeps the zero checks below from passing on buffers that were
  // merely never written.
  for (int32_t i = 0; i < 64; ++i) forward->input[i] = 1.0f + i;
  RunFloatFft(forward);
  std::copy(forward->output, forward->output + 33, inverse->input);
  RunFloatIfft(inverse);
  ResetFloatFftState(forward);
  ResetFloatIfftState(inverse);
  for (int32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(forward->input[i], 0.0f);
    EXPECT_EQ(inverse->output[i], 0.0f);
  }
  for (int32_t j = 0; j < 33; ++j) {
    EXPECT_EQ(forward->output[j].real, 0.0f);
    EXPECT_EQ(inverse->input[j].imag, 0.0f);
  }
  // The configuration survives the reset.
  forward->input[0] = 1.0f;
  RunFloatFft(forward);
  // The reset left zeros around the single 1 at index 0, and the transform of a unit impulse at 0
  // is 1 in every bin. A leftover sample or a damaged configuration would show here.
  EXPECT_EQ(forward->output[5].real, 1.0f);
}

TEST_F(FloatFftTest, RefusesSizesWithoutARealTransform) {
  for (int32_t n : {0, -2, 7}) {
    SCOPED_TRACE(n);
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(AllocFloatFftState(n, nullptr, &arena_), nullptr);
    EXPECT_EQ(AllocFloatIfftState(n, nullptr, &arena_), nullptr);
    const std::string line = "Float FFT size " + std::to_string(n) + " is not a positive even number.\n";
    // The forward and the inverse call each print the message once, hence the line twice.
    EXPECT_EQ(capture.Take(), line + line);
  }
}

TEST_F(FloatFftTest, ArenaExhaustionFails) {
  std::vector<uint8_t> memory(1 << 16);
  // The input buffer alone takes 1024 * 4 = 4096 bytes, so even the largest of these capacities
  // cannot hold it, and the null must come from the arena, not from the transform length.
  for (size_t capacity : {size_t{0}, size_t{64}, size_t{2000}}) {
    osvi_testing::StderrCapture quiet;
    MemoryArena small;
    InitBufferArena(&small, memory.data(), capacity);
    EXPECT_EQ(AllocFloatFftState(1024, nullptr, &small), nullptr);
  }
}

TEST_F(FloatFftTest, Int16ToFloatDividesAndOptionallyClamps) {
  const int16_t samples[] = {-32768, -32767, 0, 16384, 32767};
  float plain[5], clamped[5];
  Int16ToFloat(samples, 5, 32767.0f, 0, plain);
  Int16ToFloat(samples, 5, 32767.0f, 1, clamped);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plain[i], static_cast<float>(samples[i]) / 32767.0f);
  // -32768 / 32767 falls just below -1, which shows that the unclamped call lets it through. The
  // clamped call gives exactly -1 for both -32768 and -32767.
  EXPECT_LT(plain[0], -1.0f);
  EXPECT_EQ(clamped[0], -1.0f);
  EXPECT_EQ(clamped[1], -1.0f);
  EXPECT_EQ(clamped[4], 1.0f);
  float half[1];
  Int16ToFloat(samples + 3, 1, 16384.0f, 0, half);
  EXPECT_EQ(half[0], 1.0f);
}

}  // namespace
}  // namespace osvi
