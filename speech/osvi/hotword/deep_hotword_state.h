// Per-recognizer scoring state of one hotword stage and the per-phrase
// results that scoring reports. Everything lives in the recognizer's arena
// and is sized once from the stage's DeepHotwordData; scoring allocates
// nothing.
#ifndef OSVI_HOTWORD_DEEP_HOTWORD_STATE_H_
#define OSVI_HOTWORD_DEEP_HOTWORD_STATE_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/hotword/deep_hotword_data.h"

namespace osvi {

struct ResultDetails {
  int32_t frame_firing_indices_size;  // the phrase's num_targets
  int64_t* frame_firing_indices;      // the frame at which each target fired
};

// What scoring reports for one phrase. Times are in milliseconds, scores in
// Q15.
struct DeepHotwordResult {
  int32_t fired;
  int32_t low_confidence;
  int32_t int_score;
  int64_t start_time_ms;
  int64_t end_time_ms;
  ResultDetails* result_details;
  int32_t end_hint;  // the score fell in the step that fired
  float hotword_power;     // set by the recognizer for firing phrases
  float background_power;
  const char* phrase;  // the phrase's text in the data, not copied
  int32_t phrase_length;
};

struct TargetState {
  int32_t smoothed_posteriors_size;  // the sliding window
  uint16_t* smoothed_posteriors;     // ring, written at DeepHotwordState::smoothed_posteriors_i
  int32_t raw_posteriors_size;       // the target's smoothing window
  uint16_t* raw_posteriors;          // ring of the newest raw posteriors
  int16_t raw_posterior_i;           // next write position
  int64_t raw_posteriors_sum;        // sum of the values in raw_posteriors
};

struct DeepHotwordState {
  int32_t num_hotwords;
  int32_t num_targets;
  int32_t frames_in_buffer;       // posterior steps in the sliding window, up to its size
  int32_t smoothed_posteriors_i;  // next write position of every smoothed ring
  TargetState* target_states;     // num_targets
  int32_t best_scores_size;       // the sliding window
  uint16_t* best_scores;
  int32_t best_indices_size;  // (largest phrase - 1) x sliding window
  uint16_t* best_indices;     // one row of window positions per target but the last
  DeepHotwordResult* hotword_results;  // num_hotwords
  int32_t* start_offsets;              // per phrase: frames before the current one at which it began
  uint16_t* prev_int_scores;           // per phrase: the previous step's score
  int32_t enrollment_mode;             // set by the recognizer before each pass
};

// Allocates the state for `data` from `arena` and resets it. Null, after a
// line on standard error, for data that ValidateDeepHotwordData refuses or
// when the arena fails (what was allocated stays in the arena).
DeepHotwordState* AllocDeepHotwordState(const DeepHotwordData* data, MemoryArena* arena);

// Empties the windows and resets every result; enrollment_mode 0.
void ResetDeepHotwordState(DeepHotwordState* state);

// start_time_ms -1, end_time_ms 0, flags, score and powers 0, firing frames
// 0; the phrase link stays.
void ResetDeepHotwordResult(DeepHotwordResult* result);

// The current results without scoring: the number of phrases, the results
// and the start offsets.
void GetDeepHotwordResults(const DeepHotwordData* data, DeepHotwordState* state,
                           int32_t* num_results, DeepHotwordResult** results,
                           int32_t** start_offsets);

}  // namespace osvi

#endif  // OSVI_HOTWORD_DEEP_HOTWORD_STATE_H_
