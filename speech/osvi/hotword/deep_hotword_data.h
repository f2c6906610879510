// The derived, read-only data of one hotword stage (the fine stage or the
// coarse one): its wake phrases with their Q15 thresholds and ordered
// targets, its targets (network outputs) with their smoothing windows, and
// the sliding window in which a phrase's targets must all occur. The model
// loader builds it; scoring (deep_hotword_score.h) reads it.
//
// Window sizes are counted in posterior steps: one step is
// frames_between_posteriors feature frames.
#ifndef OSVI_HOTWORD_DEEP_HOTWORD_DATA_H_
#define OSVI_HOTWORD_DEEP_HOTWORD_DATA_H_

#include <cstdint>

namespace osvi {

// One wake phrase.
struct HotwordData {
  uint16_t threshold;             // Q15
  uint16_t lower_threshold;       // Q15, at most threshold
  uint16_t enrollment_threshold;  // Q15, at most threshold; replaces the lower one in enrolment
  int32_t num_targets;
  int16_t* target_ids;  // indices into DeepHotwordData::targets, in firing order
  int32_t phrase_size;
  char* phrase;  // the phrase's text, phrase_size bytes, not zero-terminated
};

// One network output.
struct TargetData {
  int16_t smoothing_window_size;  // posterior steps
  uint16_t threshold;             // Q15: smoothed values below it count as 0
};

struct DeepHotwordData {
  int32_t num_hotwords;
  int32_t num_targets;
  HotwordData* hotwords;  // num_hotwords
  TargetData* targets;    // num_targets
  int32_t sliding_window_size;  // posterior steps
  int64_t ms_per_frame;
  int32_t frames_between_posteriors;
};

// The path search keeps window positions in 16 bits.
constexpr int32_t kMaxSlidingWindowSize = 65535;

// Whether scoring can run on `data`: at least one phrase; every phrase with
// at least one target and target ids inside the stage; a sliding window of
// 1 .. kMaxSlidingWindowSize posteriors whose length in frames fits 32
// bits; every smoothing window within 1 .. the sliding window (a longer one
// would never drop its oldest value); and a path-search table of
// (largest phrase - 1) x sliding window entries that fits 32 bits. Returns
// 1, or 0 after one line on standard error naming the first problem. The
// loader calls it on every stage it builds; AllocDeepHotwordState calls it
// again.
int ValidateDeepHotwordData(const DeepHotwordData* data);

// The largest num_targets of any phrase (0 without phrases).
int32_t MaxPhraseTargets(const DeepHotwordData* data);

}  // namespace osvi

#endif  // OSVI_HOTWORD_DEEP_HOTWORD_DATA_H_
