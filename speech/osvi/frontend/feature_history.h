// The feature history of the front end: the frames in the state's
// `stacker_cb`. Callers consume one network step at a time with
// FrontendAdvance; consumed frames stay in the ring until new frames
// overwrite them, so the ring's free space is exactly the consumed history
// that FrontendRewind can step back into. `frame_index` counts consumed
// frames since the last reset and is the callers' time base (frames times
// frame_step_ms).
//
// The unconsumed frames start at stacker_cb->read; frame f (0 = oldest held)
// begins at value f * num_channels after it (CircularBufferCopyOut).
#ifndef OSVI_FRONTEND_FEATURE_HISTORY_H_
#define OSVI_FRONTEND_FEATURE_HISTORY_H_

#include <cstdint>

#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"

namespace osvi {

// Consumes one network step: OBSOLETE_stacker_step frames.
void FrontendAdvance(const FrontendData* data, FrontendState* state);

// Steps back over consumed frames by whole network steps, at most
// max_frames frames, never below frame 0 and never into overwritten values.
void FrontendRewindTo(const FrontendData* data, int64_t max_frames, FrontendState* state);

// As far back as the history and the frame count allow.
void FrontendRewind(const FrontendData* data, FrontendState* state);

// Mean signal power (mean square over 2^31 - 1) of the frames produced in
// the last two seconds: the newest phrase_frames + right-context frames are
// the phrase (hotword_power), the older ones the background. An empty part
// gives 0.
void FrontendComputePowers(int32_t phrase_frames, const FrontendData* data,
                           const FrontendState* state, float* hotword_power,
                           float* background_power);

}  // namespace osvi

#endif  // OSVI_FRONTEND_FEATURE_HISTORY_H_
