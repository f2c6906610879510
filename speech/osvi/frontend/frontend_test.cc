/*
 * Checks the front end against a second implementation that computes whole signals directly from
 * the formulas, and checks single kernels against small worked cases. The fixture's Build creates
 * data and state in one arena, Collect drives the streaming code over a signal, and
 * ReferenceFrontend reads the same FrontendData, so both sides share tables and differ only in
 * arithmetic and buffering. Comparisons are exact, which makes each rounding, truncation and
 * 32-bit wrap in the reference part of the contract. The remaining tests cover chunking, framer
 * limits, stacking of the first frame, silence and the channel a sine lands in.
 */
#include "speech/osvi/frontend/frontend.h"

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_kernels.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"
#include "speech/osvi/frontend/gain_lut.h"
#include "speech/osvi/math/fixed_log.h"
#include "third_party/kissfft/kiss_fftr_s16.h"

namespace osvi {
namespace {

using osvi_testing::CollectFrames;
using osvi_testing::DefaultFrontendConfig;
using Frames = std::vector<std::vector<int16_t>>;

// ---------------------------------------------------------------------------
// The front end written from its formulas over a whole signal: no rings, no
// in-place buffers, 64-bit integers throughout, kissfft called directly.

int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero, whereas an arithmetic right shift rounds down. For -1 /
  // 4096 the quotient is 0 with a remainder and unlike signs, so it is lowered to -1.
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

int16_t Wrap16(int64_t v) {
  // The first remainder may be negative; adding 65536 and reducing again brings it into 0 ..
  // 65535. Thus 40000 becomes -25536, and -1 goes through 65535 back to -1.
  int64_t w = ((v % 65536) + 65536) % 65536;
  return static_cast<int16_t>(w >= 32768 ? w - 65536 : w);
}

uint64_t RoundedSqrt(uint64_t v, uint64_t cap) {
  // The floating-point root is only a first guess. The two loops move it to the exact integer
  // floor, so the result does not depend on the precision of long double.
  uint64_t r = static_cast<uint64_t>(sqrtl(static_cast<long double>(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  // Rounds to nearest without fractions: (r + 1/2)^2 is r^2 + r + 1/4, so v lies above the
  // midpoint exactly when v - r^2 exceeds r. For v = 6 the excess is 2 and r stays 2; for v = 7 it
  // is 3 and r becomes 3.
  if (v - r * r > r) ++r;
  return r > cap ? cap : r;
}

// A shift count that is negative or not below the word width gives 0 here, where the plain C++
// operator would be undefined. With bits = 32 a left shift also loses what passes bit 31: 2^29
// shifted by 3 yields 0.
uint64_t ShiftOrZero(uint64_t v, int64_t n, bool left, int bits) {
  if (n < 0 || n >= bits) return 0;
  const uint64_t mask = bits == 32 ? 0xffffffffull : ~0ull;
  return (left ? v << n : v >> n) & mask;
}

// Keeps a pointer to the FrontendData, which must outlive it. The noise estimates carry over from
// frame to frame and also between calls of Run, so a comparison with a freshly built state needs a
// new object.
class ReferenceFrontend {
 public:
  explicit ReferenceFrontend(const FrontendData* d) : d_(d) {
    // With null memory arguments kissfft allocates the configuration itself, hence the free in the
    // destructor.
    cfg_ = kiss_fftr_alloc(d->fft_data.fft_size, 0, nullptr, nullptr);
    noise_.assign(d->filterbank_data.num_channels, 0);
  }
  ~ReferenceFrontend() { free(cfg_); }

  Frames Run(const std::vector<int16_t>& x, std::vector<int32_t>* powers = nullptr) {
    Frames frames;
    // Only complete frames are produced and a short tail is dropped. For 32000 samples, 400 per
    // frame and a step of 160, that makes 198 frames.
    for (size_t start = 0; start + d_->frame_size <= x.size(); start += d_->frame_step) {
      frames.push_back(Frame(&x[start], powers));
    }
    return frames;
  }

 private:
  std::vector<int16_t> Frame(const int16_t* x, std::vector<int32_t>* powers) {
    const int32_t n = d_->frame_size;
    const FilterbankData& fb = d_->filterbank_data;
    const int32_t channels = fb.num_channels;
    int64_t sum = 0;
    // The power covers only the first frame_step samples, the part that the next frame does not
    // share. A square is at most 2^30, so the mean fits an int32_t.
    for (int32_t i = 0; i < d_->frame_step; ++i) sum += static_cast<int64_t>(x[i]) * x[i];
    if (powers) powers->push_back(static_cast<int32_t>(sum / d_->frame_step));

    // Window and pre-emphasis.
    std::vector<int16_t> y(d_->fft_data.fft_size, 0);
    const int64_t p = d_->window_preemp, q = d_->window_one_minus_preemp;
    // The divisions by 4096 take out the Q12 factors. With pre-emphasis they truncate, once for
    // the difference and once for the window product, and merging the two would change low bits.
    // The first sample has no predecessor and is scaled by q alone.
    for (int32_t i = 0; i < n; ++i) {
      const int64_t w = d_->window[i];
      if (p == 0) {
        y[i] = Wrap16(FloorDiv(x[i] * w, 4096));
      } else {
        const int64_t e = i == 0 ? (x[0] * q) / 4096 : (4096 * x[i] - p * x[i - 1]) / 4096;
        y[i] = Wrap16((w * e) / 4096);
      }
    }
    int64_t shift = 0;
    if (d_->auto_scale_fft_input) {
      int64_t peak = 0;
      // The magnitude is taken in 64 bits because -32768 has no positive counterpart in int16_t.
      for (int32_t i = 0; i < n; ++i) peak = std::max<int64_t>(peak, std::abs(int64_t{y[i]}));
      if (peak == 0) {
        // Silence needs its own branch: a peak of 0 stays below 32768 however far it is shifted,
        // so the loop would not end. A peak of 1 stops at shift 14, giving 16384.
        shift = 15;
      } else {
        while ((peak << (shift + 1)) < 32768) ++shift;  // largest value into 16384 .. 32767
      }
      // Multiplies by a power of two instead of shifting, since a left shift of a negative value
      // is not defined in older C++ standards.
      for (int32_t i = 0; i < n; ++i) y[i] = Wrap16(int64_t{y[i]} * (int64_t{1} << shift));
    }

    // A real transform of N samples has N / 2 + 1 distinct bins, 257 for N = 512. Samples of y
    // beyond the frame are still zero from its construction.
    std::vector<kiss_fft_cpx> bins(d_->fft_data.fft_size / 2 + 1);
    kiss_fftr(cfg_, y.data(), bins.data());
    std::vector<uint64_t> power(bins.size(), 0);
    for (int32_t k = fb.start_index; k < fb.end_index; ++k) {
      // Each part is a 16-bit value, so the sum is at most 2^31 and fits the unsigned 32-bit power
      // of the real kernel. Bins outside the bank's range stay zero.
      power[k] = static_cast<uint64_t>(int64_t{bins[k].r} * bins[k].r + int64_t{bins[k].i} * bins[k].i);
    }

    // Triangles: channel c's rising half (unweights of its bins) and
    // falling half (weights of channel c + 1's bins).
    std::vector<uint64_t> m(channels);
    for (int32_t c = 0; c < channels; ++c) {
      uint64_t e = 0;
      for (int32_t half = 0; half < 2; ++half) {
        // For the last channel ch reaches num_channels, so the width and start tables need one
        // entry more than there are channels.
        const int32_t ch = c + half;
        for (int32_t j = 0; j < fb.channel_widths[ch]; ++j) {
          const int32_t bin = fb.channel_frequency_starts[ch] + j;
          const int32_t at = fb.channel_weight_starts[ch] + j;
          e += power[bin] * static_cast<uint64_t>(half == 0 ? fb.unweights[at] : fb.weights[at]);
        }
      }
      // The input scaling multiplies amplitudes by 2^shift and energies by 2^(2 * shift), so one
      // shift undoes it after the root. The cap at 32 bits applies before that shift.
      m[c] = RoundedSqrt(e, 0xffffffffull) >> shift;
    }

    const SpectralSubtractionData& ss = d_->spectral_subtraction_data;
    const bool subtract = ss.smoothing_bits != -1;
    if (subtract) {
      const int64_t sb = ss.smoothing_bits;
      for (int32_t c = 0; c < channels; ++c) {
        // The magnitude is brought to the fraction bits of the noise estimate first. Even channels
        // use the ordinary smoothing weights, odd ones the alternate pair.
        const uint64_t e = ShiftOrZero(m[c], sb, true, 32);
        const uint64_t a = c % 2 ? ss.alternate_smoothing : ss.smoothing;
        const uint64_t b = c % 2 ? ss.alternate_one_minus_smoothing : ss.one_minus_smoothing;
        // The shift binds tighter than the mask, so the Q14 sum is reduced first and then cut to
        // 32 bits. With weight 655, input 1000 and no earlier noise this is 655000 >> 14 = 39.
        noise_[c] = (a * e + b * noise_[c]) >> 14 & 0xffffffffull;
        uint64_t h = 0;
        // The comparison uses the estimate just updated with this frame. If the noise is larger,
        // the difference counts as 0, and clamping pulls the stored estimate down to the input for
        // later frames.
        if (e < noise_[c]) {
          if (ss.clamping) noise_[c] = e;
        } else {
          h = ShiftOrZero(e - noise_[c], sb, false, 32);
        }
        // A share of the input survives whatever the noise: with min_signal_remaining 819, an
        // input of 1000 keeps at least 819000 >> 14 = 49.
        m[c] = std::max<uint64_t>(h, (m[c] * ss.min_signal_remaining) >> 14 & 0xffffffffull);
      }
    }

    const PcanAutoGainControlData& pcan = d_->pcan_auto_gain_control_data;
    const int32_t ic = d_->input_correction_bits;
    if (subtract && pcan.mode == 1) {
      // Converts the noise from smoothing_bits fraction bits to input_correction_bits, the scale
      // that f also uses below. The mix of float and double has to stay as it is, because results
      // are compared for equality.
      const float ratio = static_cast<float>(pow(2.0, ic)) / static_cast<float>(pow(2.0, ss.smoothing_bits));
      for (int32_t c = 0; c < channels; ++c) {
        const float g = powf(pcan.offset + static_cast<float>(noise_[c]) * ratio, -pcan.strength);
        const float f = g * static_cast<float>(ShiftOrZero(m[c], ic, true, 32));
        // For small f the curve grows with the square of f, for large f almost linearly.
        // Subtracting the constant puts f = 0 next to zero, and the max on the following line
        // removes a negative remainder.
        const float dd = static_cast<float>(sqrt(static_cast<double>(2.0f + f * f)) - 1.4142135381698608);
        const float v = 0.5f + static_cast<float>(d_->output_scale) * std::max(dd, 0.0f);
        // Converting a float outside the integer's range is undefined, so values from 2^32 upward
        // saturate first.
        m[c] = v >= 4294967296.0f ? 0xffffffffull : static_cast<uint64_t>(v);
      }
    } else if (subtract && pcan.mode != 0) {
      for (int32_t c = 0; c < channels; ++c) {
        const int64_t g = EvalGainLut(static_cast<uint32_t>(noise_[c]), pcan.gain_lut);
        // The product is formed in 64 bits and cut to 32 only after the shift, so high bits that
        // survive the shift are lost rather than saturated.
        const uint64_t e = ShiftOrZero(static_cast<uint64_t>(g) * m[c], pcan.snr_shift, false, 64) &
                           0xffffffffull;
        // The branches meet at 8192, where 2^26 / 2^20 and 128 - 64 both give 64.
        m[c] = e < 8192 ? e * e / (1 << 20) : e / 64 - 64;
      }
    }

    std::vector<int16_t> out(channels);
    const uint64_t scale = static_cast<uint32_t>(d_->output_scale);
    const bool sqrt_scale = d_->use_sqrt_correction_scale;
    const uint64_t div = uint64_t{1} << (sqrt_scale ? 0 : ic);
    for (int32_t c = 0; c < channels; ++c) {
      uint64_t v;
      if (d_->apply_log_to_filterbank_output) {
        // Adding half the divisor rounds to nearest, and the sum wraps at 32 bits before the
        // division. With 3 correction bits 11 becomes 15 / 8 = 1, while 12 becomes 2.
        const uint64_t a = sqrt_scale ? ShiftOrZero(m[c], ic, true, 32)
                                      : ((m[c] + div / 2) & 0xffffffffull) / div;
        // The logarithm of 1 is 0 and that of 0 does not exist, so both give 0 without calling
        // FixedLog.
        v = a < 2 ? 0 : FixedLog(static_cast<uint32_t>(a), static_cast<uint32_t>(scale));
      } else {
        v = sqrt_scale ? m[c] : ((div / 2 + scale * m[c]) & 0xffffffffull) / div;
      }
      out[c] = static_cast<int16_t>(std::min<uint64_t>(v, 32767));
    }
    return out;
  }

  const FrontendData* d_;
  kiss_fftr_cfg cfg_;
  std::vector<uint64_t> noise_;
};

// ---------------------------------------------------------------------------

class FrontendTest : public ::testing::Test {
 protected:
  // May be called several times in one test. Each call puts new data and a new state into the same
  // arena and redirects the two pointers, so noise, gain and history start afresh.
  bool Build(const FrontendConfig& config, int32_t extra_frames = 0) {
    const FrontendParams params = {16000};
    data_ = PopulateFrontendData(&config, &params, -1, -1, nullptr, arena_.get());
    if (data_ == nullptr) return false;
    state_ = AllocFrontendState(extra_frames, data_, nullptr, arena_.get());
    return state_ != nullptr;
  }

  Frames Collect(const std::vector<int16_t>& x, size_t chunk = 1000) {
    return CollectFrames(data_, state_, x, [chunk](size_t) { return chunk; });
  }

  osvi_testing::ScopedArena arena_;
  const FrontendData* data_ = nullptr;
  FrontendState* state_ = nullptr;
};

struct OptionSet {
  const char* name;
  std::function<void(FrontendConfig*)> change;
};

// Each change is applied to a fresh default configuration, so the entries do not build on one
// another.
std::vector<OptionSet> OptionSets() {
  return {
      {"defaults", [](FrontendConfig*) {}},
      {"no pre-emphasis", [](FrontendConfig* c) { c->window_preemp = 0.0f; }},
      {"auto-scaled input", [](FrontendConfig* c) { c->auto_scale_fft_input = 1; }},
      {"square-root scale", [](FrontendConfig* c) { c->filterbank_config.use_sqrt_correction_scale = 1; }},
      {"linear output", [](FrontendConfig* c) {
         c->apply_log_to_filterbank_output = 0;
         c->filterbank_config.output_scale = 3;
       }},
      {"linear, square-root scale", [](FrontendConfig* c) {
         c->apply_log_to_filterbank_output = 0;
         c->filterbank_config.use_sqrt_correction_scale = 1;
       }},
      {"no spectral subtraction",
       [](FrontendConfig* c) { c->spectral_subtraction_config.min_signal_remaining = 1.0f; }},
      {"clamped, alternate smoothing, 3 smoothing bits", [](FrontendConfig* c) {
         c->spectral_subtraction_config.clamping = 1;
         c->spectral_subtraction_config.alternate_smoothing = 0.3f;
         c->spectral_subtraction_config.smoothing_bits = 3;
       }},
      // Shift counts outside the word yield 0 (the noise estimate then only
      // decays and the signal floor is what remains).
      {"smoothing bits beyond the word",
       [](FrontendConfig* c) { c->spectral_subtraction_config.smoothing_bits = 40; }},
      {"smoothing bits below -1",
       [](FrontendConfig* c) { c->spectral_subtraction_config.smoothing_bits = -3; }},
      {"PCAN in float", [](FrontendConfig* c) { c->pcan_auto_gain_control_config.mode = 1; }},
      {"PCAN by table", [](FrontendConfig* c) { c->pcan_auto_gain_control_config.mode = 2; }},
      {"PCAN by table, auto-scaled, 4 smoothing bits", [](FrontendConfig* c) {
         c->pcan_auto_gain_control_config.mode = 2;
         c->auto_scale_fft_input = 1;
         c->spectral_subtraction_config.smoothing_bits = 4;
       }},
      {"8 ms frames, no log", [](FrontendConfig* c) {
         // At 16 kHz this is a frame of 128 samples and a step of 64. The framer then holds
         // exactly one frame, without the spare samples that 400 rounded up to 480 leaves.
         c->frame_size_ms = 8;
         c->frame_step_ms = 4;
         c->filterbank_config.channels = 20;
         c->apply_log_to_filterbank_output = 0;
         c->filterbank_config.output_scale = 1;
       }},
  };
}

TEST_F(FrontendTest, FramesEqualTheFormulasForEveryOptionSet) {
  const std::vector<int16_t> x = osvi_testing::SyntheticSignal(16000 * 2);
  for (const OptionSet& set : OptionSets()) {
    SCOPED_TRACE(set.name);
    FrontendConfig config = DefaultFrontendConfig();
    set.change(&config);
    ASSERT_TRUE(Build(config));
    ReferenceFrontend reference(data_);
    std::vector<int32_t> powers;
    const Frames expected = reference.Run(x, &powers);
    const Frames frames = Collect(x);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t f = 0; f < frames.size(); ++f) ASSERT_EQ(frames[f], expected[f]) << "frame " << f;
    // Not a degenerate agreement: the features vary.
    std::vector<int16_t> values;
    for (const auto& frame : frames) values.insert(values.end(), frame.begin(), frame.end());
    // std::unique removes only neighbouring duplicates, so the values are sorted before the
    // distinct ones are counted.
    std::sort(values.begin(), values.end());
    EXPECT_GT(std::unique(values.begin(), values.end()) - values.begin(), 50);
    // The power history holds the last two seconds of frames.
    const uint32_t held = Int32CircularBufferCount(state_->signal_power_cb);
    ASSERT_EQ(held, std::min<size_t>(powers.size(), state_->signal_power_cb->size));
    for (uint32_t k = 0; k < held; ++k) {
      // A mean over the single entry k reads it back. Entry 0 is the oldest one held, so it
      // matches powers[powers.size() - held].
      EXPECT_EQ(Int32CircularBufferMean(state_->signal_power_cb, k, k + 1),
                powers[powers.size() - held + k]);
    }
  }
}

TEST_F(FrontendTest, AnyChunkingGivesTheSameFrames) {
  const std::vector<int16_t> x = osvi_testing::SyntheticSignal(16000 * 2, 3);
  // The gain control adapts as samples arrive, so its run also shows that its chunk counters do
  // not depend on how calls divide the input.
  for (int agc : {0, 1}) {
    FrontendConfig config = DefaultFrontendConfig();
    config.auto_gain_control_config.enabled = agc;
    config.pcan_auto_gain_control_config.mode = 2;
    config.auto_scale_fft_input = 1;
    ASSERT_TRUE(Build(config));
    const Frames whole = Collect(x, x.size());
    ASSERT_GT(whole.size(), 190u);
    std::mt19937 rng(5);
    // The sizes lie around the limits: a single sample, one below a step, exactly a step, and one
    // more than the framer's 480. The random sizes draw from rng by reference, so successive calls
    // continue one seeded sequence.
    const std::vector<std::function<size_t(size_t)>> chunkings = {
        [](size_t) { return size_t{1}; },
        [](size_t) { return size_t{159}; },
        [](size_t) { return size_t{160}; },
        [](size_t) { return size_t{481}; },
        [&rng](size_t) { return size_t{1} + rng() % 2000; },
    };
    for (const auto& chunking : chunkings) {
      // Without a new state the noise and gain estimates left by the previous run would change the
      // first frames.
      ASSERT_TRUE(Build(config));
      EXPECT_EQ(CollectFrames(data_, state_, x, chunking), whole) << "agc " << agc;
    }
  }
}

TEST_F(FrontendTest, FullFramerAcceptsNothing) {
  ASSERT_TRUE(Build(DefaultFrontendConfig()));
  const std::vector<int16_t> x(1000, 5);
  // The framer takes 480 of the 1000 samples, three steps of 160, and reports how many it took.
  // The caller has to offer the rest again.
  EXPECT_EQ(FrontendAddSamples(x.data(), 1000, data_, state_), 480);
  EXPECT_EQ(FrontendAddSamples(x.data(), 1000, data_, state_), 0);
  EXPECT_EQ(FrontendAddSamples(x.data(), 0, data_, state_), 0);
  EXPECT_EQ(FrontendAddSamples(x.data(), -4, data_, state_), 0);
  // One frame frees one step.
  int32_t shift = 0;
  ASSERT_EQ(FrontendComputeSpectrum(data_, state_, &shift), 1);
  EXPECT_EQ(FrontendAddSamples(x.data(), 1000, data_, state_), 160);
}

TEST_F(FrontendTest, OneSampleShortOfAFrameChangesNothing) {
  ASSERT_TRUE(Build(DefaultFrontendConfig()));
  const std::vector<int16_t> x = osvi_testing::SyntheticSignal(399, 2);
  ASSERT_EQ(FrontendAddSamples(x.data(), 399, data_, state_), 399);
  // This copies the indices but shares the data pointer, so the slot contents need a copy of their
  // own. That copy starts at data - 1 to include the preceding slot, and the later comparison
  // through framer.data sees the live buffer.
  const CircularBuffer framer = *state_->framer_cb;
  const std::vector<int16_t> slots(framer.data - 1, framer.data + framer.capacity);
  EXPECT_EQ(FrontendProcessFrames(data_, state_), 0);
  EXPECT_EQ(state_->framer_cb->read, framer.read);
  EXPECT_EQ(state_->framer_cb->write, framer.write);
  EXPECT_EQ(state_->framer_cb->empty, framer.empty);
  EXPECT_EQ(std::vector<int16_t>(framer.data - 1, framer.data + framer.capacity), slots);
  EXPECT_EQ(CircularBufferCount(state_->stacker_cb), 0u);
  EXPECT_EQ(Int32CircularBufferCount(state_->signal_power_cb), 0u);
  EXPECT_EQ(state_->stacker_has_first_frame, 0);
}

TEST_F(FrontendTest, FirstFrameStandsForTheLeftContext) {
  FrontendConfig config = DefaultFrontendConfig();
  // Three frames on the left, one on the right and the current one make a window of five. The
  // first frame is stored once for itself and three times for the missing left context, which is
  // one frame short of an output.
  config.stacker_left_context = 3;
  config.stacker_right_context = 1;
  ASSERT_TRUE(Build(config));
  const std::vector<int16_t> x = osvi_testing::SyntheticSignal(16000, 4);
  FrontendAddSamples(x.data() + 4000, 400, data_, state_);
  EXPECT_EQ(FrontendProcessFrames(data_, state_), 0);
  // One frame made, standing four times.
  ASSERT_EQ(CircularBufferCount(state_->stacker_cb), 4u * 40);
  EXPECT_EQ(state_->stacker_has_first_frame, 1);
  std::vector<int16_t> held(4 * 40);
  CircularBufferCopyOut(state_->stacker_cb, 0, 4 * 40, held.data());
  for (int r = 1; r < 4; ++r) {
    EXPECT_TRUE(std::equal(held.begin(), held.begin() + 40, held.begin() + 40 * r)) << r;
  }
  // Four copies of an all-zero frame would also be equal, so the frame must hold something else.
  EXPECT_NE(std::count(held.begin(), held.begin() + 40, 0), 40);
  // The next frame completes the window and is not replicated.
  FrontendAddSamples(x.data() + 4400, 160, data_, state_);
  // The first frame left 240 samples in the framer and 160 more complete the second. That brings
  // the history to 200 values, and the count below shows that processing leaves the window in
  // place.
  EXPECT_EQ(FrontendProcessFrames(data_, state_), 1);
  EXPECT_EQ(CircularBufferCount(state_->stacker_cb), 5u * 40);
}

TEST_F(FrontendTest, SilenceGivesZeroFeatures) {
  for (int agc : {0, 1}) {
    FrontendConfig config = DefaultFrontendConfig();
    config.auto_gain_control_config.enabled = agc;
    ASSERT_TRUE(Build(config));
    // Zero magnitudes stay below 2 after the rounding correction, so the logarithm branch returns
    // 0.
    const Frames frames = Collect(std::vector<int16_t>(8000, 0));
    ASSERT_FALSE(frames.empty());
    for (const auto& frame : frames) EXPECT_EQ(frame, std::vector<int16_t>(40, 0));
  }
}

TEST_F(FrontendTest, WindowShiftFloorsWithoutPreemphasisAndTruncatesWithIt) {
  for (float preemp : {0.0f, 0.97f}) {
    FrontendConfig config = DefaultFrontendConfig();
    config.window_preemp = preemp;
    ASSERT_TRUE(Build(config));
    const std::vector<int16_t> x(400, -1);
    FrontendAddSamples(x.data(), 400, data_, state_);
    int32_t shift = 0;
    ASSERT_EQ(FrontendComputeSpectrum(data_, state_, &shift), 1);
    for (int32_t i = 0; i < 400; ++i) {
      // A product of -1 and a positive Q12 weight up to 4096 floors to -1, but truncates to 0 on
      // the pre-emphasis path. A zero weight gives 0 on both.
      const int16_t expected = (preemp == 0.0f && data_->window[i] > 0) ? -1 : 0;
      ASSERT_EQ(state_->fft_state.input[i], expected) << preemp << " " << i;
    }
    // The transform's tail beyond the frame stays zero.
    for (int32_t i = 400; i < 512; ++i) ASSERT_EQ(state_->fft_state.input[i], 0);
  }
}

TEST_F(FrontendTest, InputScalingLiftsThePeakIntoTheTopOctave) {
  struct Case {
    int16_t peak;
    int32_t shift;
  };
  // 16383 doubles to 32766 and 8191 times four is 32764, both still in range. -32768 already
  // exceeds the range in magnitude and keeps shift 0.
  const Case cases[] = {{0, 15}, {1, 14}, {-1, 14}, {2, 13}, {16383, 1}, {-16384, 0}, {16384, 0},
                        {32767, 0}, {-32768, 0}, {8191, 2}};
  for (const Case& c : cases) {
    std::vector<int16_t> y = {3, 0, c.peak, -1};
    if (c.peak == 0) y = {0, 0, 0, 0};
    // The filler 3 would otherwise be the largest magnitude and decide the shift in place of the
    // small peak.
    if (std::abs(int32_t{c.peak}) < 3) y[0] = 0;
    const std::vector<int16_t> before = y;
    EXPECT_EQ(ScaleFrame(y.data(), 4), c.shift) << c.peak;
    for (size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(y[i], static_cast<int16_t>(before[i] * (1 << c.shift))) << c.peak;
    }
  }
  // The magnitudes take the shift back.
  uint64_t work[3] = {1ull << 40, 1000000, 0};
  // The roots are 2^20, 1000 and 0, so the second result is 1000 >> 4 = 62.
  ComputeMagnitudes(3, 4, work);
  EXPECT_EQ(work[0], (1ull << 20) >> 4);
  EXPECT_EQ(work[1], 1000u >> 4);
  EXPECT_EQ(work[2], 0u);
}

TEST_F(FrontendTest, SpectralSubtractionKeepsTheSignalFloor) {
  FrontendConfig config = DefaultFrontendConfig();
  ASSERT_TRUE(Build(config));
  SpectralSubtractionState* ss = &state_->spectral_subtraction_state;
  std::vector<uint64_t> m(40);
  for (int32_t i = 0; i < 40; ++i) {
    m[i] = 1000u + 977u * i;
    ss->noise_estimate[i] = 4000000000u;  // far above every input
  }
  const std::vector<uint64_t> x = m;
  SubtractNoise(&data_->spectral_subtraction_data, ss, m.data());
  // One smoothing step lowers the estimate only to about 3.84 * 10^9, still above each input, so
  // the floor alone remains.
  for (int32_t i = 0; i < 40; ++i) EXPECT_EQ(m[i], (x[i] * 819) >> 14) << i;
  // Noise below the input: the difference remains (smoothing bits 0).
  for (int32_t i = 0; i < 40; ++i) ss->noise_estimate[i] = 0;
  m = x;
  SubtractNoise(&data_->spectral_subtraction_data, ss, m.data());
  for (int32_t i = 0; i < 40; ++i) {
    // With the estimate at 0 only the new share counts. For the first channel the noise is 39, and
    // the difference 961 beats the floor of 49.
    const uint64_t noise = (655 * x[i]) >> 14;
    EXPECT_EQ(ss->noise_estimate[i], noise);
    EXPECT_EQ(m[i], std::max(x[i] - noise, (x[i] * 819) >> 14));
  }
}

TEST_F(FrontendTest, PcanTableCompressionMeetsAt8192) {
  // 8191^2 / 2^20 is just under 64 and truncates to 63, so the curve does not jump at the
  // boundary.
  EXPECT_EQ(PcanCompress(8191), 63u);
  EXPECT_EQ(PcanCompress(8192), 64u);
  EXPECT_EQ(PcanCompress(8256), 65u);
  EXPECT_EQ(PcanCompress(0), 0u);
  EXPECT_EQ(PcanCompress(1024), 1u);
}

TEST_F(FrontendTest, OutputConversionTable) {
  ASSERT_TRUE(Build(DefaultFrontendConfig()));  // 3 correction bits
  // A copy lets each case change the options. With one channel, ConvertOutput reads the single
  // value v and writes the single int16_t out.
  FrontendData data = *data_;
  data.filterbank_data.num_channels = 1;
  struct Case {
    const char* what;
    int32_t log, sqrt_scale, scale;
    uint64_t v;
    int16_t expected;
  };
  const uint32_t max = 0xffffffffu;
  // Three correction bits mean a divisor of 8 or a left shift by 3. The largest input plus 4 wraps
  // to 3 and gives 0, while max - 4 just reaches 2^32 - 1 and divides to 536870911. The linear
  // case 2 * 2^31 wraps to 0 as well. On the square-root path linear output ignores the scale, so
  // 1234 stays 1234.
  const Case cases[] = {
      {"log: below 2 after the correction is 0", 1, 0, 1000, 11, 0},
      {"log: (12 + 4) / 8 = 2", 1, 0, 1000, 12, static_cast<int16_t>(FixedLog(2, 1000))},
      {"log: the rounding sum wraps", 1, 0, 1000, max, 0},
      {"log: largest without wrapping", 1, 0, 1000, max - 4,
       static_cast<int16_t>(FixedLog((max - 4 + 4) / 8, 1000))},
      {"log: the logarithm's product wraps past 2954", 1, 0, 10000, max - 4,
       static_cast<int16_t>(FixedLog((max - 4 + 4) / 8, 10000))},
      {"log: capped", 1, 0, 2954, max - 4, 32767},
      {"log sqrt: shifted up", 1, 1, 1000, 1000, static_cast<int16_t>(FixedLog(8000, 1000))},
      {"log sqrt: the shift wraps", 1, 1, 1000, 1u << 29, 0},
      {"linear: rounded", 0, 0, 3, 5, (4 + 3 * 5) / 8},
      {"linear: capped", 0, 0, 3, 100000, 32767},
      {"linear: the product wraps", 0, 0, 2, 1u << 31, 0},
      {"linear sqrt: the value", 0, 1, 3, 1234, 1234},
      {"linear sqrt: capped", 0, 1, 3, 40000, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data.apply_log_to_filterbank_output = c.log;
    data.use_sqrt_correction_scale = c.sqrt_scale;
    data.output_scale = c.scale;
    // No case expects -1, so an output that was not written would show.
    int16_t out = -1;
    ConvertOutput(&data, &c.v, &out);
    EXPECT_EQ(out, c.expected);
  }
  // The wrapped logarithm really is small, not capped.
  EXPECT_LT(FixedLog((max - 4 + 4) / 8, 10000), 32767u);
}

float ChannelCentreHz(int32_t channel, const FrontendConfig& config) {
  const double low = 1127.0 * log(1.0 + config.filterbank_config.lower_band_limit / 700.0);
  const double high = 1127.0 * log(1.0 + config.filterbank_config.upper_band_limit / 700.0);
  // The band is cut into channels + 1 equal mel steps and channel c is centred c + 1 steps above
  // the lower limit. The last line inverts the mel formula to return to hertz.
  const double mel = low + (high - low) / (config.filterbank_config.channels + 1) * (channel + 1);
  return static_cast<float>(700.0 * (exp(mel / 1127.0) - 1.0));
}

TEST_F(FrontendTest, ASineLightsTheChannelItIsCentredOn) {
  FrontendConfig config = DefaultFrontendConfig();
  // This setting turns spectral subtraction off. A steady sine would otherwise feed its own
  // channel's noise estimate and be subtracted more with each frame.
  config.spectral_subtraction_config.min_signal_remaining = 1.0f;
  for (int32_t channel : {5, 6, 20, 21, 33}) {
    ASSERT_TRUE(Build(config));
    const double hz = ChannelCentreHz(channel, config);
    std::vector<int16_t> x(4000);
    for (size_t n = 0; n < x.size(); ++n) {
      x[n] = static_cast<int16_t>(lrint(10000.0 * sin(2 * M_PI * hz * n / 16000.0)));
    }
    const Frames frames = Collect(x);
    ASSERT_FALSE(frames.empty());
    for (const auto& frame : frames) {
      // Each frame is checked, the first included, since no running estimate has to settle.
      EXPECT_EQ(std::max_element(frame.begin(), frame.end()) - frame.begin(), channel) << hz;
    }
  }
}

}  // namespace
}  // namespace osvi
