// What one hotword recognizer on loaded data will hold and the work of its
// calls: the front end with its rewind history, each stage's network and
// scoring windows, the speaker pass with its models and the buffer that
// takes one channel out of interleaved audio. A step's steady work is its
// frames and the coarse and fine passes; the catch-up over the history when
// the coarse network fires, and the speaker pass after a firing, come at
// once on top.
#ifndef OSVI_HOTWORD_HOTWORD_BUDGET_H_
#define OSVI_HOTWORD_HOTWORD_BUDGET_H_

#include <cstdint>

#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/hotword/osvi_hotword_data.h"

namespace osvi {

// Bytes: an upper estimate of what NewZelvarHotwordState takes for
// `num_speaker_models` model slots, its holder included, and of the
// recognizer's channel buffer.
ResourceBudget HotwordRecognizerBudget(const OsviHotwordData* data, int32_t num_speaker_models);

// 1 when a recognizer with that many model slots fits the caps; otherwise 0
// with a line on standard error.
int HotwordRecognizerWithinCaps(const OsviHotwordData* data, int32_t num_speaker_models);

}  // namespace osvi

#endif  // OSVI_HOTWORD_HOTWORD_BUDGET_H_
