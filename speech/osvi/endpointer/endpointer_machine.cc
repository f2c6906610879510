#include "speech/osvi/endpointer/endpointer_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

// The stored "- 1" copy of a configured value, or false when it would not
// fit in 32 bits.
bool MinusOneCopy(int32_t configured, int32_t* copy) {
  if (configured == INT32_MIN) return false;
  *copy = configured - 1;
  return true;
}

void PushDecision(CircularBuffer* ring, int16_t decision) {
  if (ring->size == 0) return;
  if (CircularBufferFreeSpace(ring) == 0) CircularBufferReadStep(ring, 1);
  CircularBufferWrite(ring, &decision, 1);
}

// Position of the value `back` places before the newest (0 = the newest).
uint32_t NewestIndex(const CircularBuffer* ring, uint32_t back) {
  const uint32_t from_write = back + 1;
  return ring->write >= from_write ? ring->write - from_write
                                   : ring->write + ring->size - from_write;
}

// S(n): the sum of the newest min(n, held) decisions.
int64_t SumNewestDecisions(const CircularBuffer* ring, int64_t n) {
  const int64_t count = std::min<int64_t>(n, CircularBufferCount(ring));
  int64_t sum = 0;
  for (int64_t k = 0; k < count; ++k) {
    sum += ring->data[NewestIndex(ring, static_cast<uint32_t>(k))];
  }
  return sum;
}

// Sums the decisions newest first over at most `n` of them and returns the
// k (from 0; the sum then covers k + 1 decisions) at which the sum first
// exceeds `threshold`, or -1 when it never does.
int64_t FirstIndexExceeding(const CircularBuffer* ring, int64_t n, int64_t threshold) {
  const int64_t count = std::min<int64_t>(n, CircularBufferCount(ring));
  int64_t sum = 0;
  for (int64_t k = 0; k < count; ++k) {
    sum += ring->data[NewestIndex(ring, static_cast<uint32_t>(k))];
    if (sum > threshold) return k;
  }
  return -1;
}

void OutputUpTo(int64_t last_frame, uint8_t label, EndpointerMachineState* state) {
  if (state->last_frame_index_output >= last_frame) return;
  if (state->event != label) {
    state->event = label;
    state->event_frame_index = state->last_frame_index_output + 1;
  }
  state->last_frame_index_output = last_frame;
}

void OutputSpeechUpTo(int64_t last_frame, EndpointerMachineState* state) {
  OutputUpTo(last_frame, 1, state);
}

void OutputNonSpeechUpTo(int64_t last_frame, EndpointerMachineState* state) {
  OutputUpTo(last_frame, 0, state);
}

// Margin frames owed after a confirmed offset. L + R is the last owed frame,
// so at most R frames go out and R never drops below 0 (a target of L + 1 + R
// would send one frame too many when the whole debt fits in one step, leave
// R at -1 and stop the speech state from ever outputting again).
void OutputOwedMargin(EndpointerMachineState* state) {
  const int64_t frame = state->input_frame_index;
  int64_t& owed = state->remaining_speech_frames_to_output;
  const int64_t last = state->last_frame_index_output;
  if (owed <= 0 || last >= frame) return;
  const int64_t target = std::min(last + owed, frame);
  OutputSpeechUpTo(target, state);
  owed -= target - last;
}

void StepNonSpeech(EndpointerMachineState* state) {
  const int64_t frame = state->input_frame_index;
  const int64_t margin = state->endpoint_margin;
  const int64_t s = SumNewestDecisions(&state->input_buffer, state->onset_window);
  if (s > state->onset_detect_dur) {
    state->ep_state = kEpPossibleOnset;
    state->possible_onset_frame = std::max<int64_t>(frame - state->onset_detect_dur, 0);
    OutputNonSpeechUpTo(state->possible_onset_frame - margin - 1, state);
  } else {
    OutputNonSpeechUpTo(std::max<int64_t>(frame - s + 1 - margin, 0) - 1, state);
  }
}

