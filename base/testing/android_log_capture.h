// Test support: collects the Android log entries written while it lives,
// instead of letting them reach standard error.
#ifndef BASE_TESTING_ANDROID_LOG_CAPTURE_H_
#define BASE_TESTING_ANDROID_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "platform/android_log.h"

namespace base {

struct CapturedLogEntry {
  int priority;
  std::string tag;
  std::string text;
};

class AndroidLogCapture {
 public:
  AndroidLogCapture() { osvi_platform::SetLogSinkForTest(&Sink); }
  ~AndroidLogCapture() {
    osvi_platform::SetLogSinkForTest(nullptr);
    Take();
  }
  AndroidLogCapture(const AndroidLogCapture&) = delete;
  AndroidLogCapture& operator=(const AndroidLogCapture&) = delete;

  // The entries written since construction or the last Take.
  std::vector<CapturedLogEntry> Take() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<CapturedLogEntry> out;
    out.swap(entries_);
    return out;
  }

 private:
  static void Sink(int priority, const char* tag, const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.push_back({priority, tag, text});
  }

  static inline std::mutex lock_;
  static inline std::vector<CapturedLogEntry> entries_;
};

}  // namespace base

#endif  // BASE_TESTING_ANDROID_LOG_CAPTURE_H_
