/*
 * Redirects descriptor 2 into an unlinked temporary file that Take reads incrementally, until the
 * destructor restores the saved descriptor.
 */
#include "testing/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace osvi_testing {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  char name[] = "/tmp/osvi_stderr_XXXXXX";
  file_fd_ = mkstemp(name);
  if (file_fd_ < 0) std::abort();
  unlink(name);
  saved_fd_ = dup(2);
  dup2(file_fd_, 2);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  close(file_fd_);
}

std::string StderrCapture::Take() {
  std::fflush(stderr);
  std::string text;
  char chunk[4096];
  for (;;) {
    // pread leaves the file position, which descriptor 2 shares after dup2, untouched, so later
    // writes still append.
    ssize_t n = pread(file_fd_, chunk, sizeof chunk, read_offset_);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    read_offset_ += n;
  }
  return text;
}

}  // namespace osvi_testing
