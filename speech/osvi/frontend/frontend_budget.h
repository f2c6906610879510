// What a front-end state will hold and the work of one frame, from the
// built data: the feature history grows with the stacked window and the
// frames kept for rewinding, the gain control's delay line with its
// look-ahead, and a frame's work with its transform and filter bank.
#ifndef OSVI_FRONTEND_FRONTEND_BUDGET_H_
#define OSVI_FRONTEND_FRONTEND_BUDGET_H_

#include <cstdint>

#include "speech/osvi/frontend/frontend_data.h"

namespace osvi {

// An upper estimate of what AllocFrontendState takes from the arena for
// `extra_frames` of history beyond one stacked window (the state record
// itself not included: callers hold it inline or count it).
uint64_t FrontendStateBytes(const FrontendData* data, int32_t extra_frames);

// Work of one frame: framing, window, transform, power spectrum, filter
// bank and the per-channel steps.
uint64_t FrontendFrameWork(const FrontendData* data);

// Work per input sample: the gain control's, and the frames' share.
uint64_t FrontendWorkPerSample(const FrontendData* data);

// The most a step of the front end does at once besides its frames: the
// first frame after a reset fills the left context of the stacked window.
uint64_t FrontendFirstFrameWork(const FrontendData* data);

}  // namespace osvi

#endif  // OSVI_FRONTEND_FRONTEND_BUDGET_H_
