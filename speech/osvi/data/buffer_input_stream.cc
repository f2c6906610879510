/*
 * Serves reads from caller memory by moving a cursor and a position together, after one bounds
 * check that Read and Skip share.
 */
#include "speech/osvi/data/buffer_input_stream.h"

#include <cstring>

#include "speech/osvi/data/osvi_data_log.h"

namespace speech_data {

InputStream::~InputStream() = default;

BufferInputStream::BufferInputStream(const void* data, size_t size)
    : cursor_(static_cast<const uint8_t*>(data)), size_(size) {
  if (data == nullptr) {
    LogDataError("Buffer pointer is NULL.");
    size_ = 0;
  }
}

BufferInputStream::~BufferInputStream() = default;

bool BufferInputStream::Read(void* dst, size_t n) {
  if (!Fits(n)) {
    LogDataError("Tried to read more data than was provided in buffer.");
    return false;
  }
  // An empty stream may hold a null cursor, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(dst, cursor_, n);
  cursor_ += n;
  position_ += n;
  return true;
}

// 0xFF also stands for the end; Available() tells it from a real 0xFF byte.
uint8_t BufferInputStream::Peek() { return position_ < size_ ? *cursor_ : 0xFF; }

bool BufferInputStream::Skip(size_t n) {
  if (!Fits(n)) {
    LogDataError("Tried to ignore more data than was provided in buffer.");
    return false;
  }
  cursor_ += n;
  position_ += n;
  return true;
}

}  // namespace speech_data
