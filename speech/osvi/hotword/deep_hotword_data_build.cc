/*
 * Turns a stage's configuration into scoring data by converting thresholds to Q15 and frame counts
 * to posterior steps, then has the finished record validated. Id lists and phrase texts are copied
 * into arrays from the arena, so the result keeps no pointers into the configuration. A failure at
 * any stage returns null, and a record passed in by the caller may then be partly filled.
 */
#include "speech/osvi/hotword/deep_hotword_data_build.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/hotword/fixed_point_threshold.h"

namespace osvi {
namespace {

// A window of `frames` frames in posterior steps of B frames, at least one.
int32_t FramesToPosteriors(int32_t frames, int32_t frames_between_posteriors) {
  // The division drops a partial step: with B = 3, a window of 10 frames becomes 3 steps, and one
  // of 2 frames becomes 0, which the next line raises to 1.
  const int32_t steps = frames / frames_between_posteriors;
  return steps < 1 ? 1 : steps;
}

// A secondary threshold: -1.0 stands for the threshold itself; any other
// value must not lie above it. Returns false after a line on standard error.
bool SecondaryThreshold(float value, uint16_t threshold, int32_t phrase, const char* name,
                        uint16_t* out) {
  if (value == -1.0f) {
    *out = threshold;
    return true;
  }
  *out = ThresholdToQ15(value);
  // The comparison is made after conversion, so two configured values that give the same Q15
  // number count as equal and pass.
  if (*out > threshold) {
    std::fprintf(stderr, "Hotword phrase %d %s %d is above its threshold %d (Q15).\n", phrase, name,
                 *out, threshold);
    return false;
  }
  return true;
}

bool PopulatePhrase(const HotwordConfig* config, int32_t index, HotwordData* phrase,
                    MemoryArena* arena) {
  // Converted first because both secondary thresholds are checked against it and may take its
  // value.
  phrase->threshold = ThresholdToQ15(config->threshold);
  if (!SecondaryThreshold(config->enrollment_threshold, phrase->threshold, index,
                          "enrollment_threshold", &phrase->enrollment_threshold) ||
      !SecondaryThreshold(config->lower_threshold, phrase->threshold, index, "lower_threshold",
                          &phrase->lower_threshold)) {
    return false;
  }
  phrase->num_targets = config->num_targets;
  phrase->phrase_size = config->phrase_size;
  if (!AllocArrayOf(0, config->num_targets, 1, 2, &phrase->target_ids, arena) ||
      !AllocArrayOf(0, config->phrase_size, 1, 1, &phrase->phrase, arena)) {
    std::fprintf(stderr, "Failed to alloc HotwordData.\n");
    return false;
  }
  // The id count and text size were stored above whether or not there is anything to copy; a null
  // source only skips the copy.
  if (phrase->target_ids != nullptr && config->target_ids != nullptr) {
    std::memcpy(phrase->target_ids, config->target_ids,
                sizeof(int16_t) * static_cast<size_t>(config->num_targets));
  }
  if (phrase->phrase != nullptr && config->phrase != nullptr) {
    std::memcpy(phrase->phrase, config->phrase, static_cast<size_t>(config->phrase_size));
  }
  return true;
}

}  // namespace

DeepHotwordData* PopulateDeepHotwordData(int64_t ms_per_frame, int32_t frames_between_posteriors,
                                         const DeepHotwordConfig* config, DeepHotwordData* out,
                                         MemoryArena* arena) {
  // FramesToPosteriors divides by this value, so it has to be refused before any window is
  // converted.
  if (frames_between_posteriors < 1) {
    std::fprintf(stderr, "Hotword posteriors %d frames apart are not possible.\n",
                 frames_between_posteriors);
    return nullptr;
  }
  DeepHotwordData* data = out;
  if (data == nullptr) {
    data = static_cast<DeepHotwordData*>(ArenaAlloc(arena, 16, sizeof(DeepHotwordData), 1));
  }
  // The null test must stay first: the allocations after it write through data.
  if (data == nullptr || !AllocArrayOf(0, config->num_hotwords, 1, 16, &data->hotwords, arena) ||
      !AllocArrayOf(0, config->num_targets, 1, 16, &data->targets, arena)) {
    std::fprintf(stderr, "Failed to alloc DeepHotwordData.\n");
    return nullptr;
  }
  data->num_hotwords = config->num_hotwords;
  data->num_targets = config->num_targets;
  data->frames_between_posteriors = frames_between_posteriors;
  data->ms_per_frame = ms_per_frame;
  data->sliding_window_size =
      FramesToPosteriors(config->sliding_window_size, frames_between_posteriors);
  for (int32_t h = 0; h < config->num_hotwords; ++h) {
    if (!PopulatePhrase(&config->hotwords[h], h, &data->hotwords[h], arena)) return nullptr;
  }
  for (int32_t t = 0; t < config->num_targets; ++t) {
    data->targets[t].threshold = ThresholdToQ15(config->targets[t].threshold);
    data->targets[t].smoothing_window_size = static_cast<int16_t>(
        FramesToPosteriors(config->targets[t].smoothing_window_size, frames_between_posteriors));
  }
  // Runs last because it reads the counts, ids and converted windows together. A configured window
  // of 0 frames has already become 1 step by now, so it is not refused here.
  if (!ValidateDeepHotwordData(data)) return nullptr;
  return data;
}

}  // namespace osvi
