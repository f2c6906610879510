// The byte source of the engine's model reader. Readers need exact reads, a
// one-byte look-ahead, skipping and the count of bytes consumed since the
// stream was made (array payloads are aligned relative to the stream's
// start).
#ifndef SPEECH_OSVI_DATA_INPUT_STREAM_H_
#define SPEECH_OSVI_DATA_INPUT_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace speech_data {

class InputStream {
 public:
  // Available() of a stream that cannot tell how much is left.
  static constexpr size_t kUnknownSize = SIZE_MAX;

  virtual ~InputStream();

  // Copies exactly n bytes to dst and consumes them; false when that is not
  // possible.
  virtual bool Read(void* dst, size_t n) = 0;
  // The next byte without consuming it; 0xFF at the end.
  virtual uint8_t Peek() = 0;
  // Consumes n bytes without copying them.
  virtual bool Skip(size_t n) = 0;
  // Bytes consumed (read or skipped) since the stream was made.
  virtual size_t Tell() const = 0;
  // An upper bound of the bytes that can still be read, or kUnknownSize.
  // Readers refuse arrays longer than this before allocating for them.
  virtual size_t Available() const { return kUnknownSize; }
};

}  // namespace speech_data

#endif  // SPEECH_OSVI_DATA_INPUT_STREAM_H_
