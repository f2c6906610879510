/*
 * Holds the int16 FFT wrappers to two yardsticks: direct calls into kissfft, which they must match
 * bit for bit, and the mathematical transform divided by N, which they must match within a few
 * units. A typical test builds a state in the fixture's arena, copies samples into its input
 * buffer, runs it and reads the output buffer. Further tests cover reset, caller-supplied records,
 * shared buffers, fixed checksums and the messages and null results of refused builds. Noise is
 * drawn from fixed seeds, so a failure repeats.
 */
#include "speech/osvi/math/fft.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "testing/stderr_capture.h"
#include "third_party/kissfft/kiss_fftr_s16.h"

namespace osvi {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Each test gets its own heap arena, set up before the body and freed after it. States made
// through the helpers live there, so tests free nothing themselves.
class FftTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  FftState* MakeFft(int32_t n) {
    FftData* data = InitFftData(n, nullptr, &arena_);
    // A refused size stops here, since InitFftState would report the null record as missing and
    // add a second line on standard error.
    if (data == nullptr) return nullptr;
    return InitFftState(data, nullptr, &arena_);
  }
  IfftState* MakeIfft(int32_t n) {
    FftData* data = InitFftData(n, nullptr, &arena_);
    if (data == nullptr) return nullptr;
    return InitIfftState(data, nullptr, &arena_);
  }

  MemoryArena arena_;
};

// Full-scale noise from the raw engine output, which the standard fixes, so
// every platform draws the same samples.
std::vector<int16_t> Noise(int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> v(n);
  // The engine yields 32 bits; the top 16 are kept and read as signed, so 0xFFFF0000 becomes -1
  // and the range is -32768 to 32767.
  for (auto& x : v) x = static_cast<int16_t>(rng() >> 16);
  return v;
}

// kissfft's own heap-allocated configuration, for the direct calls the
// wrappers must reproduce.
struct DirectConfig {
  // Given null memory and length arguments, kissfft allocates the configuration itself, so the
  // destructor has to release it.
  DirectConfig(int32_t n, int inverse) : cfg(kiss_fftr_alloc(n, inverse, nullptr, nullptr)) {}
  ~DirectConfig() { std::free(cfg); }
  kiss_fftr_cfg cfg;
};

std::vector<ComplexInt16> DirectFft(const std::vector<int16_t>& x) {
  DirectConfig config(static_cast<int32_t>(x.size()), 0);
  // The spectrum of real input is conjugate-symmetric, so half of it plus one bin is enough: 8
  // samples give bins 0 to 4.
  std::vector<kiss_fft_cpx> out(x.size() / 2 + 1);
  kiss_fftr(config.cfg, x.data(), out.data());
  std::vector<ComplexInt16> bins;
  for (const auto& c : out) bins.push_back({c.r, c.i});
  return bins;
}

// The inverse configuration is built for the count of real samples, not of bins, so n is passed
// separately: 5 bins go with n = 8.
std::vector<int16_t> DirectIfft(const std::vector<ComplexInt16>& bins, int32_t n) {
  DirectConfig config(n, 1);
  std::vector<kiss_fft_cpx> in;
  for (const auto& b : bins) in.push_back({b.real, b.imag});
  std::vector<int16_t> out(n);
  kiss_fftri(config.cfg, in.data(), out.data());
  return out;
}

// Copies as many samples as x holds, so x must fit the input buffer; a shorter x would leave
// earlier samples in the tail.
void RunOn(FftState* state, const std::vector<int16_t>& x) {
  std::copy(x.begin(), x.end(), state->input);
  RunFft(state);
}

// Returns a copy, which stays valid for comparison after the state is run again or reset.
std::vector<ComplexInt16> Bins(const FftState* state) {
  return std::vector<ComplexInt16>(state->output, state->output + state->num_bins);
}

bool operator==(const ComplexInt16& a, const ComplexInt16& b) {
  return a.real == b.real && a.imag == b.imag;
}

// A failed ASSERT leaves only this helper, so one mismatch is printed and the calling test goes
// on. Sizes are compared first because the loop indexes both vectors by the length of `got`.
void ExpectSameBins(const std::vector<ComplexInt16>& got, const std::vector<ComplexInt16>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    ASSERT_TRUE(got[k] == want[k]) << "bin " << k << ": (" << got[k].real << ", " << got[k].imag
                                   << ") vs (" << want[k].real << ", " << want[k].imag << ")";
  }
}

// Length 2 is the smallest accepted and leaves kissfft a complex transform of length 1. The others
// halve to a power of four (8 gives 4, 512 gives 256) or to twice one (4 gives 2, 65536 gives
// 32768), so both radix-4 and radix-2 stages run.
const int32_t kSizes[] = {2, 4, 8, 32, 128, 512, 2048, 65536};