void StepPossibleOnset(EndpointerMachineState* state) {
  const int64_t frame = state->input_frame_index;
  const int64_t s = SumNewestDecisions(&state->input_buffer, state->onset_window);
  if (s < state->onset_confirm_dur) {
    if (s <= state->onset_detect_dur) state->ep_state = kEpNonSpeech;
    return;
  }
  state->ep_state = kEpSpeech;
  OutputNonSpeechUpTo(
      std::max<int64_t>(state->possible_onset_frame - state->endpoint_margin, 0) - 1, state);
  OutputSpeechUpTo(std::min(EndpointerSpeechHorizon(state), frame), state);
}

void StepSpeech(EndpointerMachineState* state) {
  const int64_t frame = state->input_frame_index;
  if (SumNewestDecisions(&state->input_buffer, state->speech_on_window) <= state->on_maintain_dur) {
    state->ep_state = kEpPossibleOffset;
  }
  if (state->remaining_speech_frames_to_output == 0 && state->last_frame_index_output <= frame) {
    OutputSpeechUpTo(std::min(EndpointerSpeechHorizon(state), frame), state);
  }
}

void StepPossibleOffset(EndpointerMachineState* state) {
  const int64_t frame = state->input_frame_index;
  const int64_t s = SumNewestDecisions(&state->input_buffer, state->offset_window);
  if (s <= state->offset_threshold) {
    state->ep_state = kEpNonSpeech;
    int64_t end = std::max<int64_t>(frame - state->offset_confirm_dur, 0) + state->endpoint_margin;
    if (end > frame) {
      state->remaining_speech_frames_to_output = end - frame;
      end = frame;
    }
    OutputSpeechUpTo(end - 1, state);
  } else if (s >= state->on_maintain_dur) {
    state->ep_state = kEpSpeech;
    OutputSpeechUpTo(std::min(EndpointerSpeechHorizon(state), frame), state);
  }
}

}  // namespace

int64_t EndpointerDecisionCapacity(const EndpointerMachineConfig& config) {
  const int64_t speech_on = static_cast<int64_t>(config.speech_on_window) - 1;
  const int64_t maintain = static_cast<int64_t>(config.on_maintain_dur) - 1;
  return std::max({static_cast<int64_t>(config.offset_window),
                   static_cast<int64_t>(config.onset_window), maintain, speech_on});
}

bool EndpointerMachineConfigUsable(const EndpointerMachineConfig& config) {
  const int64_t capacity = EndpointerDecisionCapacity(config);
  if (capacity < 1) {
    std::fprintf(stderr, "Endpointer machine windows leave no room for decisions.\n");
    return false;
  }
  if (capacity > kMaxEndpointerDecisions) {
    std::fprintf(stderr, "Endpointer machine windows of %lld decisions are above %d.\n",
                 static_cast<long long>(capacity), kMaxEndpointerDecisions);
    return false;
  }
  int32_t unused = 0;
  if (!MinusOneCopy(config.speech_on_window, &unused) ||
      !MinusOneCopy(config.on_maintain_dur, &unused)) {
    std::fprintf(stderr,
                 "Endpointer machine speech_on_window or on_maintain_dur is out of range.\n");
    return false;
  }
  return true;
}

