// Scoring of one posterior step of a hotword stage. Each target's Q15
// posteriors are smoothed by a moving average (values below the target's
// threshold count as 0); each phrase's score is the best product of its
// targets' smoothed values at non-decreasing positions of the sliding
// window, the last target at the newest position; the score against the
// phrase's thresholds decides whether it fired and with what confidence.
#ifndef OSVI_HOTWORD_DEEP_HOTWORD_SCORE_H_
#define OSVI_HOTWORD_DEEP_HOTWORD_SCORE_H_

#include <cstdint>

#include "speech/osvi/hotword/deep_hotword_data.h"
#include "speech/osvi/hotword/deep_hotword_state.h"

namespace osvi {

// Scores `posteriors` (the stage network's num_targets Q15 outputs of one
// step) at front-end frame `frame`. Always hands out the number of phrases,
// the state's results and its start offsets; returns 1 when any phrase
// fired in this step, else 0. Allocates nothing.
int DeepHotwordScore(const uint16_t* posteriors, int64_t frame, const DeepHotwordData* data,
                     DeepHotwordState* state, int32_t* num_results, DeepHotwordResult** results,
                     int32_t** start_offsets);

}  // namespace osvi

#endif  // OSVI_HOTWORD_DEEP_HOTWORD_SCORE_H_
