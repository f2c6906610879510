/*
 * Builds and clears the memory that hotword scoring works in. AllocDeepHotwordState checks the
 * data, takes the state and its arrays from one arena through three helpers, fills in the counts
 * and then runs ResetDeepHotwordState, so a new state and a reused one start out alike. The reset
 * clears by the lengths and counts kept in the state and does not need the data again. Results
 * point into the data for their phrase text, so the data has to outlive them.
 */
#include "speech/osvi/hotword/deep_hotword_state.h"

#include <cstdio>
#include <cstring>

namespace osvi {
namespace {

template <typename T>
void ZeroArray(T* array, int64_t count) {
  // A negative count cast to size_t would become a huge length, hence the test before the cast.
  if (array != nullptr && count > 0) std::memset(array, 0, sizeof(T) * static_cast<size_t>(count));
}

int AllocTargetStates(const DeepHotwordData* data, DeepHotwordState* state, MemoryArena* arena) {
  if (!AllocArrayOf(0, data->num_targets, 1, 16, &state->target_states, arena)) return 0;
  for (int32_t t = 0; t < data->num_targets; ++t) {
    TargetState& target = state->target_states[t];
    // Smoothed rings share one length, so a single write position in the state serves them; raw
    // rings can differ in length by target, so each target carries its own position.
    target.smoothed_posteriors_size = data->sliding_window_size;
    target.raw_posteriors_size = data->targets[t].smoothing_window_size;
    if (!AllocArrayOf(0, target.smoothed_posteriors_size, 1, 16, &target.smoothed_posteriors,
                      arena) ||
        !AllocArrayOf(0, target.raw_posteriors_size, 1, 16, &target.raw_posteriors, arena)) {
      return 0;
    }
  }
  return 1;
}

int AllocResults(const DeepHotwordData* data, DeepHotwordState* state, MemoryArena* arena) {
  if (!AllocArrayOf(0, data->num_hotwords, 1, 16, &state->hotword_results, arena)) return 0;
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    const HotwordData& phrase = data->hotwords[h];
    DeepHotwordResult& result = state->hotword_results[h];
    ResultDetails* details = nullptr;
    if (!AllocArrayOf(0, 1, 1, 16, &details, arena) ||
        !AllocArrayOf(0, phrase.num_targets, 1, 16, &details->frame_firing_indices, arena)) {
      return 0;
    }
    details->frame_firing_indices_size = phrase.num_targets;
    result.result_details = details;
    result.phrase = phrase.phrase;
    result.phrase_length = phrase.phrase_size;
  }
  return 1;
}

int AllocPathSearch(const DeepHotwordData* data, DeepHotwordState* state, MemoryArena* arena) {
  // With a window of 100 and a longest phrase of 3 targets, best_scores gets 100 entries and
  // best_indices (3 - 1) * 100 = 200.
  state->best_scores_size = data->sliding_window_size;
  // Validation bounds this product by INT32_MAX.
  state->best_indices_size =
      static_cast<int32_t>((static_cast<int64_t>(MaxPhraseTargets(data)) - 1) *
                           data->sliding_window_size);
  return AllocArrayOf(0, state->best_scores_size, 1, 16, &state->best_scores, arena) &&
         AllocArrayOf(0, state->best_indices_size, 1, 16, &state->best_indices, arena) &&
         AllocArrayOf(0, data->num_hotwords, 1, 16, &state->start_offsets, arena) &&
         AllocArrayOf(0, data->num_hotwords, 1, 16, &state->prev_int_scores, arena);
}

}  // namespace

DeepHotwordState* AllocDeepHotwordState(const DeepHotwordData* data, MemoryArena* arena) {
  // The helpers size their arrays and loops by the data's counts without checks of their own, so
  // validation has to come first.
  if (!ValidateDeepHotwordData(data)) return nullptr;
  DeepHotwordState* state =
      static_cast<DeepHotwordState*>(ArenaAlloc(arena, 16, sizeof(DeepHotwordState), 1));
  if (state == nullptr || !AllocTargetStates(data, state, arena) ||
      !AllocResults(data, state, arena) || !AllocPathSearch(data, state, arena)) {
    std::fprintf(stderr, "Failed to alloc DeepHotwordState.\n");
    return nullptr;
  }
  // ResetDeepHotwordState loops up to these two counts, so they must be set before it runs.
  state->num_hotwords = data->num_hotwords;
  state->num_targets = data->num_targets;
  ResetDeepHotwordState(state);
  return state;
}

void ResetDeepHotwordResult(DeepHotwordResult* result) {
  result->fired = 0;
  result->low_confidence = 0;
  result->int_score = 0;
  result->start_time_ms = -1;
  result->end_time_ms = 0;
  result->end_hint = 0;
  result->hotword_power = 0.0f;
  result->background_power = 0.0f;
  ResultDetails* details = result->result_details;
  if (details != nullptr) {
    ZeroArray(details->frame_firing_indices, details->frame_firing_indices_size);
  }
}

void ResetDeepHotwordState(DeepHotwordState* state) {
  state->frames_in_buffer = 0;
  state->smoothed_posteriors_i = 0;
  for (int32_t t = 0; t < state->num_targets; ++t) {
    TargetState& target = state->target_states[t];
    ZeroArray(target.smoothed_posteriors, target.smoothed_posteriors_size);
    ZeroArray(target.raw_posteriors, target.raw_posteriors_size);
    target.raw_posterior_i = 0;
    // The sum has to match the ring's contents, and a zeroed ring adds up to 0.
    target.raw_posteriors_sum = 0;
  }
  ZeroArray(state->best_scores, state->best_scores_size);
  ZeroArray(state->best_indices, state->best_indices_size);
  for (int32_t h = 0; h < state->num_hotwords; ++h) {
    ResetDeepHotwordResult(&state->hotword_results[h]);
  }
  ZeroArray(state->start_offsets, state->num_hotwords);
  ZeroArray(state->prev_int_scores, state->num_hotwords);
  // A reset drops the mode, so a caller that needs it set must do so afterwards.
  state->enrollment_mode = 0;
}

// The count comes from the data but the arrays from the state, so pass the data the state was
// allocated from; a larger phrase count would lead the caller past the end of both arrays.
void GetDeepHotwordResults(const DeepHotwordData* data, DeepHotwordState* state,
                           int32_t* num_results, DeepHotwordResult** results,
                           int32_t** start_offsets) {
  *num_results = data->num_hotwords;
  *results = state->hotword_results;
  *start_offsets = state->start_offsets;
}

}  // namespace osvi
