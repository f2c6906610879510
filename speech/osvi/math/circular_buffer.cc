/*
 * Allocates and clears the rings, and holds the push and mean of the int32 kind. Allocation works
 * from capacity and sets only the storage pointer, and reset leaves size alone, so size has to be
 * set by the caller before values go in. Push and mean wrap at size, not capacity.
 */
#include "speech/osvi/math/circular_buffer.h"

#include <cstring>

namespace osvi {

int AllocCircularBuffer(CircularBuffer* ring, MemoryArena* arena) {
  void* data = nullptr;
  if (!AllocArray(ring->preceding, ring->capacity, 1, 16, sizeof(int16_t), &data, arena)) {
    return 0;
  }
  ring->data = static_cast<int16_t*>(data);
  return 1;
}

void ResetCircularBuffer(CircularBuffer* ring) {
  ring->read = 0;
  ring->write = 0;
  ring->empty = 1;
  if (ring->data != nullptr) {
    const size_t slots = static_cast<size_t>(ring->preceding) + ring->capacity;
    // With preceding 1 and capacity 18, 19 slots are cleared, starting at data[-1].
    std::memset(ring->data - ring->preceding, 0, slots * sizeof(int16_t));
  }
}

int AllocInt32CircularBuffer(Int32CircularBuffer* ring, MemoryArena* arena) {
  void* items = nullptr;
  if (!AllocArray(0, ring->capacity, 1, 16, sizeof(int32_t), &items, arena)) return 0;
  ring->items = static_cast<int32_t*>(items);
  return 1;
}

void ResetInt32CircularBuffer(Int32CircularBuffer* ring) {
  ring->read = 0;
  ring->write = 0;
  ring->empty = 1;
  if (ring->items != nullptr) {
    std::memset(ring->items, 0, static_cast<size_t>(ring->capacity) * sizeof(int32_t));
  }
}

void Int32CircularBufferPush(Int32CircularBuffer* ring, int32_t value) {
  if (ring->size == 0 || ring->items == nullptr) return;
  // Equal indices in a non-empty ring mean it is full, so read leaves the slot about to be
  // overwritten.
  if (ring->read == ring->write && !ring->empty) {
    ring->read = ring->read + 1 == ring->size ? 0 : ring->read + 1;
  }
  ring->items[ring->write] = value;
  ring->write = ring->write + 1 == ring->size ? 0 : ring->write + 1;
  ring->empty = 0;
}

int32_t Int32CircularBufferMean(const Int32CircularBuffer* ring, uint32_t first, uint32_t last) {
  if (first >= last || ring->size == 0) return 0;
  int64_t sum = 0;
  for (uint32_t position = first; position < last; ++position) {
    // Widened to 64 bits so the addition cannot wrap before the modulo. With size 3 and read 1,
    // position 2 is index 0.
    const uint64_t index = (static_cast<uint64_t>(ring->read) + position) % ring->size;
    sum += ring->items[index];
  }
  return static_cast<int32_t>(static_cast<uint32_t>(sum / static_cast<int64_t>(last - first)));
}

}  // namespace osvi
