/*
 * Checks that a hotword stage's counts, ids and window sizes stay within what scoring can hold,
 * and reports the first violation on standard error. ValidateDeepHotwordData settles the two
 * counts and array pointers first, because the per-phrase and per-target checks index those
 * arrays, and then the sliding window, which bounds the smoothing windows. The size of the
 * path-search table comes last, when every phrase is known to have at least one target. The data
 * is only read.
 */
#include "speech/osvi/hotword/deep_hotword_data.h"

#include <cstdio>

namespace osvi {
namespace {

int ValidatePhrase(const DeepHotwordData* data, int32_t h) {
  const HotwordData& phrase = data->hotwords[h];
  if (phrase.num_targets < 1 || phrase.target_ids == nullptr) {
    std::fprintf(stderr, "Hotword phrase %d has %d targets; it needs at least one.\n", h,
                 phrase.num_targets);
    return 0;
  }
  for (int32_t t = 0; t < phrase.num_targets; ++t) {
    const int32_t id = phrase.target_ids[t];
    if (id < 0 || id >= data->num_targets) {
      std::fprintf(stderr, "Target id %d of hotword phrase %d is outside 0..%d.\n", id, h,
                   data->num_targets - 1);
      return 0;
    }
  }
  // Empty text passes even with a null pointer; a positive size needs a real one.
  if (phrase.phrase_size < 0 || (phrase.phrase_size > 0 && phrase.phrase == nullptr)) {
    std::fprintf(stderr, "Hotword phrase %d has no text of %d bytes.\n", h, phrase.phrase_size);
    return 0;
  }
  return 1;
}

int ValidateTarget(const DeepHotwordData* data, int32_t t) {
  const int32_t window = data->targets[t].smoothing_window_size;
  if (window < 1 || window > data->sliding_window_size) {
    std::fprintf(stderr,
                 "Smoothing window of %d posteriors of target %d is outside 1..%d (the sliding "
                 "window).\n",
                 window, t, data->sliding_window_size);
    return 0;
  }
  return 1;
}

int ValidateSlidingWindow(const DeepHotwordData* data) {
  const int32_t window = data->sliding_window_size;
  if (window < 1 || window > kMaxSlidingWindowSize) {
    std::fprintf(stderr, "Hotword sliding window of %d posteriors is outside 1..%d.\n", window,
                 kMaxSlidingWindowSize);
    return 0;
  }
  const int32_t step = data->frames_between_posteriors;
  // The product is formed in 64 bits so that it can be compared before it would overflow: 65535 x
  // 32768 = 2147450880 passes, 65535 x 32769 = 2147516415 does not. A step of 0 ends here as well,
  // with the same message.
  if (step < 1 || static_cast<int64_t>(window) * step > INT32_MAX) {
    std::fprintf(stderr,
                 "Hotword sliding window of %d posteriors of %d frames does not fit 32 bits.\n",
                 window, step);
    return 0;
  }
  return 1;
}

}  // namespace

int32_t MaxPhraseTargets(const DeepHotwordData* data) {
  int32_t most = 0;
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    if (data->hotwords[h].num_targets > most) most = data->hotwords[h].num_targets;
  }
  return most;
}

int ValidateDeepHotwordData(const DeepHotwordData* data) {
  if (data->num_hotwords < 1 || data->hotwords == nullptr) {
    std::fprintf(stderr, "Hotword stage has %d phrases; it needs at least one.\n",
                 data->num_hotwords);
    return 0;
  }
  if (data->num_targets < 1 || data->targets == nullptr) {
    std::fprintf(stderr, "Hotword stage has %d targets; it needs at least one.\n",
                 data->num_targets);
    return 0;
  }
  if (!ValidateSlidingWindow(data)) return 0;
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    if (!ValidatePhrase(data, h)) return 0;
  }
  for (int32_t t = 0; t < data->num_targets; ++t) {
    if (!ValidateTarget(data, t)) return 0;
  }
  // The path search pins a phrase's last target to the newest posterior, so that target needs no
  // row: 3 targets over 65535 posteriors take 2 x 65535 = 131070 entries, and single-target
  // phrases take none.
  const int64_t rows = static_cast<int64_t>(MaxPhraseTargets(data)) - 1;
  if (rows * data->sliding_window_size > INT32_MAX) {
    std::fprintf(stderr,
                 "Hotword path search over %d targets and %d posteriors does not fit 32 bits.\n",
                 MaxPhraseTargets(data), data->sliding_window_size);
    return 0;
  }
  return 1;
}

}  // namespace osvi