TEST_F(FftTest, ForwardIsBitIdenticalToDirectKissfft) {
  for (int32_t n : kSizes) {
    SCOPED_TRACE(n);
    FftState* state = MakeFft(n);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->fft_size, n);
    EXPECT_EQ(state->num_bins, n / 2 + 1);
    const std::vector<int16_t> x = Noise(n, 17u + static_cast<uint32_t>(n));
    RunOn(state, x);
    ExpectSameBins(Bins(state), DirectFft(x));
  }
}

TEST_F(FftTest, InverseIsBitIdenticalToDirectKissfft) {
  for (int32_t n : kSizes) {
    SCOPED_TRACE(n);
    IfftState* state = MakeIfft(n);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->fft_size, n);
    EXPECT_EQ(state->num_bins, n / 2 + 1);
    // Two values per bin make 2 * (n / 2 + 1) = n + 2 values: n = 8 needs 10 for its 5 bins. Bins
    // 0 and n / 2 get imaginary parts that no real signal has, which is fine because both sides
    // receive the same input.
    const std::vector<int16_t> parts = Noise(n + 2, 99u + static_cast<uint32_t>(n));
    std::vector<ComplexInt16> bins;
    for (int32_t k = 0; k < state->num_bins; ++k) bins.push_back({parts[2 * k], parts[2 * k + 1]});
    std::copy(bins.begin(), bins.end(), state->input);
    RunIfft(state);
    EXPECT_EQ(std::vector<int16_t>(state->output, state->output + n), DirectIfft(bins, n));
  }
}

// Both directions are scaled by 1/N in the int16 build.
TEST_F(FftTest, ScalingAtSize512) {
  const int32_t n = 512;
  FftState* fft = MakeFft(n);
  ASSERT_NE(fft, nullptr);

  RunOn(fft, std::vector<int16_t>(n, 16384));  // DC
  EXPECT_EQ(fft->output[0].real, 16384);
  EXPECT_EQ(fft->output[0].imag, 0);
  for (int32_t k = 1; k < fft->num_bins; ++k) {
    EXPECT_TRUE(fft->output[k] == (ComplexInt16{0, 0})) << k;
  }

  std::vector<int16_t> impulse(n, 0);
  // An impulse has a flat spectrum: 32767 / 512 is 63.998, which rounds to 64 in every bin.
  impulse[0] = 32767;
  RunOn(fft, impulse);
  for (int32_t k = 0; k < fft->num_bins; ++k) {
    EXPECT_TRUE(fft->output[k] == (ComplexInt16{64, 0})) << k;
  }

  std::vector<int16_t> cosine(n);
  for (int32_t i = 0; i < n; ++i) {
    // Eight cycles in 512 samples put the energy in bin 8 and its mirror, half the amplitude each.
    // The ideal value is 8192; the expected 8189 includes the rounding of the fixed-point stages.
    cosine[i] = static_cast<int16_t>(std::lround(16384.0 * std::cos(2.0 * kPi * 8.0 * i / n)));
  }
  RunOn(fft, cosine);
  EXPECT_EQ(fft->output[8].real, 8189);
  EXPECT_EQ(fft->output[8].imag, 0);

  IfftState* ifft = MakeIfft(n);
  ASSERT_NE(ifft, nullptr);
  // The other bins are still zero from the build, so this is a pure DC spectrum and each sample is
  // 16384 / 512 = 32.
  ifft->input[0] = {16384, 0};
  RunIfft(ifft);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(ifft->output[i], 32) << i;
}

// Against the exact DFT divided by N: a few LSB per bin on noise.
TEST_F(FftTest, ForwardApproximatesDftOverN) {
  for (int32_t n : {2, 16, 512}) {
    SCOPED_TRACE(n);
    FftState* state = MakeFft(n);
    ASSERT_NE(state, nullptr);
    const std::vector<int16_t> x = Noise(n, 5u);
    RunOn(state, x);
    for (int32_t k = 0; k <= n / 2; ++k) {
      double re = 0.0, im = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        // The negative sign is the forward direction's convention; a flipped sign would show up in
        // the imaginary parts.
        const double phase = -2.0 * kPi * static_cast<double>(k) * i / n;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
      }
      EXPECT_NEAR(state->output[k].real, re / n, 4.0) << k;
      EXPECT_NEAR(state->output[k].imag, im / n, 4.0) << k;
    }
  }
}

