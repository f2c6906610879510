/*
 * Turns log calls into single text entries and hands each to an installed sink or, without one, to
 * descriptor 2. The print call formats first and then goes through the write call, so both share
 * its null handling and its line layout.
 */
#include "platform/android_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace osvi_platform {
namespace {

std::atomic<LogSink> g_sink{nullptr};

// A write may accept fewer bytes than asked, so the loop resumes after the part taken; an error or
// a zero return drops the rest silently.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void SetLogSinkForTest(LogSink sink) { g_sink.store(sink); }

char LogPriorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case ANDROID_LOG_FATAL: return 'F';
    default: return '?';
  }
}

}  // namespace osvi_platform

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  if (osvi_platform::LogSink sink = osvi_platform::g_sink.load()) {
    sink(prio, tag, text);
    return 1;
  }
  // One write per entry keeps lines of concurrent writers apart.
  std::string line;
  line += osvi_platform::LogPriorityLetter(prio);
  line += '/';
  line += tag;
  line += ": ";
  line += text;
  // A text that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  osvi_platform::WriteAll(2, line.data(), line.size());
  return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char small[1024];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return -1;
  // The returned length excludes the terminator: 1023 characters fit the buffer, 1024 need the
  // string.
  if (static_cast<size_t>(n) < sizeof small) return __android_log_write(prio, tag, small);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first pass consumed `args`, so the list must be started again.
  va_start(args, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  return __android_log_write(prio, tag, big.c_str());
}
