#include "speech/osvi/echo_canceller/echo_canceller.h"

#include "speech/osvi/echo_canceller/aligner.h"
#include "speech/osvi/echo_canceller/eraser.h"

namespace osvi {
namespace {

inline int32_t Min32(int32_t a, int32_t b) { return a < b ? a : b; }

// Where one process call stands in its inputs and its output.
struct StreamCursor {
  const int16_t* reference;
  int32_t reference_left;
  const int16_t* mixed;
  int32_t mixed_left;
  int16_t* output;
  int32_t room;
  int32_t reference_consumed;
  int32_t mixed_consumed;
  int32_t written;
};

void ConsumeReference(StreamCursor* cursor, int32_t n) {
  cursor->reference += n;
  cursor->reference_left -= n;
  cursor->reference_consumed += n;
}

void ConsumeMixed(StreamCursor* cursor, int32_t n) {
  cursor->mixed += n;
  cursor->mixed_left -= n;
  cursor->mixed_consumed += n;
}

int32_t Held(const CircularBuffer* ring) { return static_cast<int32_t>(CircularBufferCount(ring)); }

// The samples from the read position up to the ring's end or its last value.
int32_t Contiguous(const CircularBuffer* ring) {
  return Min32(Held(ring), static_cast<int32_t>(ring->size - ring->read));
}

// Keeps the newest reference samples: the oldest give way to new ones.
void StoreReference(StreamCursor* cursor, int32_t r, EchoCancellerState* state) {
  CircularBuffer* ring = &state->reference_buffer;
  const uint32_t free_space = CircularBufferFreeSpace(ring);
  if (free_space < static_cast<uint32_t>(r)) CircularBufferReadStep(ring, static_cast<uint32_t>(r) - free_space);
  CircularBufferWrite(ring, cursor->reference, static_cast<uint32_t>(r));
  ConsumeReference(cursor, r);
}

// Stores x mixed samples, pushing the oldest out to the output when the
// ring is full. Only the samples stored count as consumed; returns them.
int32_t StoreMixed(StreamCursor* cursor, int32_t x, EchoCancellerState* state) {
  CircularBuffer* ring = &state->mixed_buffer;
  const int32_t free_space = static_cast<int32_t>(CircularBufferFreeSpace(ring));
  int32_t stored = x;
  if (free_space < x) {
    const int32_t out = Min32(x - free_space, cursor->room - cursor->written);
    CircularBufferRead(ring, static_cast<uint32_t>(out), cursor->output + cursor->written);
    cursor->written += out;
    stored = free_space + out;
  }
  CircularBufferWrite(ring, cursor->mixed, static_cast<uint32_t>(stored));
  ConsumeMixed(cursor, stored);
  return stored;
}

// Before the pairing starts, the reference ring must hold exactly the lag's
// worth of samples more than the mixed ring (R = estimated_lag + M). The
// reference samples beyond that are older than any mixed sample still to
// come and are dropped; a shortfall is made up with zeros as the mixed ring
// drains.
void LineUpReference(EchoCancellerState* state) {
  const int64_t target = static_cast<int64_t>(state->aligner_result.estimated_lag) + Held(&state->mixed_buffer);
  const int64_t excess = Held(&state->reference_buffer) - target;
  if (excess > 0) CircularBufferReadStep(&state->reference_buffer, static_cast<uint32_t>(excess));
}

void Align(StreamCursor* cursor, const EchoCancellerData* data, EchoCancellerState* state) {
  AlignerState* aligner = &state->aligner_state;
  do {
    // Mixed samples the aligner has taken must be stored before it takes
    // more. Those the output cannot make room for wait in
    // aligner_mixed_samples_to_flush and stay unconsumed, so they come back
    // with the next call without passing through the aligner again.
    int32_t pending = state->aligner_mixed_samples_to_flush;
    if (pending == 0) {
      int32_t r = 0;
      AlignerStep(cursor->reference, cursor->reference_left, cursor->mixed, cursor->mixed_left,
                  &data->aligner_data, aligner, &state->aligner_result, &r, &pending);
      if (r == 0 && pending == 0) break;
      if (r > 0) StoreReference(cursor, r, state);
      if (pending == 0) continue;
    }
    const int32_t written_before = cursor->written;
    const int32_t stored = StoreMixed(cursor, Min32(pending, cursor->mixed_left), state);
    state->aligner_mixed_samples_to_flush = pending - stored;
    if (stored == 0 && cursor->written == written_before) break;
  } while (!aligner->latched && cursor->written < cursor->room);
  if (aligner->latched && state->aligner_mixed_samples_to_flush == 0) LineUpReference(state);
}

struct EraserFeed {
  const int16_t* reference;  // null for zeros
  const int16_t* mixed;
  int32_t count;
};

// Runs the eraser once; returns the pairs it took.
int32_t Erase(const EraserFeed& feed, StreamCursor* cursor, const EchoCancellerData* data,
              EchoCancellerState* state) {
  int32_t took = 0;
  cursor->written += EraserStep(feed.reference, feed.mixed, feed.count, &data->eraser_data,
                                &state->eraser_state, cursor->output + cursor->written,
                                cursor->room - cursor->written, &took);
  return took;
}

const int16_t* ReadPointer(const CircularBuffer* ring) { return ring->data + ring->read; }

// One pass of the latched phase. Returns whether it moved anything.
bool ErasePass(StreamCursor* cursor, const EchoCancellerData* data, EchoCancellerState* state) {
  CircularBuffer* reference_ring = &state->reference_buffer;
  CircularBuffer* mixed_ring = &state->mixed_buffer;
  const int32_t r = Held(reference_ring);
  const int32_t m = Held(mixed_ring);
  const int64_t t = static_cast<int64_t>(state->aligner_result.estimated_lag) + m;
  const int32_t written_before = cursor->written;
  int32_t took = 0;
  if (m == 0 && r == 0) {
    // Both rings drained: the inputs pair directly.
    const int32_t n = Min32(cursor->reference_left, cursor->mixed_left);
    took = Erase({cursor->reference, cursor->mixed, n}, cursor, data, state);
    ConsumeReference(cursor, took);
    ConsumeMixed(cursor, took);
  } else if (m == 0) {
    // The lag's reference samples still in the ring pair with new mixed input.
    const int32_t n = Min32(Contiguous(reference_ring), cursor->mixed_left);
    took = Erase({ReadPointer(reference_ring), cursor->mixed, n}, cursor, data, state);
    CircularBufferReadStep(reference_ring, static_cast<uint32_t>(took));
    ConsumeMixed(cursor, took);
  } else if (r < t) {
    // Mixed samples older than every reference sample held: no echo to take.
    const int32_t n = static_cast<int32_t>(Min32(Contiguous(mixed_ring), static_cast<int32_t>(t - r)));
    took = Erase({nullptr, ReadPointer(mixed_ring), n}, cursor, data, state);
    CircularBufferReadStep(mixed_ring, static_cast<uint32_t>(took));
  } else {
    int32_t step_took = 0;
    do {
      const int32_t step_written = cursor->written;
      const int32_t n = Min32(Contiguous(reference_ring), Contiguous(mixed_ring));
      step_took = Erase({ReadPointer(reference_ring), ReadPointer(mixed_ring), n}, cursor, data, state);
      CircularBufferReadStep(reference_ring, static_cast<uint32_t>(step_took));
      CircularBufferReadStep(mixed_ring, static_cast<uint32_t>(step_took));
      took += step_took;
      if (cursor->written != step_written) break;
    } while (step_took > 0);
  }
  return took > 0 || cursor->written != written_before;
}

}  // namespace

int32_t EchoCancellerProcess(const int16_t* reference, int32_t reference_count,
                             const int16_t* mixed, int32_t mixed_count,
                             const EchoCancellerData* data, EchoCancellerState* state,
                             int32_t* reference_consumed, int32_t* mixed_consumed,
                             int16_t* output, int32_t room) {
  StreamCursor cursor = {reference, reference_count < 0 ? 0 : reference_count,
                         mixed,     mixed_count < 0 ? 0 : mixed_count,
                         output,    room < 0 ? 0 : room,
                         0,         0,
                         0};
  const bool latched = state->aligner_result.latched && state->aligner_mixed_samples_to_flush == 0;
  if (!latched) {
    if (cursor.room > 0) Align(&cursor, data, state);
  } else {
    while (ErasePass(&cursor, data, state)) {
    }
  }
  *reference_consumed = cursor.reference_consumed;
  *mixed_consumed = cursor.mixed_consumed;
  return cursor.written;
}

int32_t EchoCancellerFlush(const EchoCancellerData* data, EchoCancellerState* state,
                           int16_t* output, int32_t room) {
  if (room < 0) room = 0;
  int32_t written = EraserFlush(&data->eraser_data, &state->eraser_state, output, room);
  CircularBuffer* mixed_ring = &state->mixed_buffer;
  const int32_t n = Min32(room - written, Held(mixed_ring));
  if (n > 0) {
    CircularBufferRead(mixed_ring, static_cast<uint32_t>(n), output + written);
    written += n;
  }
  return written;
}

int32_t EchoCancellerIdealOutputSize(const EchoCancellerData* data) {
  return data->eraser_data.sample_step;
}

}  // namespace osvi
