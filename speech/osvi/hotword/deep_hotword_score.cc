#include "speech/osvi/hotword/deep_hotword_score.h"

#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

// Moving average of one target's newest posteriors, written into its
// smoothed ring at `write_i`. The sum always divides by the full window, so
// values ramp up while the window fills.
void SmoothTarget(uint16_t posterior, uint16_t threshold, int32_t frames_in_buffer,
                  int32_t write_i, TargetState* target) {
  const int32_t window = target->raw_posteriors_size;
  const int32_t oldest = target->raw_posterior_i;
  if (frames_in_buffer >= window) target->raw_posteriors_sum -= target->raw_posteriors[oldest];
  target->raw_posteriors_sum += posterior;
  target->raw_posteriors[oldest] = posterior;
  uint16_t smoothed = static_cast<uint16_t>(target->raw_posteriors_sum / window);
  if (smoothed < threshold) smoothed = 0;
  target->smoothed_posteriors[write_i] = smoothed;
  target->raw_posterior_i = static_cast<int16_t>(oldest + 1 == window ? 0 : oldest + 1);
}

// The smoothed values of the sliding window by position: 0 is the oldest
// value held, n - 1 the newest.
struct WindowView {
  const DeepHotwordState* state;
  int32_t n;
  int32_t oldest;  // ring index of position 0

  uint16_t Value(int32_t target, int32_t position) const {
    int32_t index = oldest + position;
    if (index >= n) index -= n;
    return state->target_states[target].smoothed_posteriors[index];
  }
  uint16_t Newest(int32_t target) const { return Value(target, n - 1); }
};

struct PhrasePath {
  uint32_t score;
  int32_t len;  // posterior steps from the phrase's start to the newest
};

// Row 0: the best value of the first target at positions 0 .. m.
void FirstTargetRow(const WindowView& window, int32_t target, DeepHotwordState* state) {
  uint16_t best = 0;
  int32_t best_position = 0;
  for (int32_t m = 0; m < window.n; ++m) {
    const uint16_t v = window.Value(target, m);
    if (v >= best) {  // a later equal value wins
      best = v;
      best_position = m;
    }
    state->best_scores[m] = best;
    state->best_indices[m] = static_cast<uint16_t>(best_position);
  }
}

// Row r: the best path of targets 0 .. r ending at or before m, in place
// over the previous row (each position reads its own previous value first).
void LaterTargetRow(const WindowView& window, int32_t target, int32_t row,
                    DeepHotwordState* state) {
  uint16_t* indices = state->best_indices + static_cast<int64_t>(row) * state->best_scores_size;
  uint32_t best = 0;
  int32_t best_position = 0;
  for (int32_t m = 0; m < window.n; ++m) {
    const uint32_t p = static_cast<uint32_t>(state->best_scores[m]) * window.Value(target, m);
    if (p >= best) {
      best = p;
      best_position = m;
    }
    state->best_scores[m] = static_cast<uint16_t>(best >> 15);
    indices[m] = static_cast<uint16_t>(best_position);
  }
}

PhrasePath BestOrderedPath(const WindowView& window, const HotwordData& phrase,
                           const DeepHotwordData* data, int64_t frame,
                           DeepHotwordState* state, int64_t* firing_frames) {
  const int32_t k = phrase.num_targets;
  const int32_t n = window.n;
  FirstTargetRow(window, phrase.target_ids[0], state);
  for (int32_t r = 1; r <= k - 2; ++r) LaterTargetRow(window, phrase.target_ids[r], r, state);

  const int32_t step = data->frames_between_posteriors;
  firing_frames[k - 1] = frame;
  int32_t e = n - 1;
  for (int32_t r = k - 2; r >= 0; --r) {
    e = state->best_indices[static_cast<int64_t>(r) * state->best_scores_size + e];
    firing_frames[r] = WrapAdd64(frame, static_cast<int64_t>(step) * (e + 1 - n));
  }
  const uint32_t last = window.Newest(phrase.target_ids[k - 1]);
  PhrasePath path;
  path.score = ((last * state->best_scores[n - 1]) & 0x7FFFFFFFu) >> 15;
  const int32_t first_window = data->targets[phrase.target_ids[0]].smoothing_window_size;
  const int32_t reach = e - (first_window - 1);
  path.len = n - (reach > 0 ? reach : 0);
  return path;
}

