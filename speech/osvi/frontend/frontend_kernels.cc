/*
 * Holds the per-frame arithmetic of the front end, from windowed samples to 16-bit features. A
 * frame is windowed, scaled up to use the full 16 bits and, after the transform, turned into bin
 * powers, channel energies and then magnitudes, on which noise subtraction, PCAN and output
 * conversion work. Two buffers are reused in place: the transform output becomes the powers, and
 * one uint64 array carries the channels through the later steps. The steps therefore depend on
 * their order, and the shift from ScaleFrame must reach ComputeMagnitudes.
 */
#include "speech/osvi/frontend/frontend_kernels.h"

#include <math.h>

#include "speech/osvi/frontend/gain_lut.h"
#include "speech/osvi/math/fixed_log.h"
#include "speech/osvi/math/int_arith.h"
#include "speech/osvi/math/integer_sqrt.h"

namespace osvi {

namespace {

constexpr int32_t kQ12Bits = 12;
constexpr int32_t kQ14Bits = 14;
// The largest int16, so a capped feature survives the final cast without turning negative.
constexpr uint32_t kMaxFeature = 32767;

// Shifts whose counts come from model fields: outside 0 .. 31 (0 .. 63)
// they yield 0.
uint32_t ShiftLeftU32(uint32_t v, int32_t n) { return (n < 0 || n > 31) ? 0 : v << n; }
uint32_t ShiftRightU32(uint32_t v, int32_t n) { return (n < 0 || n > 31) ? 0 : v >> n; }
uint64_t ShiftRightU64(uint64_t v, int32_t n) { return (n < 0 || n > 63) ? 0 : v >> n; }

uint32_t Cap(uint32_t v) { return v < kMaxFeature ? v : kMaxFeature; }

}  // namespace

// After the power step the bins hold uint32 powers in place of the pairs.
uint32_t* PowerSpectrum(FftState* fft) { return reinterpret_cast<uint32_t*>(fft->output); }
const uint32_t* PowerSpectrum(const FftState* fft) {
  return reinterpret_cast<const uint32_t*>(fft->output);
}

// Mean square of the first frame_step samples, pushed to the power history.
void PushSignalPower(const int16_t* x, int32_t frame_step, Int32CircularBuffer* history) {
  // One square can reach 2^30, so two of them may already overflow 32 bits. The mean is at most
  // 2^30 and fits again. A frame_step of 0 would divide by zero; PopulateFrontendData refuses it.
  int64_t sum = 0;
  for (int32_t i = 0; i < frame_step; ++i) sum += static_cast<int32_t>(x[i]) * x[i];
  Int32CircularBufferPush(history, Truncate32(sum / frame_step));
}

void ApplyWindow(const int16_t* x, const FrontendData* data, int16_t* y) {
  const int16_t* w = data->window;
  const int32_t p = data->window_preemp;
  const int32_t n = data->frame_size;
  // This path shifts, which rounds down, while the other divides, which rounds toward zero: a
  // product of -2048 gives -1 here and 0 there. Merging the two would change output bits.
  if (p == 0) {
    for (int32_t i = 0; i < n; ++i) {
      y[i] = static_cast<int16_t>(ShiftRightArith32(x[i] * w[i], kQ12Bits));
    }
    return;
  }
  // The first sample is taken as preceded by itself: (1 - p) x[0].
  const int32_t q = data->window_one_minus_preemp;
  y[0] = static_cast<int16_t>((w[0] * ((x[0] * q) / 4096)) / 4096);
  for (int32_t i = 1; i < n; ++i) {
    // With p = 3973 a steady 1000 becomes (4096000 - 3973000) / 4096 = 30. The previous input
    // sample is read after the previous output is written, so x and y must be different buffers.
    const int32_t emphasised = (4096 * x[i] - p * x[i - 1]) / 4096;
    y[i] = static_cast<int16_t>((w[i] * emphasised) / 4096);
  }
}

// Shifts the frame up so its largest magnitude lands in 16384 .. 32767;
// returns the shift (15 for a silent frame).
int32_t ScaleFrame(int16_t* y, int32_t n) {
  uint32_t peak = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Negating in unsigned arithmetic gives 32768 for -32768, which int16 cannot hold.
    const uint32_t a = y[i] < 0 ? 0u - static_cast<uint32_t>(y[i]) : y[i];
    if (a > peak) peak = a;
  }
  // Leaves early because __builtin_clz is undefined for 0.
  if (peak == 0) return 15;
  const int32_t zeros = __builtin_clz(peak);
  // A peak of 16384 to 32767 has 17 leading zeros. A peak of 1000 has 22, so it moves up 5 bits to
  // 32000.
  const int32_t shift = zeros < 18 ? 0 : zeros - 17;
  for (int32_t i = 0; i < n; ++i) y[i] = static_cast<int16_t>(ShiftLeft32(y[i], shift));
  return shift;
}

