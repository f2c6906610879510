#include "speech/osvi/echo_canceller/eraser.h"

#include <cmath>
#include <cstring>

#include "speech/osvi/echo_canceller/subband_eraser.h"
#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

constexpr float kInt16Scale = 32767.0f;

inline int32_t Min32(int32_t a, int32_t b) { return a < b ? a : b; }

// A Q12 window weight applied to one sample, truncated toward zero.
inline int32_t Windowed(int16_t sample, int16_t weight) {
  return static_cast<int32_t>(sample) * weight / 4096;
}

// Clamps to [-1, 1]; NaN passes through (and becomes the sample 0 below).
inline float ClampUnit(float x) {
  if (x > 1.0f) return 1.0f;
  if (x < -1.0f) return -1.0f;
  return x;
}

// The start-up: until the clean buffer holds one hop, the first mixed samples
// enter it through the falling half of the window, standing in for the frame
// before the first.
void WriteStartUp(const int16_t* mixed, int32_t count, const EraserData* data, EraserState* state) {
  const int32_t half = data->window_size / 2;
  for (int32_t i = 0; i < count && state->clean_sample_buffer_used < data->sample_step; ++i) {
    const int32_t k = state->clean_sample_buffer_used;
    state->clean_sample_buffer[k] = static_cast<int16_t>(Windowed(mixed[i], data->window[k + half - 1]));
    ++state->clean_sample_buffer_used;
  }
  if (state->clean_sample_buffer_used >= data->sample_step) state->initial_samples_written = 1;
}

// Windows the frame at the ring's read position into the FFT input.
void LoadFrame(const CircularBuffer* ring, const EraserData* data, EraserState* state,
               FloatFftState* fft) {
  const int16_t* frame = ring->data + ring->read;
  int16_t* scratch = state->fft_input_fixed_scratch;
  for (int32_t i = 0; i < data->window_size; ++i) {
    scratch[i] = static_cast<int16_t>(Windowed(frame[i], data->window[i]));
  }
  Int16ToFloat(scratch, data->window_size, kInt16Scale, 0, fft->input);
}

// One pass of the three-point mean over frequency, from the values before
// the pass.
void SmoothReal(float* x, int32_t n) {
  float previous = x[0];
  x[0] = (x[0] + 2.0f * x[1]) / 3.0f;
  for (int32_t j = 1; j < n - 1; ++j) {
    const float current = x[j];
    x[j] = (previous + current + x[j + 1]) / 3.0f;
    previous = current;
  }
  x[n - 1] = (2.0f * previous + x[n - 1]) / 3.0f;
}

// The same for complex values; the ends mirror as complex conjugates, so
// their imaginary parts only shrink.
void SmoothComplex(ComplexFloat* x, int32_t n) {
  ComplexFloat previous = x[0];
  x[0].real = (x[0].real + 2.0f * x[1].real) / 3.0f;
  x[0].imag = x[0].imag / 3.0f;
  for (int32_t j = 1; j < n - 1; ++j) {
    const ComplexFloat current = x[j];
    x[j].real = (previous.real + current.real + x[j + 1].real) / 3.0f;
    x[j].imag = (previous.imag + current.imag + x[j + 1].imag) / 3.0f;
    previous = current;
  }
  x[n - 1].real = (2.0f * previous.real + x[n - 1].real) / 3.0f;
  x[n - 1].imag = x[n - 1].imag / 3.0f;
}

