// Time-domain automatic gain control in front of the framer. It tracks the
// peak level of 100 ms chunks, keeps running "signal" and "noise" level
// estimates with their variances, derives a target gain and ramps the
// applied gain toward it. The gain is applied to samples delayed by the
// look-ahead, while the level checks see the newest samples, so a loud
// onset lowers the gain before it reaches the output.
#ifndef OSVI_FRONTEND_AUTO_GAIN_CONTROL_H_
#define OSVI_FRONTEND_AUTO_GAIN_CONTROL_H_

#include <cstdint>

#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"

namespace osvi {

// Consumes `count` samples and writes exactly `count` samples into the
// mirrored `framer_cb`: unchanged when the control is disabled, else the
// gained samples delayed by buffer_samples (silence on the first pass after
// a reset). The caller keeps count within the framer's free space.
void AutoGainControlProcess(const int16_t* samples, uint32_t count,
                            const AutoGainControlData* data, AutoGainControlState* state,
                            CircularBuffer* framer_cb);

// The end-of-chunk update of the estimates and the target gain from the
// chunk's peak level L (state->chunk_max_level); exposed for tests.
void AutoGainControlUpdateChunk(const AutoGainControlData* data, AutoGainControlState* state);

}  // namespace osvi

#endif  // OSVI_FRONTEND_AUTO_GAIN_CONTROL_H_
