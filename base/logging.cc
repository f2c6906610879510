/*
 * Formats each entry as one line and sends it to the Android log and standard error when the entry
 * ends. A constructor records the place and errno, the caller streams text in, and the destructor
 * calls Flush. A failed comparison goes through CheckOpText first, which builds the operand text
 * as a heap string that a FatalLogEntry consumes. Flush formats its line through StringFromFormat
 * and so AppendFormatted.
 */
#include "base/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/android_log.h"

namespace base {

const char kLogTag[] = "native";

int AndroidLogPriority(int severity) {
  if (severity >= FATAL) return ANDROID_LOG_FATAL;
  switch (severity) {
    case ERROR:
      return ANDROID_LOG_ERROR;
    case WARNING:
      return ANDROID_LOG_WARN;
    case INFO:
      return ANDROID_LOG_INFO;
    case -1:
      return ANDROID_LOG_DEBUG;
    default:
      return ANDROID_LOG_VERBOSE;
  }
}

namespace {

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

LogEntry::LogEntry(const char* file, int line, int severity)
    : path_(file != nullptr ? file : ""),
      base_name_(nullptr),
      line_(line),
      severity_(severity),
      saved_errno_(errno) {
  // Points into the entry's own copy of the path, so the name stays valid even if the caller's
  // buffer does not.
  base_name_ = BaseName(path_.c_str());
  stream_ << std::showbase;
}

LogEntry::LogEntry(const char* file, int line) : LogEntry(file, line, INFO) {}

// Only a severity equal to FATAL aborts: 5 is logged at the fatal priority, yet the destructor
// returns.
LogEntry::~LogEntry() {
  Flush();
  if (severity_ == FATAL) abort();
}

// The stream is not emptied, so a second call writes the same text again.
void LogEntry::Flush() {
  const std::string text = stream_.str();
  const std::string line =
      StringFromFormat("%s:%i %s\n", base_name_, line_, text.c_str());
  __android_log_write(AndroidLogPriority(severity_), kLogTag, line.c_str());
  fprintf(stderr, "%s : %s", kLogTag, line.c_str());
  if (severity_ == FATAL) {
    __android_log_write(ANDROID_LOG_FATAL, kLogTag, "terminating.\n");
  }
  // Logging must not disturb the errno its caller may still report.
  errno = saved_errno_;
}

FatalLogEntry::FatalLogEntry(const char* file, int line)
    : LogEntry(file, line, FATAL) {}

FatalLogEntry::FatalLogEntry(const char* file, int line,
                             const char* failure_text)
    : LogEntry(file, line, FATAL) {
  stream() << "Check failed: " << (failure_text != nullptr ? failure_text : "")
           << " ";
}

// Takes ownership of the text and frees it once it is copied into the stream; null counts as
// empty.
FatalLogEntry::FatalLogEntry(const char* file, int line,
                             std::string* failure_text)
    : LogEntry(file, line, FATAL) {
  std::unique_ptr<std::string> owned(failure_text);
  stream() << "Check failed: " << (owned ? *owned : std::string()) << " ";
}

// Aborting here keeps the base destructor from running, which would write the entry a second time.
FatalLogEntry::~FatalLogEntry() {
  Flush();
  abort();
}

CheckOpText::CheckOpText(const char* expression)
    : stream_(new std::ostringstream) {
  *stream_ << expression << " (";
}

CheckOpText::~CheckOpText() { delete stream_; }

std::ostream* CheckOpText::SecondOperand() {
  *stream_ << " vs. ";
  return stream_;
}

// The result is a copy owned by the caller, so it outlives the stream that the destructor deletes.
std::string* CheckOpText::ReleaseText() {
  *stream_ << ")";
  return new std::string(stream_->str());
}

namespace logging_internal {

// Going through unsigned char keeps bytes above 127 from turning negative where char is signed;
// -56 becomes 200.
void WriteCheckOperand(std::ostream& os, char v) {
  WriteCheckOperand(os, static_cast<unsigned char>(v));
}

void WriteCheckOperand(std::ostream& os, signed char v) {
  WriteCheckOperand(os, static_cast<unsigned char>(v));
}

void WriteCheckOperand(std::ostream& os, unsigned char v) {
  // Only printable ASCII is quoted; a control byte such as 7 is written as a number, keeping it
  // out of the log line.
  if (v >= 32 && v <= 126) {
    os << "'" << static_cast<char>(v) << "'";
  } else {
    os << "unsigned char value " << static_cast<unsigned>(v);
  }
}

void WriteCheckOperand(std::ostream& os, std::nullptr_t) { os << "nullptr"; }

void WriteCheckOperand(std::ostream& os, bool v) { os << (v ? 1 : 0); }

}  // namespace logging_internal

std::string StringFromFormat(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  AppendFormatted(&out, format, args);
  va_end(args);
  return out;
}

// Each vsnprintf pass uses up its va_list, so both work on copies and `args` stays intact for the
// second pass.
void AppendFormatted(std::string* out, const char* format, va_list args) {
  char stack_buffer[1024];
  va_list first;
  va_copy(first, args);
  const int length = vsnprintf(stack_buffer, sizeof(stack_buffer), format, first);
  va_end(first);
  if (length < 0) return;
  // The length leaves out the final NUL: 1023 characters still fit in the stack buffer, while 1024
  // need a heap buffer of 1025 bytes.
  if (length < static_cast<int>(sizeof(stack_buffer))) {
    out->append(stack_buffer, static_cast<size_t>(length));
    return;
  }
  const size_t size = static_cast<size_t>(length) + 1;
  char* heap_buffer = new char[size];
  va_list second;
  va_copy(second, args);
  const int written = vsnprintf(heap_buffer, size, format, second);
  va_end(second);
  if (written >= 0 && static_cast<size_t>(written) < size) {
    out->append(heap_buffer, static_cast<size_t>(written));
  }
  delete[] heap_buffer;
}

std::string JoinPieces(std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  std::string out;
  out.reserve(total);
  for (std::string_view piece : pieces) out.append(piece.data(), piece.size());
  return out;
}

namespace {

// strerror_r comes in two shapes: the XSI one returns a status and fills
// the buffer, the GNU one returns the text (maybe not in the buffer).
[[maybe_unused]] const char* StrerrorText(int status, const char* buffer) {
  return status == 0 ? buffer : nullptr;
}
// The return type of strerror_r selects the overload at compile time, leaving the other one
// unused.
[[maybe_unused]] const char* StrerrorText(const char* text, const char*) {
  return text;
}

}  // namespace

std::string ErrnoText(int error_number) {
  const int saved_errno = errno;
  char buffer[256];
  // Starts empty so that a call that writes nothing leads to the "Unknown error" text.
  buffer[0] = '\0';
  const char* text =
      StrerrorText(strerror_r(error_number, buffer, sizeof(buffer)), buffer);
  std::string out;
  if (text == nullptr || text[0] == '\0') {
    out = StringFromFormat("Unknown error %d", error_number);
  } else {
    out = text;
  }
  errno = saved_errno;
  return out;
}

}  // namespace base
