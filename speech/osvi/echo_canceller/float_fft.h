// The float real FFT of the echo canceller's eraser: kissfft's float build
// with its configuration and buffers placed in a MemoryArena, so that nothing
// is allocated once a state is built.
//
// Both directions are unnormalised: RunFloatIfft(RunFloatFft(x)) gives N * x.
// Callers write `input`, run the transform and read `output` in place.
//
// This header does not include kissfft, so it can share a translation unit
// with the 16-bit build's headers.
#ifndef OSVI_ECHO_CANCELLER_FLOAT_FFT_H_
#define OSVI_ECHO_CANCELLER_FLOAT_FFT_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"

namespace osvi {

// One complex value, laid out as kissfft's float complex value.
struct ComplexFloat {
  float real;
  float imag;
};

struct FloatFftData {
  int32_t fft_size;  // an even transform length
};

// Forward transform: fft_size real samples in, num_bins = fft_size / 2 + 1
// complex bins out.
struct FloatFftState {
  int32_t fft_size;
  float* input;          // fft_size samples, 16-byte aligned
  int32_t num_bins;      // fft_size / 2 + 1
  ComplexFloat* output;  // num_bins bins
  int32_t state_size;    // kissfft configuration size in 32-bit words
  uint32_t* state;       // the configuration, built in place
};

// Inverse transform: num_bins complex bins in, fft_size real samples out.
struct FloatIfftState {
  int32_t num_bins;
  ComplexFloat* input;
  int32_t fft_size;
  float* output;
  int32_t state_size;
  uint32_t* state;
};

// Sets `fft_size` in `data`, or in a record allocated from the arena when
// `data` is null. Returns the record, or null when the arena fails.
FloatFftData* InitFloatFftData(int32_t fft_size, FloatFftData* data, MemoryArena* arena);

// Builds a forward state of `fft_size` into `state` (or a new record when
// null): zeroed buffers and the kissfft configuration, all from the arena.
// Returns the state, or null (with a line on standard error) when the size
// is not positive and even, or when the arena fails.
FloatFftState* AllocFloatFftState(int32_t fft_size, FloatFftState* state, MemoryArena* arena);

// The same for the inverse transform.
FloatIfftState* AllocFloatIfftState(int32_t fft_size, FloatIfftState* state, MemoryArena* arena);

void RunFloatFft(FloatFftState* state);
void RunFloatIfft(FloatIfftState* state);

// Zeroes input and output; the configuration stays as built.
void ResetFloatFftState(FloatFftState* state);
void ResetFloatIfftState(FloatIfftState* state);

// out[i] = samples[i] / divisor, clamped to [-1, 1] when `clamp` is set.
void Int16ToFloat(const int16_t* samples, int32_t count, float divisor, int clamp, float* out);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_FLOAT_FFT_H_