// Projection: subtracts from each mixed bin the part that the reference bin
// explains, with both statistics smoothed across frequency.
void EraseByProjection(const EraserData* data, EraserState* state, float scale) {
  const int32_t bins = state->num_bins;
  const ComplexFloat* reference = state->reference_fft_state.output;
  const ComplexFloat* mixed = state->mixed_fft_state.output;
  float* power = state->reference_frame_squared;
  ComplexFloat* cross = state->reference_times_mixed_frame;
  for (int32_t j = 0; j < bins; ++j) {
    const ComplexFloat r = reference[j];
    const ComplexFloat m = mixed[j];
    power[j] = r.real * r.real + r.imag * r.imag;
    cross[j].real = r.real * m.real + r.imag * m.imag;
    cross[j].imag = r.real * m.imag - r.imag * m.real;
  }
  for (int32_t pass = 0; pass < data->frequency_smoothing_iterations; ++pass) SmoothReal(power, bins);
  for (int32_t pass = 0; pass < data->frequency_smoothing_iterations; ++pass) SmoothComplex(cross, bins);

  ComplexFloat* clean = state->clean_ifft_state.input;
  for (int32_t j = 0; j < bins; ++j) {
    const ComplexFloat r = reference[j];
    const ComplexFloat m = mixed[j];
    const float p = power[j];
    const ComplexFloat x = cross[j];
    if (p != 0.0f) {
      clean[j].real = (m.real - (r.real * x.real - r.imag * x.imag) / p) / scale;
      clean[j].imag = (m.imag - (r.imag * x.real + r.real * x.imag) / p) / scale;
    } else {
      clean[j].real = m.real / scale;
      clean[j].imag = m.imag / scale;
    }
  }
}

// LPC: each bin predicts its echo from the past reference frames.
void EraseByPrediction(const EraserData* data, EraserState* state, float scale) {
  const ComplexFloat* reference = state->reference_fft_state.output;
  const ComplexFloat* mixed = state->mixed_fft_state.output;
  ComplexFloat* clean = state->clean_ifft_state.input;
  const SubbandEraserData* subband = &data->additional_data.subband_eraser_data;
  LPCEraserState* lpc = &state->additional_state;
  for (int32_t i = 0; i < lpc->subband_eraser_states_size; ++i) {
    const ComplexFloat e =
        SubbandEraserStep(reference[i], mixed[i], subband, &lpc->subband_eraser_states[i]);
    clean[i].real = e.real / scale;
    clean[i].imag = i == 0 ? 0.0f : e.imag / scale;
  }
}

// Adds the inverse transform of the erased frame into the clean buffer.
void OverlapAdd(const EraserData* data, EraserState* state) {
  const float* frame = state->clean_ifft_state.output;
  const float* synthesis = data->eraser_type == kLpcEraser ? data->additional_data.window : nullptr;
  int16_t* clean = state->clean_sample_buffer;
  for (int32_t i = 0; i < data->window_size; ++i) {
    float x = ClampUnit(frame[i]) * kInt16Scale;
    if (synthesis != nullptr) x = x * synthesis[i];
    clean[i] = SaturateInt16(static_cast<int64_t>(clean[i]) + SaturatingToInt32(x));
  }
}

// Drops the first n clean samples: the rest moves down, the freed end is
// zeroed for the next overlap-add.
void ShiftClean(EraserState* state, int32_t n) {
  int16_t* clean = state->clean_sample_buffer;
  const int32_t used = state->clean_sample_buffer_used;
  std::memmove(clean, clean + n, sizeof(int16_t) * static_cast<size_t>(used - n));
  std::memset(clean + used - n, 0, sizeof(int16_t) * static_cast<size_t>(n));
  state->clean_sample_buffer_used = used - n;
}

void TakeClean(EraserState* state, int32_t n, int16_t* output) {
  std::memcpy(output, state->clean_sample_buffer, sizeof(int16_t) * static_cast<size_t>(n));
  ShiftClean(state, n);
}

void AdvanceRings(EraserState* state, int32_t n) {
  CircularBufferReadStep(&state->reference_sample_buffer, static_cast<uint32_t>(n));
  CircularBufferReadStep(&state->mixed_sample_buffer, static_cast<uint32_t>(n));
}