// An unscaled forward and inverse pair multiplies the signal by N, and the two 1/N scalings divide
// by N twice, so x / N is left: a sample of 16000 returns as about 1000.
TEST_F(FftTest, RoundTripGivesInputOverN) {
  const int32_t n = 16;
  FftState* fft = MakeFft(n);
  IfftState* ifft = MakeIfft(n);
  ASSERT_NE(fft, nullptr);
  ASSERT_NE(ifft, nullptr);
  const std::vector<int16_t> x = Noise(n, 3u);
  RunOn(fft, x);
  std::copy(fft->output, fft->output + fft->num_bins, ifft->input);
  RunIfft(ifft);
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(ifft->output[i], x[i] / 16.0, 3.0) << i;
}

// kissfft writes the Nyquist bin: an alternating input puts everything there.
TEST_F(FftTest, NyquistBinIsWritten) {
  const int32_t n = 64;
  FftState* fft = MakeFft(n);
  ASSERT_NE(fft, nullptr);
  // The build zeroes the output, so an unwritten bin could pass as a correct zero. The filler -7
  // lies outside the tolerance of 2 and exposes it.
  for (int32_t k = 0; k < fft->num_bins; ++k) fft->output[k] = {-7, -7};
  std::vector<int16_t> alternating(n);
  for (int32_t i = 0; i < n; ++i) alternating[i] = i % 2 == 0 ? 16384 : -16384;
  RunOn(fft, alternating);
  EXPECT_NEAR(fft->output[n / 2].real, 16384, 2);
  EXPECT_EQ(fft->output[n / 2].imag, 0);
  for (int32_t k = 0; k < n / 2; ++k) {
    EXPECT_NEAR(fft->output[k].real, 0, 2) << k;
    EXPECT_NEAR(fft->output[k].imag, 0, 2) << k;
  }
}

TEST_F(FftTest, ResetZeroesBuffersAndKeepsConfiguration) {
  const int32_t n = 256;
  FftState* fft = MakeFft(n);
  IfftState* ifft = MakeIfft(n);
  ASSERT_NE(fft, nullptr);
  ASSERT_NE(ifft, nullptr);
  const std::vector<int16_t> x = Noise(n, 11u);
  // Both states run before the reset so that their buffers hold non-zero data; otherwise the zero
  // checks below would prove nothing.
  RunOn(fft, x);
  const std::vector<ComplexInt16> before = Bins(fft);
  std::copy(before.begin(), before.end(), ifft->input);
  RunIfft(ifft);
  const std::vector<int16_t> inverse_before(ifft->output, ifft->output + n);

  ResetFftState(fft);
  ResetIfftState(ifft);
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(fft->input[i], 0);
  for (int32_t k = 0; k < fft->num_bins; ++k) ASSERT_TRUE(fft->output[k] == (ComplexInt16{0, 0}));
  for (int32_t k = 0; k < ifft->num_bins; ++k) ASSERT_TRUE(ifft->input[k] == (ComplexInt16{0, 0}));
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(ifft->output[i], 0);

  // Equal results after the reset show that the configuration survived it. The inverse input has
  // to be filled again because the reset cleared it.
  RunOn(fft, x);
  ExpectSameBins(Bins(fft), before);
  std::copy(before.begin(), before.end(), ifft->input);
  RunIfft(ifft);
  EXPECT_EQ(std::vector<int16_t>(ifft->output, ifft->output + n), inverse_before);
}

TEST_F(FftTest, InitIntoGivenRecordsAndAllocatedOnes) {
  // Only the records are on the stack here; their buffers and configurations still come from the
  // arena.
  FftData data = {};
  EXPECT_EQ(InitFftData(128, &data, &arena_), &data);
  EXPECT_EQ(data.fft_size, 128);
  FftState fft = {};
  IfftState ifft = {};
  EXPECT_EQ(InitFftState(&data, &fft, &arena_), &fft);
  EXPECT_EQ(InitIfftState(&data, &ifft, &arena_), &ifft);

  FftState* allocated = InitFftState(&data, nullptr, &arena_);
  ASSERT_NE(allocated, nullptr);
  const std::vector<int16_t> x = Noise(128, 8u);
  RunOn(&fft, x);
  RunOn(allocated, x);
  ExpectSameBins(Bins(&fft), Bins(allocated));

  // Everything from the arena is 16-byte aligned, and the configuration
  // memory covers kissfft's byte count rounded up to int16 units.
  for (const void* p : {static_cast<const void*>(fft.input), static_cast<const void*>(fft.output),
                        static_cast<const void*>(fft.state), static_cast<const void*>(ifft.input),
                        static_cast<const void*>(ifft.output),
                        static_cast<const void*>(ifft.state)}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  }
  for (int inverse : {0, 1}) {
    size_t bytes = 0;
    // Null memory with a length of 0 is kissfft's size query: it returns null and stores the bytes
    // needed in `bytes`.
    EXPECT_EQ(kiss_fftr_alloc(128, inverse, nullptr, &bytes), nullptr);
    EXPECT_EQ(inverse ? ifft.state_size : fft.state_size, static_cast<int32_t>((bytes + 1) / 2));
  }
}

