// Fixed-capacity rings of int16 and int32 values for streaming signal code:
// the front end's framer, feature history and look-ahead delay line, the echo
// canceller's sample rings and the endpointer's decision buffer.
//
// A ring lives in a MemoryArena and never grows. `read` is the index of the
// oldest value held and `write` the index where the next value goes, both in
// [0, size); `empty` tells "empty" from "full" when the two are equal.
//
// Plain ring: capacity == size. Mirrored ring: capacity == 2 * size and every
// value is stored at k and again at k + size, so up to `size` values starting
// at `read` can be read as one block data[read .. read + n). For a mirrored
// ring set `capacity` before allocating and `size` afterwards.
//
// Preconditions of the inline operations (plain write n <= free space,
// mirrored write n <= size, read step n <= count, step back n <= free space)
// are the caller's to keep; debug builds assert them.
#ifndef OSVI_MATH_CIRCULAR_BUFFER_H_
#define OSVI_MATH_CIRCULAR_BUFFER_H_

#include <cassert>
#include <cstdint>
#include <cstring>

#include "speech/osvi/data/memory_arena.h"

namespace osvi {

struct CircularBuffer {
  uint32_t size;      // logical length; the modulus of read and write
  uint32_t read;      // oldest value held
  uint32_t write;     // where the next value goes
  int32_t empty;      // 1 when nothing is held
  uint32_t capacity;  // int16 slots in data: size, or 2 * size when mirrored
  int16_t* data;      // arena memory, null when capacity is 0
  int8_t preceding;   // zeroed slots reserved in front of data (0 or 1)
};

struct Int32CircularBuffer {
  uint32_t size;
  uint32_t read;
  uint32_t write;
  int32_t empty;
  uint32_t capacity;
  int32_t* items;  // arena memory, `capacity` entries, null when capacity is 0
};

// Allocates `preceding` + `capacity` zeroed slots (16-byte aligned at data)
// for a ring whose `capacity` and `preceding` the caller has set. Capacity 0
// gives a null `data` and succeeds. Returns 1, or 0 when the arena fails.
int AllocCircularBuffer(CircularBuffer* ring, MemoryArena* arena);

// read = write = 0, empty = 1, every slot (preceding ones included) zeroed.
void ResetCircularBuffer(CircularBuffer* ring);

// Allocates `capacity` zeroed items, 16-byte aligned. Returns 1 or 0.
int AllocInt32CircularBuffer(Int32CircularBuffer* ring, MemoryArena* arena);

// read = write = 0, empty = 1, every item zeroed.
void ResetInt32CircularBuffer(Int32CircularBuffer* ring);

// Appends one value; when the ring is full the oldest value is dropped first.
// A ring of size 0 holds nothing and ignores the push.
void Int32CircularBufferPush(Int32CircularBuffer* ring, int32_t value);

// Mean of the values at positions first .. last - 1 counted from `read`,
// summed in 64 bits and divided truncating toward zero; the low 32 bits of
// the quotient. 0 when first >= last (or the ring has size 0).
int32_t Int32CircularBufferMean(const Int32CircularBuffer* ring, uint32_t first, uint32_t last);

// Values held: write - read, wrapped; size or 0 when read == write.
inline uint32_t CircularBufferCount(const CircularBuffer* ring) {
  if (ring->write > ring->read) return ring->write - ring->read;
  if (ring->write < ring->read) return ring->size - ring->read + ring->write;
  return ring->empty ? 0u : ring->size;
}

inline uint32_t CircularBufferFreeSpace(const CircularBuffer* ring) {
  return ring->size - CircularBufferCount(ring);
}

inline uint32_t Int32CircularBufferCount(const Int32CircularBuffer* ring) {
  if (ring->write > ring->read) return ring->write - ring->read;
  if (ring->write < ring->read) return ring->size - ring->read + ring->write;
  return ring->empty ? 0u : ring->size;
}

// Plain write of n <= free space values, continuing at data[0] past the end.
inline void CircularBufferWrite(CircularBuffer* ring, const int16_t* values, uint32_t n) {
  assert(n <= CircularBufferFreeSpace(ring));
  if (n == 0) return;
  const uint32_t first = ring->size - ring->write < n ? ring->size - ring->write : n;
  std::memcpy(ring->data + ring->write, values, first * sizeof(int16_t));
  std::memcpy(ring->data, values + first, (n - first) * sizeof(int16_t));
  ring->write += n;
  if (ring->write >= ring->size) ring->write -= ring->size;
  ring->empty = 0;
}

// Mirrored write of n <= size values: each lands at its position k and again
// at k + size, so the block from `read` stays contiguous.
inline void CircularBufferWriteMirrored(CircularBuffer* ring, const int16_t* values, uint32_t n) {
  assert(n <= ring->size);
  assert(ring->capacity / 2 >= ring->size);
  if (n == 0) return;
  const uint32_t size = ring->size;
  const uint32_t w = ring->write;
  // First copy: w + n <= 2 * size, so it never leaves the slots.
  std::memcpy(ring->data + w, values, n * sizeof(int16_t));
  // Second copy at w + size; what passes 2 * size wraps to the front.
  const uint32_t upper = size - w < n ? size - w : n;
  std::memcpy(ring->data + w + size, values, upper * sizeof(int16_t));
  std::memcpy(ring->data, values + upper, (n - upper) * sizeof(int16_t));
  ring->write = w + n >= size ? w + n - size : w + n;
  ring->empty = 0;
}

// Appends one value to a plain ring; when the ring is full the oldest value
// is dropped first. A ring of size 0 ignores the push.
inline void CircularBufferPush(CircularBuffer* ring, int16_t value) {
  if (ring->size == 0) return;
  if (ring->read == ring->write && !ring->empty) {
    ring->read = ring->read + 1 == ring->size ? 0 : ring->read + 1;
  }
  ring->data[ring->write] = value;
  ring->write = ring->write + 1 == ring->size ? 0 : ring->write + 1;
  ring->empty = 0;
}

// Consumes n <= count values. A step of 0 changes nothing, so it cannot
// declare a full ring empty.
inline void CircularBufferReadStep(CircularBuffer* ring, uint32_t n) {
  assert(n <= CircularBufferCount(ring));
  if (n == 0) return;
  ring->read += n;
  if (ring->read >= ring->size) ring->read -= ring->size;
  if (ring->read == ring->write) ring->empty = 1;
}

// Moves `read` back over n <= free space values already consumed, which
// become held again.
inline void CircularBufferStepBack(CircularBuffer* ring, uint32_t n) {
  assert(n <= CircularBufferFreeSpace(ring));
  if (n > ring->read) ring->read += ring->size;
  ring->read -= n;
  if (n != 0) ring->empty = 0;
}

// Copies n values of a ring of `size` slots, from slot pos < size on,
// continuing at slot 0 past the end.
inline void CopyRingSlots(const int16_t* data, uint32_t size, uint32_t pos, uint32_t n,
                          int16_t* out) {
  while (n > 0) {
    const uint32_t run = size - pos < n ? size - pos : n;
    std::memcpy(out, data + pos, run * sizeof(int16_t));
    out += run;
    n -= run;
    pos = 0;
  }
}

// Copies n values starting `offset` values after `read` (offset may be
// negative, within one ring length either way), wrapping at size.
inline void CircularBufferCopyOut(const CircularBuffer* ring, int32_t offset, uint32_t n,
                                  int16_t* out) {
  if (n == 0 || ring->size == 0) return;
  const int64_t size = ring->size;
  int64_t index = static_cast<int64_t>(ring->read) + offset;
  index %= size;
  if (index < 0) index += size;
  CopyRingSlots(ring->data, ring->size, static_cast<uint32_t>(index), n, out);
}

// Copies the n <= count oldest values to out and consumes them.
inline void CircularBufferRead(CircularBuffer* ring, uint32_t n, int16_t* out) {
  CircularBufferCopyOut(ring, 0, n, out);
  CircularBufferReadStep(ring, n);
}

}  // namespace osvi

#endif  // OSVI_MATH_CIRCULAR_BUFFER_H_
