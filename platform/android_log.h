// The Android log calls the library makes. Where the library links the
// platform's log library (on Android, or with OSVI_SYSTEM_LIBLOG) they are
// its own, from <android/log.h>. Elsewhere the stand-in (android_log.cc)
// supplies them: each entry goes to standard error as one line
// "<priority letter>/<tag>: <text>".
#ifndef OSVI_PLATFORM_ANDROID_LOG_H_
#define OSVI_PLATFORM_ANDROID_LOG_H_

#if defined(OSVI_SYSTEM_LIBLOG)
#include <android/log.h>
#else
enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
};

extern "C" {
// Writes `text` as it stands (it is data, never a format).
int __android_log_write(int prio, const char* tag, const char* text);
// Formats like printf, then writes the result as __android_log_write does.
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}
#endif  // OSVI_SYSTEM_LIBLOG

namespace osvi_platform {

// The stand-in's test hooks. The library itself never calls them; where it
// links the platform's log library, the tests link the stand-in beside it
// (platform/CMakeLists.txt) so that they still see each entry.

// Receives every entry instead of standard error while installed; nullptr
// restores standard error.
using LogSink = void (*)(int prio, const char* tag, const char* text);
void SetLogSinkForTest(LogSink sink);

// The letter logcat shows for a priority ('V', 'D', 'I', 'W', 'E', 'F', '?').
char LogPriorityLetter(int prio);

}  // namespace osvi_platform

#endif  // OSVI_PLATFORM_ANDROID_LOG_H_
