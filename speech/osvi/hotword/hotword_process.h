// The hotword recognizer's processing: audio goes into the front end, and
// each time a stacked window of features is ready one step of the cascade
// runs. With a coarse stage, its network gates the fine one: the gate opens
// at a coarse firing (the fine network then catches up over the rewound
// history), stays open for coarse_pad_frames more coarse outputs after the
// last coarse firing (steps, for a coarse network without delay; the steps
// between a delayed network's outputs just keep it as it is), and closing
// it resets the fine scoring. The fine network's
// posteriors are scored per phrase; a firing runs the speaker-id pass. A
// call stops after the first step whose firing counts: a confident one, or
// one of low confidence in enrolment mode or with a detected speaker.
#ifndef OSVI_HOTWORD_HOTWORD_PROCESS_H_
#define OSVI_HOTWORD_HOTWORD_PROCESS_H_

#include <cstdint>

#include "speech/osvi/hotword/osvi_hotword_state.h"

namespace osvi {

// One processing call: HotwordProcessAudio over all n samples, then, when
// n is at least one ideal buffer (IdealBufferSamples) but the call stopped
// at a firing before consuming that much, a second pass over the rest of
// the ideal buffer, so that such a call always moves the stream on. The
// second pass's own results are discarded: *result reports the first
// pass's, copied aside before the second pass runs. Returns
// result->hotword_detected.
int HotwordProcessBuffer(OsviHotwordState* state, const int16_t* samples, int32_t n,
                         int32_t* consumed, HotwordProcessResult* result);

// The processing loop: offers the samples to the front end and runs one
// step per ready window, until the samples are used up or a step's firing
// ends the call (samples the front end had not taken by then stay
// unconsumed). *consumed receives the samples taken. Allocates nothing.
// Returns result->hotword_detected.
int HotwordProcessAudio(OsviHotwordState* state, const int16_t* samples, int32_t n,
                        int32_t* consumed, HotwordProcessResult* result);

// The fine stage on the current window: scores each window of its pass
// until one fires, re-reports a held firing when the network gave no
// output (a delayed network between outputs) and the held results still
// have a firing phrase, and on a firing records its frame and the powers
// of the firing phrases. Returns 1 on a firing.
int HotwordRunFinePass(OsviHotwordState* state, HotwordProcessResult* result);

}  // namespace osvi

#endif  // OSVI_HOTWORD_HOTWORD_PROCESS_H_
