#include "speech/osvi/echo_canceller/aligner.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "speech/osvi/echo_canceller/fft_sizes.h"
#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

constexpr int16_t kBitOne = 16384;
constexpr int16_t kBitZero = -16384;

inline int32_t Min32(int32_t a, int32_t b) { return a < b ? a : b; }

inline int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

int32_t BitsHeld(const CircularBitBuffer* bits) {
  return bits->wrapped ? bits->capacity : bits->write;
}

// One bit per sample: 1 when the signal rose or stayed, 0 when it fell.
int32_t TakeBits(const int16_t* samples, int32_t count, int16_t* previous,
                 CircularBitBuffer* bits) {
  for (int32_t i = 0; i < count; ++i) {
    bits->buffer[bits->write] = *previous <= samples[i] ? 1 : 0;
    *previous = samples[i];
    if (++bits->write == bits->capacity) {
      bits->write = 0;
      bits->wrapped = 1;
    }
  }
  return count;
}

// The bits held, oldest first, as +-16384, zero-padded to the FFT size.
void LoadBits(const CircularBitBuffer* bits, int32_t fft_size, int16_t* input) {
  int32_t n = 0;
  if (bits->wrapped) {
    for (int32_t i = bits->write; i < bits->capacity; ++i) input[n++] = bits->buffer[i] ? kBitOne : kBitZero;
  }
  for (int32_t i = 0; i < bits->write; ++i) input[n++] = bits->buffer[i] ? kBitOne : kBitZero;
  std::memset(input + n, 0, sizeof(int16_t) * static_cast<size_t>(fft_size - n));
}

inline uint32_t Magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

inline int16_t Normalise(int32_t v, int32_t shift) {
  return static_cast<int16_t>(shift >= 1 ? ShiftRightArith32(v, shift) : ShiftLeft32(v, -shift));
}

// R times the conjugate of M per bin, brought to 15 bits by one block shift
// so the inverse FFT keeps its precision. Returns the shift K.
int32_t CrossSpectrum(const FftState* reference, const FftState* mixed, IfftState* inverse) {
  const int32_t half = reference->fft_size / 2;
  const ComplexInt16* r = reference->output;
  const ComplexInt16* m = mixed->output;
  ComplexInt16* out = inverse->input;
  uint32_t largest = 0;
  for (int32_t j = 0; j < half; ++j) {
    const int32_t re = WrapAdd32(r[j].real * m[j].real, r[j].imag * m[j].imag);
    const int32_t im = WrapSub32(r[j].imag * m[j].real, r[j].real * m[j].imag);
    if (Magnitude(re) > largest) largest = Magnitude(re);
    if (Magnitude(im) > largest) largest = Magnitude(im);
  }
  const int32_t shift = largest == 0 ? -15 : 17 - __builtin_clz(largest);
  for (int32_t j = 0; j < half; ++j) {
    const int32_t re = WrapAdd32(r[j].real * m[j].real, r[j].imag * m[j].imag);
    const int32_t im = WrapSub32(r[j].imag * m[j].real, r[j].real * m[j].imag);
    out[j].real = Normalise(re, shift);
    out[j].imag = Normalise(im, shift);
  }
  // The Nyquist bin is not part of the product; a smaller size sharing this
  // buffer must not see what a larger one left there.
  out[half].real = 0;
  out[half].imag = 0;
  return shift;
}

struct Peak {
  int32_t height;
  int32_t index;
  int32_t valid;
};

// The largest |c| over lags 0 .. o - 1 (the earliest on ties). It counts
// only when it stands above c[o], above the lowest value since it (the
// correlation falls after it), and off lag 0.
Peak FindPeak(int16_t* c, int32_t o) {
  for (int32_t i = 0; i <= o; ++i) {
    c[i] = c[i] < 0 ? static_cast<int16_t>(-c[i]) : c[i];  // -32768 stays
  }
  Peak peak = {c[0], 0, 0};
  int32_t lowest = c[0];
  for (int32_t i = 1; i < o; ++i) {
    if (c[i] > peak.height) {
      peak.height = c[i];
      peak.index = i;
      lowest = c[i + 1];
    } else if (c[i] < lowest) {
      lowest = c[i];
    }
  }
  peak.valid = peak.height >= c[o] && peak.height > lowest && peak.index != 0;
  return peak;
}

