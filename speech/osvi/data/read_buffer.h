// The read cursor of the record readers: the bytes, their count and the
// offset of the next unread byte. Readers move `pos`; nothing else changes.
#ifndef OSVI_DATA_READ_BUFFER_H_
#define OSVI_DATA_READ_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace osvi {

struct ReadBuffer {
  const uint8_t* data;  // first byte; alignments count from here
  size_t size;          // bytes
  size_t pos;           // offset of the next unread byte
};

}  // namespace osvi

#endif  // OSVI_DATA_READ_BUFFER_H_
