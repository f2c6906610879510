/*
 * Serves a file through buffer_, with buffered_position_ marking the next unread byte. While bytes
 * are buffered, the FILE position is ahead of the caller's, so Read and Skip use up the buffer
 * before they touch the file. total_ counts only what the caller consumed, not what was fetched.
 */
#include "speech/osvi/data/local_io_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/logging.h"

namespace speech_data {

LocalInputStream::LocalInputStream(const std::string& path, size_t buffer_size)
    : buffer_(buffer_size, 0) {
  // Peek fills buffer_size - 1 bytes after the unused index 0.
  CHECK_GE(buffer_size, 2u);
  fp_ = std::fopen(path.c_str(), "rb");
  if (fp_ == nullptr) {
    // Saved first, because logging may itself change errno.
    int error = errno;
    LOG(ERROR) << "Failed to open " << path << " for read: Error " << error;
    return;
  }
  struct stat info;
  // Only a regular file has a meaningful st_size. The upper check keeps the cast from truncating
  // where size_t is 32 bits.
  if (fstat(fileno(fp_), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
      static_cast<unsigned long long>(info.st_size) < kUnknownSize) {
    file_size_ = static_cast<size_t>(info.st_size);
  }
}

LocalInputStream::~LocalInputStream() {
  if (fp_ != nullptr) std::fclose(fp_);
}

bool LocalInputStream::Read(void* dst, size_t n) {
  if (n == 0) return true;
  if (fp_ == nullptr) return false;
  uint8_t* out = static_cast<uint8_t*>(dst);
  if (buffered_position_ != 0) {
    // k is 0 when an earlier fill was used up exactly; the position is then reset below.
    size_t k = std::min(buffer_.size() - buffered_position_, n);
    std::memcpy(out, buffer_.data() + buffered_position_, k);
    total_ += k;
    buffered_position_ += k;
    if (buffered_position_ < buffer_.size()) return true;
    buffered_position_ = 0;
    if (k == n) return true;
    out += k;
    n -= k;
  }
  if (n < buffer_.size()) {
    size_t got = std::fread(buffer_.data(), 1, buffer_.size(), fp_);
    if (got == 0) return false;
    // The length now marks the end of the valid bytes, so stale ones are never handed out.
    if (got < buffer_.size()) buffer_.resize(got);
    if (buffer_.size() < n) return false;
    std::memcpy(out, buffer_.data(), n);
    buffered_position_ = n;
    total_ += n;
    return true;
  }
  // Asking for one item of n bytes makes a short read return 0.
  if (std::fread(out, n, 1, fp_) != 1) return false;
  total_ += n;
  return true;
}

uint8_t LocalInputStream::Peek() {
  if (fp_ == nullptr) return 0xFF;
  if (buffered_position_ == 0 || buffered_position_ == buffer_.size()) {
    if (buffer_.size() < 2) return 0xFF;
    size_t wanted = buffer_.size() - 1;
    size_t got = std::fread(buffer_.data() + 1, 1, wanted, fp_);
    if (got == 0) return 0xFF;
    if (got < wanted) buffer_.resize(got + 1);
    buffered_position_ = 1;
  }
  return buffer_[buffered_position_];
}

bool LocalInputStream::Skip(size_t n) {
  if (n == 0) return true;
  if (fp_ == nullptr) return false;
  if (buffered_position_ != 0) {
    size_t k = std::min(buffer_.size() - buffered_position_, n);
    buffered_position_ += k;
    total_ += k;
    if (buffered_position_ < buffer_.size()) return true;
    buffered_position_ = 0;
    n -= k;
  }
  // Only the rest is sought: with 13 bytes buffered, a Skip of 20 moves the file by 7.
  if (!SeekForward(n)) return false;
  total_ += n;
  return true;
}

// fseek takes a long, which is 32 bits on the target.
bool LocalInputStream::SeekForward(size_t n) {
  while (n > 0) {
    size_t step = std::min(n, static_cast<size_t>(LONG_MAX));
    if (std::fseek(fp_, static_cast<long>(step), SEEK_CUR) == -1) return false;
    n -= step;
  }
  return true;
}

size_t LocalInputStream::Available() const {
  if (fp_ == nullptr) return 0;
  if (file_size_ == kUnknownSize) return kUnknownSize;
  // Skip can carry total_ past the file size, where a plain subtraction would wrap.
  return total_ < file_size_ ? file_size_ - total_ : 0;
}

}  // namespace speech_data
