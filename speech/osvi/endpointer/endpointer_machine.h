// The endpointer's state machine: turns one speech/non-speech decision per
// step into a stream of output frames labelled speech or non-speech, with
// onset detection and confirmation, maintenance, offset confirmation and a
// margin of frames kept around speech. Frames are output in order and never
// relabelled; `event` is the current label and `event_frame_index` the first
// frame of the current label's run.
#ifndef OSVI_ENDPOINTER_ENDPOINTER_MACHINE_H_
#define OSVI_ENDPOINTER_ENDPOINTER_MACHINE_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/math/circular_buffer.h"

namespace osvi {

// Record (no header), all fields optional; the comments give id and default.
struct EndpointerMachineConfig {
  int32_t endpoint_margin;     // 1, 20: frames kept as speech around speech
  int32_t onset_window;        // 2, 15
  int32_t speech_on_window;    // 3, 40
  int32_t offset_window;       // 4, 15
  int32_t onset_detect_dur;    // 5, 9
  int32_t onset_confirm_dur;   // 6, 8
  int32_t on_maintain_dur;     // 7, 10
  int32_t offset_confirm_dur;  // 8, 12
};

enum EndpointerMachineLabel : int32_t {
  kEpNonSpeech = 0,
  kEpPossibleOnset = 1,
  kEpSpeech = 2,
  kEpPossibleOffset = 3,
};

struct EndpointerMachineState {
  int32_t ep_state;  // EndpointerMachineLabel
  // Configuration copies; the two marked "- 1" are stored one less than
  // configured, which is how every rule uses them.
  int32_t endpoint_margin;
  int32_t onset_window;
  int32_t speech_on_window;  // configured value - 1
  int32_t offset_window;
  int32_t onset_detect_dur;
  int32_t onset_confirm_dur;
  int32_t on_maintain_dur;  // configured value - 1
  int32_t offset_confirm_dur;
  // The latest decisions; when full, a new one overwrites the oldest.
  CircularBuffer input_buffer;
  int64_t input_frame_index;        // I: frames seen
  int64_t last_frame_index_output;  // L: last frame output, -1 before any
  int64_t possible_onset_frame;
  int64_t remaining_speech_frames_to_output;  // R: margin frames still owed as speech
  int64_t offset_threshold;                   // max(offset_window - offset_confirm_dur, 0)
  int64_t event_frame_index;                  // first frame of the current label's run
  uint8_t event;                              // current label: 1 speech, 0 non-speech
};

// Capacity of the decision ring for these settings: the largest window the
// rules sum over.
int64_t EndpointerDecisionCapacity(const EndpointerMachineConfig& config);

// The largest window accepted: 65536 steps (11 minutes of 10 ms frames).
// Every endpointer holds a ring of that many decisions and sums over whole
// windows at every step, so a window of millions of frames would cost
// megabytes per endpointer and stall each step, for no use in timing speech.
constexpr int32_t kMaxEndpointerDecisions = 1 << 16;

// True when a machine can be built from these settings. Settings whose ring
// would have no room (every window below 1) or more than
// kMaxEndpointerDecisions slots, or whose "- 1" copies do not fit in 32
// bits, are refused with a line on standard error.
bool EndpointerMachineConfigUsable(const EndpointerMachineConfig& config);

// Allocates the state (unless given) and its ring from `arena`, stores the
// configuration copies and resets. Null when the settings are not usable or
// the arena fails.
EndpointerMachineState* InitEndpointerMachine(EndpointerMachineState* state,
                                              const EndpointerMachineConfig& config,
                                              MemoryArena* arena);

// Back to the state right after InitEndpointerMachine; the configuration
// copies stay.
void ResetEndpointerMachine(EndpointerMachineState* state);

// Empties and zeroes the decision ring.
void ResetEndpointerInputBuffer(EndpointerMachineState* state);

// One frame: decision 1 is speech, 0 non-speech.
void EndpointerMachineStep(int32_t decision, EndpointerMachineState* state);

// The last frame that may be output as speech now: the frame at which the
// offset rules would end speech at the earliest if every later decision were
// non-speech.
int64_t EndpointerSpeechHorizon(const EndpointerMachineState* state);

}  // namespace osvi

#endif  // OSVI_ENDPOINTER_ENDPOINTER_MACHINE_H_
