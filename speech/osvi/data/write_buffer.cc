/*
 * Hands out aligned regions of a caller's fixed block by advancing `used`; appending is a
 * reservation without zeroing followed by a copy. A refused request changes neither the data nor
 * `used`, so a smaller one can still succeed.
 */
#include "speech/osvi/data/write_buffer.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/data/power_of_two.h"

namespace osvi {

uint8_t* WriteBufferReserve(size_t len, size_t align, int zero, WriteBuffer* wb) {
  RequirePowerOfTwo(static_cast<int64_t>(align));
  size_t remainder = wb->used % align;
  size_t gap = remainder == 0 ? 0 : align - remainder;
  uint64_t need = static_cast<uint64_t>(len) + gap;
  size_t avail = wb->capacity - wb->used;
  // With used 3, align 8 and len 4, need is 5 + 4 = 9. The second test refuses even a zero-length
  // request once the buffer is full.
  if (need > avail || wb->used == wb->capacity) {
    std::fprintf(stderr, "out of memory! size=%zu alignment=%zu avail=%zu need=%zu\n", len, align,
                 avail, need > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(need));
    return nullptr;
  }
  uint8_t* gap_start = wb->data + wb->used;
  std::memset(gap_start, 0, gap);
  uint8_t* reserved = gap_start + gap;
  if (zero) std::memset(reserved, 0, len);
  wb->used += static_cast<size_t>(need);
  return reserved;
}

int WriteBufferAppend(const void* src, size_t len, size_t align, WriteBuffer* wb) {
  if (len == 0) return 1;
  uint8_t* dst = WriteBufferReserve(len, align, 0, wb);
  if (dst == nullptr) return 0;
  std::memcpy(dst, src, len);
  return 1;
}

}  // namespace osvi
