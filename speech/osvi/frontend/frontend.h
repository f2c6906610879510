// The feature front end at run time: 16-bit audio in, one vector of
// num_channels 16-bit features per frame out, appended to the feature
// history `stacker_cb` of the state. Callers add samples, produce frames
// until a stacked window is ready, consume a network step with
// FrontendAdvance (feature_history.h), and repeat.
//
//   FrontendData* data = PopulateFrontendData(&config, &params, -1, -1, nullptr, &arena);
//   FrontendState* state = AllocFrontendState(1, data, nullptr, &arena);
//   n = FrontendAddSamples(samples, count, data, state);  // may take fewer
//   while (FrontendProcessFrames(data, state)) { ...read a window...; FrontendAdvance(...); }
#ifndef OSVI_FRONTEND_FRONTEND_H_
#define OSVI_FRONTEND_FRONTEND_H_

#include <cstdint>

#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"

namespace osvi {

// Takes up to the framer's free space of the samples through the automatic
// gain control into the framer and returns how many it took; the caller
// offers the rest again later. A count <= 0 takes nothing.
int32_t FrontendAddSamples(const int16_t* samples, int32_t count, const FrontendData* data,
                           FrontendState* state);

// Produces frames until the feature history holds a stacked window
// (stacker_out_frame_size values): returns 1 then, or 0 when the framer ran
// out of samples first.
int FrontendProcessFrames(const FrontendData* data, FrontendState* state);

// First half of a frame: signal power, window and pre-emphasis, transform
// and power spectrum. Returns 0 and changes nothing when the framer holds
// less than a frame; else 1, with *shift the input scaling applied.
int FrontendComputeSpectrum(const FrontendData* data, FrontendState* state, int32_t* shift);

// Second half: filter bank, magnitudes, spectral subtraction, PCAN and the
// output conversion into the next slot of the feature history (the first
// frame after a reset stands stacker_left_context + 1 times). Returns 1 when
// a stacked window is ready.
int FrontendFinishFrame(int32_t shift, const FrontendData* data, FrontendState* state);

}  // namespace osvi

#endif  // OSVI_FRONTEND_FRONTEND_H_
