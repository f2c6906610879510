#include "vorn/base/internal/raw_logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn {
namespace raw_logging_internal {
namespace {

// Called with the buffer position and the room left; answers whether the
// line is to be logged. The default does nothing, and the logger then writes
// its own prefix.
using PrefixHook = bool (*)(int severity, const char* file, int line,
                            char** buf, int* size);
// Called before a fatal line aborts the process.
using AbortHook = void (*)(const char* file, int line, const char* buf_start,
                           const char* prefix_end, const char* buf_end);

bool DefaultPrefixHook(int, const char*, int, char**, int*) { return true; }
void DefaultAbortHook(const char*, int, const char*, const char*,
                      const char*) {}

PrefixHook prefix_hook = DefaultPrefixHook;
AbortHook abort_hook = DefaultAbortHook;

const char kTruncated[] = " ... (message truncated)\n";

const char* BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

// Appends printf output at *buf, moving *buf and shrinking *size; a result
// that does not fit leaves them untouched and returns false.
bool AppendFormatV(char** buf, int* size, const char* format, va_list args) {
  if (*size <= 0) return false;
  int n = std::vsnprintf(*buf, static_cast<size_t>(*size), format, args);
  if (n < 0 || n >= *size) return false;
  *buf += n;
  *size -= n;
  return true;
}

bool AppendFormat(char** buf, int* size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool AppendFormat(char** buf, int* size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = AppendFormatV(buf, size, format, args);
  va_end(args);
  return ok;
}

// Appends as much of `text` as fits (the line needs no terminating NUL).
void AppendText(char** buf, int* size, const char* text) {
  size_t n = std::strlen(text);
  if (static_cast<int>(n) > *size) n = *size > 0 ? *size : 0;
  std::memcpy(*buf, text, n);
  *buf += n;
  *size -= static_cast<int>(n);
}

}  // namespace

void LogRawV(int severity, const char* file, int line, const char* format,
             va_list args) {
  char buffer[kLogBufSize];
  char* buf = buffer;
  int size = kLogBufSize;
  bool enabled = true;
  if (prefix_hook != DefaultPrefixHook) {
    enabled = prefix_hook(severity, file, line, &buf, &size);
  } else {
    AppendFormat(&buf, &size, "[%s : %d] RAW: ", BaseName(file), line);
  }
  const char* prefix_end = buf;
  if (enabled) {
    if (AppendFormatV(&buf, &size, format, args)) {
      AppendText(&buf, &size, "\n");
    } else {
      // Keep what fits and still leave room for the marker.
      int keep = size >= 27 ? size - 26 : 0;
      buf += keep;
      size -= keep;
      AppendText(&buf, &size, kTruncated);
    }
    // A failed write has nowhere to be reported.
    ssize_t written = write(2, buffer, static_cast<size_t>(buf - buffer));
    (void)written;
  }
  if (severity == kRawFatal) {
    abort_hook(file, line, buffer, prefix_end, buffer + kLogBufSize);
    std::abort();
  }
}

void LogRaw(int severity, const char* file, int line, const char* format,
            ...) {
  va_list args;
  va_start(args, format);
  LogRawV(severity, file, line, format, args);
  va_end(args);
}

}  // namespace raw_logging_internal
}  // namespace vorn
