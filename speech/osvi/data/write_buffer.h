// The bounded output cursor of the record writer. Alignment inside a write
// buffer counts from its first byte, not from the address.
#ifndef OSVI_DATA_WRITE_BUFFER_H_
#define OSVI_DATA_WRITE_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace osvi {

struct WriteBuffer {
  uint8_t* data;    // first byte
  size_t capacity;  // bytes available from `data`
  size_t used;      // bytes written so far
};

// Pads `wb` with zero bytes up to `align` (a power of two; anything else
// aborts) and hands out `len` bytes there, zeroed when `zero` is 1. Null, with
// a line on standard error, when they do not fit or the buffer is full.
uint8_t* WriteBufferReserve(size_t len, size_t align, int zero, WriteBuffer* wb);

// Copies `len` bytes from `src` to the next `align` boundary. A length of 0
// writes nothing, not even the gap, and succeeds. Returns 1 or 0.
int WriteBufferAppend(const void* src, size_t len, size_t align, WriteBuffer* wb);

}  // namespace osvi

#endif  // OSVI_DATA_WRITE_BUFFER_H_