// States of different sizes may share the buffers of the largest one, as the
// aligner's do: the wrappers use whatever buffers the state points at.
TEST_F(FftTest, StatesMaySharePointedToBuffers) {
  FftState* large = MakeFft(1024);
  FftState* small = MakeFft(512);
  FftState* reference = MakeFft(512);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(reference, nullptr);
  // Only the pointers change, so `small` keeps its own size and configuration and fills just the
  // first 257 = 512 / 2 + 1 bins of the larger buffer.
  small->input = large->input;
  small->output = large->output;
  const std::vector<int16_t> x = Noise(512, 21u);
  RunOn(small, x);
  RunOn(reference, x);
  ExpectSameBins(std::vector<ComplexInt16>(large->output, large->output + 257), Bins(reference));
}

// The same samples give the same bins on every target: these sums were taken
// once and must hold on x86 and ARM alike (twiddles come from the C library's
// cos and sin).
TEST_F(FftTest, OutputChecksumsAreStableAcrossTargets) {
  const struct {
    int32_t n;
    uint64_t checksum;
  } cases[] = {
      {512, 4117062975102491079u},
      {65536, 2376827864864900983u},
  };
  for (const auto& c : cases) {
    FftState* fft = MakeFft(c.n);
    IfftState* ifft = MakeIfft(c.n);
    ASSERT_NE(fft, nullptr);
    ASSERT_NE(ifft, nullptr);
    RunOn(fft, Noise(c.n, 2024u));
    std::copy(fft->output, fft->output + fft->num_bins, ifft->input);
    RunIfft(ifft);
    uint64_t sum = 0;
    for (int32_t k = 0; k < fft->num_bins; ++k) {
      // The sum is a polynomial hash modulo 2^64, so it depends on order as well as values. The
      // cast to uint16_t makes -1 count as 65535 rather than sign-extending to 64 bits.
      sum = sum * 1000003u + static_cast<uint16_t>(fft->output[k].real);
      sum = sum * 1000003u + static_cast<uint16_t>(fft->output[k].imag);
    }
    for (int32_t i = 0; i < c.n; ++i) sum = sum * 1000003u + static_cast<uint16_t>(ifft->output[i]);
    EXPECT_EQ(sum, c.checksum) << c.n;
  }
}

TEST_F(FftTest, BadSizesAreRefusedWithAMessage) {
  const std::string even = "Real FFT optimization must be even.\n";
  const std::string power = " is not a power of two between 2 and 16777216.\n";
  // Oddness is tested before the power-of-two rule, so 1 gets the parity message although it is a
  // power of two. 1 << 25 is also one and fails only on range.
  const struct {
    int32_t n;
    std::string message;
  } cases[] = {
      {1, even},
      {3, even},
      {513, even},
      {-1, even},
      {0, "FFT size 0" + power},
      {-2, "FFT size -2" + power},
      {6, "FFT size 6" + power},
      {400, "FFT size 400" + power},
      {1 << 25, "FFT size 33554432" + power},
      {INT32_MIN, "FFT size -2147483648" + power},
  };
  for (const auto& c : cases) {
    // One capture serves three calls, and each Take is expected to hold only the message of the
    // call just before it.
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(InitFftData(c.n, nullptr, &arena_), nullptr) << c.n;
    EXPECT_EQ(capture.Take(), c.message);

    // A record that bypassed InitFftData is refused by the state builders.
    FftData data = {c.n};
    EXPECT_EQ(InitFftState(&data, nullptr, &arena_), nullptr) << c.n;
    EXPECT_EQ(capture.Take(), c.message);
    EXPECT_EQ(InitIfftState(&data, nullptr, &arena_), nullptr) << c.n;
    EXPECT_EQ(capture.Take(), c.message);
  }
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(InitFftState(nullptr, nullptr, &arena_), nullptr);
  EXPECT_EQ(InitIfftState(nullptr, nullptr, &arena_), nullptr);
  EXPECT_EQ(capture.Take(), "FFT data is missing.\nFFT data is missing.\n");
}

TEST_F(FftTest, ArenaFailureGivesNull) {
  // The input for 4096 samples alone needs 8192 bytes, so 512 cannot hold either state.
  alignas(16) uint8_t buffer[512];
  MemoryArena small;
  InitBufferArena(&small, buffer, sizeof buffer);
  FftData data = {4096};
  osvi_testing::StderrCapture capture;  // the arena reports its own failure
  EXPECT_EQ(InitFftState(&data, nullptr, &small), nullptr);
  EXPECT_EQ(InitIfftState(&data, nullptr, &small), nullptr);
  // TearDown frees only the fixture's arena, so this local one is released here.
  FreeArena(&small);
}

}  // namespace
}  // namespace osvi
