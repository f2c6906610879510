// The logger of the synchronisation and allocation code. It formats into a
// fixed stack buffer and writes each line to standard error with one write,
// so it allocates nothing and takes no lock: the allocator and the locks
// themselves may use it. Severity 3 (fatal) aborts after writing.
#ifndef VORN_BASE_INTERNAL_RAW_LOGGING_H_
#define VORN_BASE_INTERNAL_RAW_LOGGING_H_

#include <cstdarg>

namespace vorn {
namespace raw_logging_internal {

// Severities as the log entries use them: 0 info, 1 warning, 2 error,
// 3 fatal.
constexpr int kRawInfo = 0;
constexpr int kRawWarning = 1;
constexpr int kRawError = 2;
constexpr int kRawFatal = 3;

// The line buffer; longer messages are cut and marked as truncated.
constexpr int kLogBufSize = 3000;

// Writes "[<file base name> : <line>] RAW: <message>\n" to file descriptor 2.
void LogRaw(int severity, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogRawV(int severity, const char* file, int line, const char* format,
             va_list args) __attribute__((format(printf, 4, 0)));

}  // namespace raw_logging_internal
}  // namespace vorn

#define VORN_RAW_LOG(severity, ...)                                     \
  ::vorn::raw_logging_internal::LogRaw(                                 \
      ::vorn::raw_logging_internal::kRaw##severity, __FILE__, __LINE__, \
      __VA_ARGS__)

// A failed check writes "Check <condition> failed: <message>" and aborts.
#define VORN_RAW_CHECK(condition, message)                               \
  do {                                                                   \
    if (__builtin_expect(!(condition), 0)) {                             \
      ::vorn::raw_logging_internal::LogRaw(                              \
          ::vorn::raw_logging_internal::kRawFatal, __FILE__, __LINE__,   \
          "Check %s failed: %s", #condition, message);                   \
    }                                                                    \
  } while (0)

#endif  // VORN_BASE_INTERNAL_RAW_LOGGING_H_
