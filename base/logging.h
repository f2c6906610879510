// Log entries of the engine and the base runtime's higher layers: an entry
// is built on the stack, streamed into and written when it ends, to the
// Android log under the tag "native" and to standard error. Fatal entries
// and failed checks abort the process after writing.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

// Severity of a log entry; negative values are verbose levels.
enum LogLevel : int32_t { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

// The tag of every entry in the Android log.
extern const char kLogTag[];

// The Android log priority of a severity: fatal 7, error 6, warn 5, info 4,
// debug 3 for -1, verbose 2 for -2 and below; above FATAL counts as FATAL.
int AndroidLogPriority(int severity);

class LogEntry {
 public:
  LogEntry(const char* file, int line, int severity);
  LogEntry(const char* file, int line);
  // Writes the entry; a FATAL entry then aborts.
  ~LogEntry();
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;

  std::ostream& stream() { return stream_; }
  int severity() const { return severity_; }

  // Writes "<base name>:<line> <text>\n" to the Android log at the
  // severity's priority and "native : <that line>" to standard error; a
  // FATAL entry also logs "terminating.\n" at the fatal priority.
  void Flush();

 private:
  std::string path_;
  const char* base_name_;
  int line_;
  std::ostringstream stream_;
  int severity_;
  int saved_errno_;
};

// A FATAL entry; its end writes and aborts, never returning.
class FatalLogEntry : public LogEntry {
 public:
  FatalLogEntry(const char* file, int line);
  // The text begins "Check failed: ", `failure_text` and a blank.
  FatalLogEntry(const char* file, int line, const char* failure_text);
  // Takes the heap text made by CheckOpFailure.
  FatalLogEntry(const char* file, int line, std::string* failure_text);
  ~FatalLogEntry();
};

// Builds "<expression> (<a> vs. <b>)" in a heap stream.
class CheckOpText {
 public:
  // Writes the expression and " (".
  explicit CheckOpText(const char* expression);
  ~CheckOpText();
  CheckOpText(const CheckOpText&) = delete;
  CheckOpText& operator=(const CheckOpText&) = delete;

  std::ostream* FirstOperand() { return stream_; }
  // Writes " vs. " and returns the stream for the second operand.
  std::ostream* SecondOperand();
  // Writes ")" and returns the whole text as a new heap string.
  std::string* ReleaseText();

 private:
  std::ostringstream* stream_;
};

namespace logging_internal {

// Operands are written with the stream's own formatting, except those below.
template <typename T>
void WriteCheckOperand(std::ostream& os, const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    os << static_cast<const void*>(v);
  } else {
    os << v;
  }
}
void WriteCheckOperand(std::ostream& os, char v);
void WriteCheckOperand(std::ostream& os, signed char v);
void WriteCheckOperand(std::ostream& os, unsigned char v);
void WriteCheckOperand(std::ostream& os, std::nullptr_t);
void WriteCheckOperand(std::ostream& os, bool v);

}  // namespace logging_internal

// The heap text of a failed two-operand check; called only after the check
// failed. The caller hands it to FatalLogEntry.
template <typename A, typename B>
std::string* CheckOpFailure(const A& a, const B& b, const char* expression) {
  CheckOpText text(expression);
  logging_internal::WriteCheckOperand(*text.FirstOperand(), a);
  logging_internal::WriteCheckOperand(*text.SecondOperand(), b);
  return text.ReleaseText();
}

#define BASE_DEFINE_CHECK_OP_IMPL(name, op)                                \
  template <typename A, typename B>                                        \
  inline std::string* Check##name##Impl(const A& a, const B& b,            \
                                        const char* expression) {          \
    if (__builtin_expect(static_cast<bool>(a op b), 1)) return nullptr;    \
    return CheckOpFailure(a, b, expression);                               \
  }
BASE_DEFINE_CHECK_OP_IMPL(EQ, ==)
BASE_DEFINE_CHECK_OP_IMPL(NE, !=)
BASE_DEFINE_CHECK_OP_IMPL(LE, <=)
BASE_DEFINE_CHECK_OP_IMPL(LT, <)
BASE_DEFINE_CHECK_OP_IMPL(GE, >=)
BASE_DEFINE_CHECK_OP_IMPL(GT, >)
#undef BASE_DEFINE_CHECK_OP_IMPL

// printf-style formatting into strings.
std::string StringFromFormat(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Appends the formatted text; a formatting failure leaves `out` unchanged.
void AppendFormatted(std::string* out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Concatenates the pieces with one allocation.
std::string JoinPieces(std::initializer_list<std::string_view> pieces);

// The strerror_r text of an errno value, or "Unknown error <n>" when there
// is none; errno is left as it was.
std::string ErrnoText(int error_number);

}  // namespace base

#define LOG(severity) ::base::LogEntry(__FILE__, __LINE__, ::base::severity).stream()
#define VLOG(level) ::base::LogEntry(__FILE__, __LINE__, -(level)).stream()

#define CHECK(condition)                          \
  while (__builtin_expect(!(condition), 0))       \
  ::base::FatalLogEntry(__FILE__, __LINE__, #condition).stream()

#define BASE_CHECK_OP(name, op, a, b)                                       \
  while (std::string* base_check_text_ =                                    \
             ::base::Check##name##Impl((a), (b), #a " " #op " " #b))        \
  ::base::FatalLogEntry(__FILE__, __LINE__, base_check_text_).stream()

#define CHECK_EQ(a, b) BASE_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) BASE_CHECK_OP(NE, !=, a, b)
#define CHECK_LE(a, b) BASE_CHECK_OP(LE, <=, a, b)
#define CHECK_LT(a, b) BASE_CHECK_OP(LT, <, a, b)
#define CHECK_GE(a, b) BASE_CHECK_OP(GE, >=, a, b)
#define CHECK_GT(a, b) BASE_CHECK_OP(GT, >, a, b)

#endif  // BASE_LOGGING_H_