PhrasePath ScorePhrase(const WindowView& window, const HotwordData& phrase,
                       const DeepHotwordData* data, int64_t frame, DeepHotwordState* state,
                       int64_t* firing_frames) {
  const int32_t k = phrase.num_targets;
  const int32_t n = window.n;
  if (n < k) {
    for (int32_t r = 0; r < k; ++r) firing_frames[r] = frame;
    return PhrasePath{0, 0};
  }
  if (k == 1) {
    const int32_t target = phrase.target_ids[0];
    firing_frames[0] = frame;
    const int32_t smoothing = data->targets[target].smoothing_window_size;
    return PhrasePath{window.Newest(target), smoothing < n ? smoothing : n};
  }
  return BestOrderedPath(window, phrase, data, frame, state, firing_frames);
}

// Fires at or above the threshold; a score that rose only into the band
// [lower, threshold) fires once, with low confidence, as it starts to fall.
void Decide(uint32_t score, uint32_t threshold, uint32_t lower, uint32_t previous,
            DeepHotwordResult* result) {
  if (score >= threshold) {
    result->fired = 1;
    result->low_confidence = 0;
    result->end_hint = score < previous ? 1 : 0;
  } else if (lower <= previous && previous < threshold) {
    result->low_confidence = 1;
    if (score < previous) {
      result->fired = 1;
      result->end_hint = 1;
    } else {
      result->fired = 0;
    }
  } else {
    result->fired = 0;
    result->low_confidence = 0;
  }
}

// Times in milliseconds from the low word of the frame index, in wrapping
// 32-bit arithmetic.
void SetTimes(int64_t frame, int32_t start_offset, const DeepHotwordData* data,
              DeepHotwordResult* result) {
  const int32_t end_frame = WrapAdd32(Truncate32(frame), data->frames_between_posteriors);
  const int32_t ms_per_frame = Truncate32(data->ms_per_frame);
  result->start_time_ms = WrapMul32(WrapSub32(end_frame, start_offset), ms_per_frame);
  result->end_time_ms = WrapMul32(end_frame, ms_per_frame);
}

}  // namespace

int DeepHotwordScore(const uint16_t* posteriors, int64_t frame, const DeepHotwordData* data,
                     DeepHotwordState* state, int32_t* num_results, DeepHotwordResult** results,
                     int32_t** start_offsets) {
  const int32_t window_size = state->best_scores_size;
  const int32_t write_i = state->smoothed_posteriors_i;
  for (int32_t t = 0; t < state->num_targets; ++t) {
    SmoothTarget(posteriors[t], data->targets[t].threshold, state->frames_in_buffer, write_i,
                 &state->target_states[t]);
  }
  if (state->frames_in_buffer < window_size) ++state->frames_in_buffer;
  state->smoothed_posteriors_i = write_i + 1 == window_size ? 0 : write_i + 1;

  WindowView window;
  window.state = state;
  window.n = state->frames_in_buffer;
  window.oldest = state->smoothed_posteriors_i < window.n ? state->smoothed_posteriors_i : 0;

  int any_fired = 0;
  for (int32_t h = 0; h < state->num_hotwords; ++h) {
    const HotwordData& phrase = data->hotwords[h];
    DeepHotwordResult* result = &state->hotword_results[h];
    const PhrasePath path = ScorePhrase(window, phrase, data, frame, state,
                                        result->result_details->frame_firing_indices);
    state->start_offsets[h] = path.len * data->frames_between_posteriors;
    const uint32_t lower =
        state->enrollment_mode ? phrase.enrollment_threshold : phrase.lower_threshold;
    Decide(path.score, phrase.threshold, lower, state->prev_int_scores[h], result);
    state->prev_int_scores[h] = static_cast<uint16_t>(path.score);
    result->int_score = static_cast<int32_t>(path.score);
    SetTimes(frame, state->start_offsets[h], data, result);
    if (result->fired) any_fired = 1;
  }
  GetDeepHotwordResults(data, state, num_results, results, start_offsets);
  return any_fired;
}

}  // namespace osvi