void ComputePower(const FilterbankData* bank, FftState* fft) {
  uint32_t* power = PowerSpectrum(fft);
  for (int32_t k = bank->start_index; k < bank->end_index; ++k) {
    // Both parts are read before the power overwrites them. Bins outside the bank's range are not
    // converted and must not be read as powers.
    const int32_t re = fft->output[k].real;
    const int32_t im = fft->output[k].imag;
    power[k] = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
  }
}

// Channel k's triangle: its rising half from its own bins (unweights),
// its falling half from channel k + 1's bins (weights).
void ApplyFilterbank(const FilterbankData* bank, const uint32_t* power, uint64_t* work) {
  uint64_t carry = 0;
  for (int32_t i = 0; i <= bank->num_channels; ++i) {
    const int32_t start = bank->channel_frequency_starts[i];
    const int16_t* weights = bank->weights + bank->channel_weight_starts[i];
    const int16_t* unweights = bank->unweights + bank->channel_weight_starts[i];
    const int32_t width = bank->channel_widths[i];
    // One pass over the bins serves two channels: the rising sum of pass i waits in carry and is
    // completed by the falling sum of pass i + 1. That takes one pass more than there are
    // channels.
    uint64_t weighted = carry;
    uint64_t unweighted = 0;
    for (int32_t j = 0; j < width; ++j) {
      const int64_t p = power[start + j];
      weighted += static_cast<uint64_t>(p * weights[j]);
      unweighted += static_cast<uint64_t>(p * unweights[j]);
    }
    work[i - 1] = weighted;  // channel 0's lands in the preceding element
    carry = unweighted;
  }
}

// Rounded square roots of the energies, undoing the input scaling; the
// magnitudes replace the energies in place.
void ComputeMagnitudes(int32_t channels, int32_t shift, uint64_t* work) {
  for (int32_t k = 0; k < channels; ++k) {
    const uint64_t e = work[k];
    // Scaling the samples by 2^shift scales the energy by its square, so after the root a single
    // shift undoes it.
    work[k] = Sqrt64(static_cast<uint32_t>(e), static_cast<uint32_t>(e >> 32)) >> shift;
  }
}

// Tracks a running average of each channel as its noise and removes it. The estimate is held
// smoothing_bits higher than the magnitudes. With no extra bits, smoothing 655, a floor of 819, an
// input of 100 and an estimate of 50, the estimate moves to 51, and the output is 49 because the
// floor is only 4.
void SubtractNoise(const SpectralSubtractionData* data, SpectralSubtractionState* state,
                   uint64_t* m) {
  const int32_t bits = data->smoothing_bits;
  for (int32_t i = 0; i < state->num_channels; ++i) {
    const uint32_t x = static_cast<uint32_t>(m[i]);
    const uint32_t e = ShiftLeftU32(x, bits);
    const bool odd = (i & 1) != 0;
    const uint64_t smoothing = odd ? data->alternate_smoothing : data->smoothing;
    const uint64_t one_minus = odd ? data->alternate_one_minus_smoothing : data->one_minus_smoothing;
    uint32_t noise = static_cast<uint32_t>(
        (smoothing * e + one_minus * state->noise_estimate[i]) >> kQ14Bits);
    uint32_t kept;
    if (e < noise) {
      kept = 0;
      // With clamping the estimate drops straight to a quieter input instead of decaying toward
      // it.
      if (data->clamping) noise = e;
    } else {
      kept = ShiftRightU32(e - noise, bits);
    }
    const uint32_t floor =
        static_cast<uint32_t>((static_cast<uint64_t>(x) * data->min_signal_remaining) >> kQ14Bits);
    m[i] = kept > floor ? kept : floor;
    state->noise_estimate[i] = noise;
  }
}

