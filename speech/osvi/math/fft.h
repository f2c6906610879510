// The 16-bit fixed-point real FFT of the front end and the echo canceller's
// aligner: kissfft's int16 build with its configuration and buffers placed in
// a MemoryArena, so that nothing is allocated after a state is built and a
// state can be reset without rebuilding the configuration.
//
// Callers write `input`, run the transform and read `output` in place. Both
// directions are scaled by 1/N (kissfft's fixed-point build divides at every
// stage): a constant 16384 gives bin 0 = 16384, and a spectrum of only
// X[0] = 16384 inverts to 16384 / N in every sample.
//
// This header does not include kissfft, so it can share a translation unit
// with the float build's headers.
#ifndef OSVI_MATH_FFT_H_
#define OSVI_MATH_FFT_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"

namespace osvi {

// Transform lengths accepted: powers of two from 2 to this.
constexpr int32_t kMaxFftSize = 1 << 24;

// One complex bin, laid out as kissfft's int16 complex value.
struct ComplexInt16 {
  int16_t real;
  int16_t imag;
};

struct FftData {
  int32_t fft_size;  // a power of two in 2 .. kMaxFftSize
};

// Forward transform: fft_size real samples in, num_bins = fft_size / 2 + 1
// complex bins out.
struct FftState {
  int32_t fft_size;
  int16_t* input;        // fft_size samples, 16-byte aligned
  int32_t num_bins;      // fft_size / 2 + 1
  ComplexInt16* output;  // num_bins bins
  int32_t state_size;    // kissfft configuration size in int16 units
  int16_t* state;        // the configuration, built in place
};

// Inverse transform: num_bins complex bins in, fft_size real samples out.
struct IfftState {
  int32_t num_bins;
  ComplexInt16* input;
  int32_t fft_size;
  int16_t* output;
  int32_t state_size;
  int16_t* state;
};

// 1 when n is a transform length these wrappers accept.
int IsValidFftSize(int32_t n);

// Sets `fft_size` in `data`, or in a record allocated from the arena when
// `data` is null. Returns the record, or null (with a line on standard error
// for a bad size) when the size is not a power of two in 2 .. kMaxFftSize or
// the arena fails.
FftData* InitFftData(int32_t fft_size, FftData* data, MemoryArena* arena);

// Builds a forward state for data->fft_size into `state` (or a new record
// when null): zeroed buffers and the kissfft configuration, all from the
// arena. Returns the state, or null.
FftState* InitFftState(const FftData* data, FftState* state, MemoryArena* arena);

// The same for the inverse transform.
IfftState* InitIfftState(const FftData* data, IfftState* state, MemoryArena* arena);

void RunFft(FftState* state);
void RunIfft(IfftState* state);

// Zeroes the buffers; the configuration stays as built.
void ResetFftState(FftState* state);
void ResetIfftState(IfftState* state);

}  // namespace osvi

#endif  // OSVI_MATH_FFT_H_