EndpointerMachineState* InitEndpointerMachine(EndpointerMachineState* state,
                                              const EndpointerMachineConfig& config,
                                              MemoryArena* arena) {
  if (!EndpointerMachineConfigUsable(config)) return nullptr;
  int32_t speech_on_copy = 0;
  int32_t maintain_copy = 0;
  MinusOneCopy(config.speech_on_window, &speech_on_copy);
  MinusOneCopy(config.on_maintain_dur, &maintain_copy);
  const int64_t capacity = EndpointerDecisionCapacity(config);
  if (state == nullptr) {
    state = static_cast<EndpointerMachineState*>(
        ArenaAlloc(arena, 16, sizeof(EndpointerMachineState), 1));
    if (state == nullptr) return nullptr;
  }
  state->endpoint_margin = config.endpoint_margin;
  state->onset_window = config.onset_window;
  state->speech_on_window = speech_on_copy;
  state->offset_window = config.offset_window;
  state->onset_detect_dur = config.onset_detect_dur;
  state->onset_confirm_dur = config.onset_confirm_dur;
  state->on_maintain_dur = maintain_copy;
  state->offset_confirm_dur = config.offset_confirm_dur;
  state->offset_threshold =
      std::max<int64_t>(static_cast<int64_t>(config.offset_window) - config.offset_confirm_dur, 0);

  CircularBuffer& ring = state->input_buffer;
  ring.size = static_cast<uint32_t>(capacity);
  ring.capacity = static_cast<uint32_t>(capacity);
  ring.preceding = 0;
  ring.data = nullptr;
  if (!AllocCircularBuffer(&ring, arena)) return nullptr;
  ResetEndpointerMachine(state);
  return state;
}

void ResetEndpointerInputBuffer(EndpointerMachineState* state) {
  ResetCircularBuffer(&state->input_buffer);
}

void ResetEndpointerMachine(EndpointerMachineState* state) {
  state->ep_state = kEpNonSpeech;
  ResetEndpointerInputBuffer(state);
  state->event = 0;
  state->last_frame_index_output = -1;
  state->input_frame_index = 0;
  state->possible_onset_frame = 0;
  state->remaining_speech_frames_to_output = 0;
  state->event_frame_index = 0;
}

int64_t EndpointerSpeechHorizon(const EndpointerMachineState* state) {
  const CircularBuffer* ring = &state->input_buffer;
  // Steps of non-speech after which the offset window can confirm an offset.
  int32_t offset_steps = 0;
  const int64_t k_offset = FirstIndexExceeding(ring, state->offset_window, state->offset_threshold);
  if (k_offset >= 0) offset_steps = static_cast<int32_t>(state->offset_window - k_offset);
  // Steps after which the speech state can let go (one more than the stored
  // window copy: the possible-offset state needs a step of its own).
  int32_t maintain_steps = 0;
  const int64_t k_maintain =
      FirstIndexExceeding(ring, state->speech_on_window, state->on_maintain_dur);
  if (k_maintain >= 0) {
    maintain_steps =
        static_cast<int32_t>(static_cast<int64_t>(state->speech_on_window) + 1 - k_maintain);
  }
  // Formed in 32 bits on the low word of I, so it wraps after 2^31 frames
  // (248 days of 10 ms frames); unsigned, so that the wrap is defined.
  const uint32_t low = static_cast<uint32_t>(state->input_frame_index) +
                       static_cast<uint32_t>(std::max(offset_steps, maintain_steps)) -
                       static_cast<uint32_t>(state->offset_confirm_dur) - 1u;
  const int32_t ahead = std::max(static_cast<int32_t>(low), 0);
  return static_cast<int64_t>(WrapAdd32(state->endpoint_margin, ahead));
}

void EndpointerMachineStep(int32_t decision, EndpointerMachineState* state) {
  if (state->input_frame_index >= 1) {
    PushDecision(&state->input_buffer, static_cast<int16_t>(decision));
  }
  OutputOwedMargin(state);
  switch (state->ep_state) {
    case kEpNonSpeech:
      StepNonSpeech(state);
      break;
    case kEpPossibleOnset:
      StepPossibleOnset(state);
      break;
    case kEpSpeech:
      StepSpeech(state);
      break;
    case kEpPossibleOffset:
      StepPossibleOffset(state);
      break;
    default:
      std::fprintf(stderr, "Unknown EP state\n");
      std::abort();
  }
  state->input_frame_index += 1;
}

}  // namespace osvi