// Per-channel gain normalisation by the noise estimate.
void ApplyPcan(const FrontendData* data, const SpectralSubtractionState* subtraction,
               uint64_t* m) {
  const PcanAutoGainControlData* pcan = &data->pcan_auto_gain_control_data;
  // The modes below read this frame's noise estimates, so SubtractNoise has to run first.
  if (pcan->mode == 0) return;
  const int32_t correction = data->input_correction_bits;
  if (pcan->mode == 1) {
    const float ratio = ldexpf(1.0f, correction) /
                        ldexpf(1.0f, data->spectral_subtraction_data.smoothing_bits);
    const float scale = static_cast<float>(data->output_scale);
    for (int32_t i = 0; i < subtraction->num_channels; ++i) {
      const float noise = static_cast<float>(subtraction->noise_estimate[i]);
      const float g = powf(pcan->offset + noise * ratio, -pcan->strength);
      const float f = g * static_cast<float>(ShiftLeftU32(static_cast<uint32_t>(m[i]), correction));
      // Grows like a square for small f and linearly for large f. The constant is the root of 2 as
      // a float, which brings silence to zero.
      const float d = static_cast<float>(sqrt(static_cast<double>(2.0f + f * f)) -
                                         1.4142135381698608);
      m[i] = SaturatingToUint32(static_cast<double>(0.5f + scale * (d > 0.0f ? d : 0.0f)));
    }
    return;
  }
  for (int32_t i = 0; i < subtraction->num_channels; ++i) {
    const int32_t g = EvalGainLut(subtraction->noise_estimate[i], pcan->gain_lut);
    const uint64_t product = static_cast<uint64_t>(static_cast<int64_t>(g)) * m[i];
    m[i] = PcanCompress(static_cast<uint32_t>(ShiftRightU64(product, pcan->snr_shift)));
  }
}

// A square that goes over into a straight line. The pieces meet at 8192, where both give 64, and
// the limit keeps e * e within 32 bits.
uint32_t PcanCompress(uint32_t e) { return e < 8192 ? (e * e) >> 20 : (e >> 6) - 64; }

void ConvertOutput(const FrontendData* data, const uint64_t* m, int16_t* out) {
  const int32_t channels = data->filterbank_data.num_channels;
  const int32_t bits = data->input_correction_bits;
  const uint32_t scale = static_cast<uint32_t>(data->output_scale);
  const bool sqrt_scale = data->use_sqrt_correction_scale != 0;
  // Without the square-root scale the correction is 0 .. 11 bits.
  const uint32_t d = sqrt_scale ? 1 : ShiftLeftU32(1, bits);
  const uint32_t half = d / 2;
  for (int32_t k = 0; k < channels; ++k) {
    const uint32_t v = static_cast<uint32_t>(m[k]);
    uint32_t feature;
    if (data->apply_log_to_filterbank_output) {
      const uint32_t a = sqrt_scale ? ShiftLeftU32(v, bits) : (v + half) / d;
      // The logarithm of 1 is 0 and that of 0 does not exist, so both give 0.
      feature = a < 2 ? 0 : Cap(FixedLog(a, scale));
    } else {
      // Adding half of the divisor rounds to nearest: with scale 1 and 3 bits, 100 becomes 104 / 8
      // = 13.
      feature = sqrt_scale ? Cap(v) : Cap((half + scale * v) / d);
    }
    out[k] = static_cast<int16_t>(feature);
  }
}

// Frames never straddle the end: the ring's size is a multiple of the
// channel count.
int16_t* TakeFrameSlot(int32_t channels, CircularBuffer* history) {
  int16_t* slot = history->data + history->write;
  history->write += static_cast<uint32_t>(channels);
  // With 120 elements and 40 channels, write goes 0, 40, 80 and back to 0. A full ring then has
  // the same write index as a fresh one, and the empty flag tells them apart.
  if (history->write >= history->size) history->write = 0;
  if (channels > 0) history->empty = 0;
  return slot;
}

}  // namespace osvi