// Correlates the bits held and updates the lag, the peak and returns the
// confidence (Q15).
int32_t Evaluate(const AlignerData* data, AlignerState* state, AlignerResult* result) {
  const int32_t n_r = BitsHeld(&state->reference_bit_buffer);
  const int32_t n_m = BitsHeld(&state->mixed_bit_buffer);
  result->estimated_lag = 0;
  if (n_r < data->min_reference_samples || n_m < data->min_mixed_samples) {
    std::fprintf(stderr,
                 "Not enough reference (have %zu, need %d) or mixed (have %zu, need %d) samples "
                 "available.\n",
                 static_cast<size_t>(n_r), data->min_reference_samples, static_cast<size_t>(n_m),
                 data->min_mixed_samples);
    return 0;
  }
  const int32_t o = n_r - n_m;
  if (o < 2) {
    std::fprintf(stderr,
                 "There is not enough extra reference signal (compared to the mixed signal) to "
                 "compute an alignment.\n");
    return 0;
  }
  if (n_m == 0) {
    // No mixed bits (a minimum of 0 mixed samples): the correlation is zero
    // at every lag, so no peak can be valid. The transform sized for
    // n_r + n_m - 1 points could not even hold the reference bits.
    result->peak_correlation_index = -1;
    return 0;
  }
  const uint32_t fft_size = SmallestPowerOfTwoAtLeast(static_cast<uint32_t>(n_r) + static_cast<uint32_t>(n_m) - 1);
  const int32_t v = BitLength(fft_size);
  const int32_t entry = data->max_fft_shift - v;
  if (entry < 0 || entry >= state->num_ffts) {
    std::fprintf(stderr, "%s:%d CHECK_TRUE(%s)\n", __FILE__, __LINE__,
                 "0 <= entry && entry < state->num_ffts");
    std::abort();
  }
  FftState* reference_fft = &state->reference_fft_state[entry];
  FftState* mixed_fft = &state->mixed_fft_state[entry];
  IfftState* inverse_fft = &state->inverse_fft_state[entry];
  LoadBits(&state->reference_bit_buffer, reference_fft->fft_size, reference_fft->input);
  RunFft(reference_fft);
  LoadBits(&state->mixed_bit_buffer, mixed_fft->fft_size, mixed_fft->input);
  RunFft(mixed_fft);
  const int32_t k = CrossSpectrum(reference_fft, mixed_fft, inverse_fft);
  RunIfft(inverse_fft);

  const Peak peak = FindPeak(inverse_fft->output, o);
  if (!peak.valid) {
    result->peak_correlation_index = -1;
    return 0;
  }
  result->peak_correlation_index = peak.index;
  // Undo the FFTs' 1/N scalings and the block shift: the peak becomes the
  // agreement count of the bits (matches less mismatches).
  const int32_t s = (30 - 2 * v) - k;
  const int32_t agreement = s >= 1 ? Shr32(peak.height, s) : Shl32(peak.height, -s);
  if (agreement < 0) return 0;
  result->estimated_lag = o - peak.index;
  // In 64 bits: agreement x 32768 passes 32 bits for long mixed signals.
  const uint64_t confidence = (static_cast<uint64_t>(agreement) << 15) / static_cast<uint32_t>(n_m);
  return confidence > INT32_MAX ? INT32_MAX : static_cast<int32_t>(confidence);
}

}  // namespace

int AlignerStep(const int16_t* reference, int32_t reference_count, const int16_t* mixed,
                int32_t mixed_count, const AlignerData* data, AlignerState* state,
                AlignerResult* result, int32_t* reference_consumed, int32_t* mixed_consumed) {
  if (state->latched) {
    std::fprintf(stderr, "Can't align after latching.\n");
    std::abort();
  }
  const int32_t a = Min32(reference_count < 0 ? 0 : reference_count,
                          state->num_reference_samples_needed_for_next_step);
  TakeBits(reference, a, &state->prev_reference_sample, &state->reference_bit_buffer);
  state->reference_count += static_cast<uint64_t>(a);
  state->num_reference_samples_needed_for_next_step -= a;
  *reference_consumed = a;

  const int32_t b = Min32(mixed_count < 0 ? 0 : mixed_count, state->num_mixed_samples_needed_for_next_step);
  TakeBits(mixed, b, &state->prev_mixed_sample, &state->mixed_bit_buffer);
  state->mixed_count += static_cast<uint64_t>(b);
  state->num_mixed_samples_needed_for_next_step -= b;
  *mixed_consumed = b;

  if (state->num_reference_samples_needed_for_next_step > 0 ||
      state->num_mixed_samples_needed_for_next_step > 0) {
    return 0;
  }

  const int32_t confidence = Evaluate(data, state, result);
  result->confidence = confidence;
  if (confidence >= data->latch_threshold) state->latched = 1;
  result->latched = state->latched;

  state->num_mixed_samples_needed_for_next_step = data->signal_step_samples;
  if (data->slide_reference_signal) {
    state->num_reference_samples_needed_for_next_step = data->signal_step_samples;
  }
  return 1;
}

int32_t AlignmentIndex(const AlignerState* state, const AlignerResult* result) {
  const int32_t reference_start =
      WrapSub32(Low32(state->reference_count), BitsHeld(&state->reference_bit_buffer));
  const int32_t mixed_start = WrapSub32(Low32(state->mixed_count), BitsHeld(&state->mixed_bit_buffer));
  return WrapSub32(WrapAdd32(reference_start, result->peak_correlation_index), mixed_start);
}

}  // namespace osvi
