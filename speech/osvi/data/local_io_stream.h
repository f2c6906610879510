// An input stream over a file opened by path, read through a buffer of its
// own. Reads at least as long as the buffer go straight to the caller.
#ifndef SPEECH_OSVI_DATA_LOCAL_IO_STREAM_H_
#define SPEECH_OSVI_DATA_LOCAL_IO_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "speech/osvi/data/input_stream.h"

namespace speech_data {

class LocalInputStream : public InputStream {
 public:
  // Opens `path` for reading ("rb") with a read buffer of `buffer_size`
  // bytes (at least 2). A file that cannot be opened is logged; every
  // operation then fails and Peek answers 0xFF.
  LocalInputStream(const std::string& path, size_t buffer_size);
  ~LocalInputStream() override;
  LocalInputStream(const LocalInputStream&) = delete;
  LocalInputStream& operator=(const LocalInputStream&) = delete;

  bool Read(void* dst, size_t n) override;
  uint8_t Peek() override;
  // Seeks past the buffer; like fseek it may move beyond the end of the
  // file, and the next Read then fails.
  bool Skip(size_t n) override;
  size_t Tell() const override { return total_; }
  size_t Available() const override;

 private:
  bool SeekForward(size_t n);

  // Its length shrinks to the count of a short fill. Index 0 is never
  // filled by Peek, because a buffered position of 0 means "nothing unread".
  std::vector<uint8_t> buffer_;
  size_t buffered_position_ = 0;
  size_t total_ = 0;
  // Size of a regular file, for Available(); kUnknownSize otherwise.
  size_t file_size_ = kUnknownSize;
  FILE* fp_ = nullptr;
};

}  // namespace speech_data

#endif  // SPEECH_OSVI_DATA_LOCAL_IO_STREAM_H_
