/*
 * Turns 16-bit audio into stacked feature windows. Samples pass through the gain control into the
 * framer; each frame is then read from there, transformed, reduced to channel values and written
 * to the feature history. The two halves of a frame share the state's transform buffers and are
 * joined by the input shift, so they must run in turn on the same state.
 */
#include "speech/osvi/frontend/frontend.h"

#include "speech/osvi/frontend/auto_gain_control.h"
#include "speech/osvi/frontend/frontend_kernels.h"

namespace osvi {

int32_t FrontendAddSamples(const int16_t* samples, int32_t count, const FrontendData* data,
                           FrontendState* state) {
  // Must precede the cast below, which would turn a negative count into a huge one. With 1600
  // samples offered and room for 400, the result is 400.
  if (count <= 0) return 0;
  const uint32_t free_space = CircularBufferFreeSpace(state->framer_cb);
  const uint32_t n = static_cast<uint32_t>(count) < free_space ? count : free_space;
  AutoGainControlProcess(samples, n, &data->auto_gain_control_data,
                         &state->auto_gain_control_state, state->framer_cb);
  return static_cast<int32_t>(n);
}

int FrontendComputeSpectrum(const FrontendData* data, FrontendState* state, int32_t* shift) {
  CircularBuffer* framer = state->framer_cb;
  if (CircularBufferCount(framer) < static_cast<uint32_t>(data->frame_size)) return 0;
  const int16_t* x = framer->data + framer->read;  // contiguous: the framer is mirrored
  PushSignalPower(x, data->frame_step, state->signal_power_cb);
  FftState* fft = &state->fft_state;
  ApplyWindow(x, data, fft->input);
  // Comes after both uses of x, since it gives up the oldest samples. It moves by the step, not
  // the frame size, so a 400-sample frame with a step of 160 shares 240 samples with the next.
  CircularBufferReadStep(framer, static_cast<uint32_t>(data->frame_step));
  *shift = data->auto_scale_fft_input ? ScaleFrame(fft->input, data->frame_size) : 0;
  RunFft(fft);
  ComputePower(&data->filterbank_data, fft);
  return 1;
}

int FrontendFinishFrame(int32_t shift, const FrontendData* data, FrontendState* state) {
  const FilterbankData* bank = &data->filterbank_data;
  // One work array is passed from stage to stage, so the order of the calls matters.
  uint64_t* m = state->filterbank_work;
  ApplyFilterbank(bank, PowerSpectrum(&state->fft_state), m);
  ComputeMagnitudes(bank->num_channels, shift, m);
  SpectralSubtractionState* subtraction = &state->spectral_subtraction_state;
  if (data->spectral_subtraction_data.smoothing_bits != -1) {
    SubtractNoise(&data->spectral_subtraction_data, subtraction, m);
  }
  CircularBuffer* history = state->stacker_cb;
  int16_t* slot = TakeFrameSlot(bank->num_channels, history);
  ApplyPcan(data, subtraction, m);
  ConvertOutput(data, m, slot);
  if (!state->stacker_has_first_frame) {
    // The first stacked window sees the first frame as its left context.
    for (int32_t r = 0; r < data->stacker_left_context; ++r) {
      CircularBufferWrite(history, slot, static_cast<uint32_t>(bank->num_channels));
    }
    state->stacker_has_first_frame = 1;
  }
  return CircularBufferCount(history) >= static_cast<uint32_t>(data->stacker_out_frame_size);
}

int FrontendProcessFrames(const FrontendData* data, FrontendState* state) {
  const uint32_t window = static_cast<uint32_t>(data->stacker_out_frame_size);
  // A window already waiting returns 1 without reading samples, so the caller must advance the
  // history between calls. On 0, the frames made so far stay there.
  while (CircularBufferCount(state->stacker_cb) < window) {
    int32_t shift = 0;
    if (!FrontendComputeSpectrum(data, state, &shift)) return 0;
    FrontendFinishFrame(shift, data, state);
  }
  return 1;
}

}  // namespace osvi
