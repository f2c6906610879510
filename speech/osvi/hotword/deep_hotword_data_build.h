// Builds a hotword stage's scoring data from its configuration record: the
// thresholds in Q15 and the windows in posterior steps.
#ifndef OSVI_HOTWORD_DEEP_HOTWORD_DATA_BUILD_H_
#define OSVI_HOTWORD_DEEP_HOTWORD_DATA_BUILD_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/hotword/deep_hotword_data.h"
#include "speech/osvi/hotword/hotword_model_records.h"

namespace osvi {

// `frames_between_posteriors` (B, at least 1) is the stage's stacker step
// times its network's output interval; the configured windows, in frames,
// become B-frame posterior steps (at least 1). Builds into `out`, or a
// record from the arena when it is null. Null, after a line on standard
// error, for a lower or enrolment threshold above the threshold, data that
// scoring could not run on (ValidateDeepHotwordData) or a failed
// allocation.
DeepHotwordData* PopulateDeepHotwordData(int64_t ms_per_frame, int32_t frames_between_posteriors,
                                         const DeepHotwordConfig* config, DeepHotwordData* out,
                                         MemoryArena* arena);

}  // namespace osvi

#endif  // OSVI_HOTWORD_DEEP_HOTWORD_DATA_BUILD_H_