void ProcessFrame(const EraserData* data, EraserState* state) {
  ResetFloatFftState(&state->reference_fft_state);
  ResetFloatFftState(&state->mixed_fft_state);
  LoadFrame(&state->reference_sample_buffer, data, state, &state->reference_fft_state);
  LoadFrame(&state->mixed_sample_buffer, data, state, &state->mixed_fft_state);
  AdvanceRings(state, data->sample_step);
  RunFloatFft(&state->reference_fft_state);
  RunFloatFft(&state->mixed_fft_state);

  // The round trip through the unnormalised transforms gains the FFT size.
  const float scale = static_cast<float>(state->reference_fft_state.fft_size);
  if (data->eraser_type == kLpcEraser) {
    EraseByPrediction(data, state, scale);
  } else {
    EraseByProjection(data, state, scale);
  }
  RunFloatIfft(&state->clean_ifft_state);
  OverlapAdd(data, state);
  state->clean_sample_buffer_used = data->window_size;
}

}  // namespace

int32_t EraserStep(const int16_t* reference, const int16_t* mixed, int32_t count,
                   const EraserData* data, EraserState* state, int16_t* output, int32_t room,
                   int32_t* consumed) {
  *consumed = 0;
  if (state->clean_sample_buffer_used <= data->sample_step) {
    const int32_t free_room =
        static_cast<int32_t>(CircularBufferFreeSpace(&state->reference_sample_buffer));
    const int32_t d = Min32(count < 0 ? 0 : count, free_room);
    if (reference == nullptr) {
      // The scratch is rewritten before every frame; here it lends zeros.
      std::memset(state->fft_input_fixed_scratch, 0, sizeof(int16_t) * static_cast<size_t>(d));
      reference = state->fft_input_fixed_scratch;
    }
    CircularBufferWriteMirrored(&state->reference_sample_buffer, reference, static_cast<uint32_t>(d));
    CircularBufferWriteMirrored(&state->mixed_sample_buffer, mixed, static_cast<uint32_t>(d));
    *consumed = d;
    if (!state->initial_samples_written) WriteStartUp(mixed, d, data, state);
    if (CircularBufferCount(&state->mixed_sample_buffer) < static_cast<uint32_t>(data->window_size)) {
      return 0;
    }
    ProcessFrame(data, state);
  }
  const int32_t n = Min32(room, state->clean_sample_buffer_used - data->sample_step);
  if (n <= 0) return 0;
  TakeClean(state, n, output);
  return n;
}

int32_t EraserFlush(const EraserData* data, EraserState* state, int16_t* output, int32_t room) {
  int32_t written = 0;
  // Clean samples beyond one hop are final already: the frame that made them
  // has consumed their ring samples.
  const int32_t final_samples = state->clean_sample_buffer_used - data->sample_step;
  if (final_samples > 0) {
    written = Min32(room, final_samples);
    TakeClean(state, written, output);
    if (state->clean_sample_buffer_used > data->sample_step) return written;
  }

  // The pending hop waits for the next frame's rising window; without one,
  // the mixed samples at the read position complete it unerased. Only
  // samples the rings hold are read.
  const int32_t held = static_cast<int32_t>(CircularBufferCount(&state->mixed_sample_buffer));
  const int32_t used = state->clean_sample_buffer_used;
  const int32_t k = Min32(Min32(room - written, used), held);
  const int16_t* ring = state->mixed_sample_buffer.data + state->mixed_sample_buffer.read;
  const int16_t* weights = data->window + (data->sample_step - used);
  for (int32_t i = 0; i < k; ++i) {
    const int32_t windowed = Windowed(ring[i], weights[i]);
    output[written + i] = SaturateInt16(static_cast<int64_t>(windowed) + state->clean_sample_buffer[i]);
  }
  ShiftClean(state, k);
  AdvanceRings(state, k);
  written += k;

  // Then whatever the rings still hold, raw.
  const int32_t raw = Min32(room - written, held - k);
  if (raw > 0) {
    std::memcpy(output + written, state->mixed_sample_buffer.data + state->mixed_sample_buffer.read,
                sizeof(int16_t) * static_cast<size_t>(raw));
    AdvanceRings(state, raw);
    written += raw;
  }
  return written;
}

}  // namespace osvi
