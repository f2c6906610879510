// Test support: captured Android log entries as comparable lines.
#ifndef SPEECH_QEL_ENGINES_NET_TESTING_LOG_LINES_H_
#define SPEECH_QEL_ENGINES_NET_TESTING_LOG_LINES_H_

#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"

namespace qel_testing {

// "<priority letter>/<tag>: <text>" per entry, e.g. "E/OsviData: Failed to
// read layers". The "<file>:<line> " prefix and the final newline that log
// entries of the tag "native" carry are left out, so that
// "I/native: Loaded matrix does not match size expression" stands for the
// entry written by any line.
std::vector<std::string> LogLines(const std::vector<base::CapturedLogEntry>& entries);

// Captures the entries written while it lives.
class LogLineCapture {
 public:
  std::vector<std::string> Take() { return LogLines(capture_.Take()); }

 private:
  base::AndroidLogCapture capture_;
};

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_TESTING_LOG_LINES_H_
