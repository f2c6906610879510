// Captures what is written to standard error (file descriptor 2) while the
// object lives, for tests that compare whole message lines.
#ifndef TESTING_STDERR_CAPTURE_H_
#define TESTING_STDERR_CAPTURE_H_

#include <string>

namespace osvi_testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written since construction or the last Take; capturing goes on.
  std::string Take();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
  long read_offset_ = 0;
};

}  // namespace osvi_testing

#endif  // TESTING_STDERR_CAPTURE_H_
