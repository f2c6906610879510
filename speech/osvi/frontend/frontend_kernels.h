// The steps of one front-end frame, each on explicit buffers so they can be
// checked one by one. frontend.cc chains them; see there for the order.
#ifndef OSVI_FRONTEND_FRONTEND_KERNELS_H_
#define OSVI_FRONTEND_FRONTEND_KERNELS_H_

#include <cstdint>

#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/math/fft.h"
#include "speech/osvi/frontend/filterbank_data.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"

namespace osvi {

// Mean square of x[0 .. frame_step), pushed onto the power history.
void PushSignalPower(const int16_t* x, int32_t frame_step, Int32CircularBuffer* history);

// Q12 window with pre-emphasis of x[0 .. frame_size) into y. Without
// pre-emphasis a plain product with an arithmetic shift; with it, truncating
// divisions, the first sample taken as preceded by itself.
void ApplyWindow(const int16_t* x, const FrontendData* data, int16_t* y);

// Shifts y[0 .. n) left so that the largest magnitude lands in
// 16384 .. 32767; returns the shift (15 for a silent frame).
int32_t ScaleFrame(int16_t* y, int32_t n);

// The transform's bins start_index .. end_index - 1 replaced in place by
// their power re^2 + im^2 (uint32).
void ComputePower(const FilterbankData* bank, FftState* fft);
const uint32_t* PowerSpectrum(const FftState* fft);
uint32_t* PowerSpectrum(FftState* fft);

// work[k] = channel k's triangle energy for k < num_channels: its rising
// half from its own bins (unweights) plus its falling half from channel
// k + 1's bins (weights). work[-1] must exist; it takes channel 0's unused
// falling half.
void ApplyFilterbank(const FilterbankData* bank, const uint32_t* power, uint64_t* work);

// work[k] = Sqrt64(work[k]) >> shift: magnitudes with the input scaling
// undone.
void ComputeMagnitudes(int32_t channels, int32_t shift, uint64_t* work);

// Spectral subtraction of the running noise estimates from m[0 .. count).
void SubtractNoise(const SpectralSubtractionData* data, SpectralSubtractionState* state,
                   uint64_t* m);

// Per-channel gain normalisation by the noise estimates (PCAN), for the
// spectral-subtraction channels; mode 0 changes nothing.
void ApplyPcan(const FrontendData* data, const SpectralSubtractionState* subtraction,
               uint64_t* m);

// PCAN's table mode compression of a normalised energy e: a square law
// below 8192, linear above (both 64 at 8192).
uint32_t PcanCompress(uint32_t e);

// Output features from the channel values: log or linear, capped at 32767.
void ConvertOutput(const FrontendData* data, const uint64_t* m, int16_t* out);

// Takes the next frame's slot of `channels` values in the feature history.
int16_t* TakeFrameSlot(int32_t channels, CircularBuffer* history);

}  // namespace osvi

#endif  // OSVI_FRONTEND_FRONTEND_KERNELS_H_
