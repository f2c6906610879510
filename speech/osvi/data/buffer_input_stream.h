// An input stream over bytes in memory. The bytes belong to the caller and
// must outlive the stream; nothing is copied or freed.
#ifndef SPEECH_OSVI_DATA_BUFFER_INPUT_STREAM_H_
#define SPEECH_OSVI_DATA_BUFFER_INPUT_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/input_stream.h"

namespace speech_data {

class BufferInputStream : public InputStream {
 public:
  // A null `data` is logged and taken as an empty buffer.
  BufferInputStream(const void* data, size_t size);
  ~BufferInputStream() override;

  // Reads and skips past the end fail, log, and consume nothing.
  bool Read(void* dst, size_t n) override;
  uint8_t Peek() override;
  bool Skip(size_t n) override;
  size_t Tell() const override { return position_; }
  size_t Available() const override { return size_ - position_; }

 private:
  bool Fits(size_t n) const { return n <= size_ - position_; }

  const uint8_t* cursor_;  // always the buffer start plus position_
  size_t position_ = 0;    // never above size_
  size_t size_;
};

}  // namespace speech_data

#endif  // SPEECH_OSVI_DATA_BUFFER_INPUT_STREAM_H_
