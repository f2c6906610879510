// Error codes and statuses of the base runtime and the engine. An error
// code is a negative 32-bit integer registered once per process under an
// error space, a name and a message; 0 is success. A Status carries a code,
// a message record shared by its copies and an optional sub-status, and
// prints itself with the registered names.
#ifndef SPEECH_COMMON_ERROR_CODE_H_
#define SPEECH_COMMON_ERROR_CODE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace tamsa {

struct ErrorInfo {
  std::string space;
  std::string name;
  int32_t code;
  std::string message;
};

// "<space>::<name> (<code>)", then ": <message>" when there is one, then a
// newline; flushes the stream.
std::ostream& operator<<(std::ostream& os, const ErrorInfo& info);

// Registers `code` (which must be negative and not yet registered; either
// misuse aborts the process) and returns `token`, the address of a one-byte
// static object kept per code.
const void* RegisterErrorCode(const void* token, const char* space,
                              const char* name, int32_t code,
                              const char* message);

// "<space>::<name>" for a registered code (the name alone for an empty
// space, so 0 gives "SUCCESS"), the decimal code otherwise. The verbose form
// adds " (<message>)" when the message is not empty.
std::string ErrorCodeToString(int32_t code);
std::string ErrorCodeToVerboseString(int32_t code);

// The number of registered codes, SUCCESS included.
size_t RegisteredErrorCountForTest();

namespace internal {

// Entries of a status's frame array when frames are kept.
constexpr int kStatusFrameCapacity = 5;

// Shared by every copy of a Status. Frames are never captured: the count
// stays 0 and the array, when asked for, stays unfilled.
struct ErrorData {
  explicit ErrorData(std::string msg, bool keep_frames);

  std::string message;
  int32_t frame_count = 0;
  std::unique_ptr<int32_t[]> frames;
};

}  // namespace internal

class Status {
 public:
  // Success without error data.
  Status() : code_(0) {}
  // Error data only for a negative code (empty message).
  explicit Status(int32_t code);
  Status(int32_t code, const std::string& message, bool keep_frames);
  // Frames are kept for errors.
  Status(int32_t code, const std::string& message);
  // A null message counts as empty.
  Status(int32_t code, const char* message);
  // Just the code, without error data even for an error; such a status
  // prints no message part at all.
  static Status CodeOnly(int32_t code);

  int32_t code() const { return code_; }
  bool ok() const { return code_ >= 0; }
  bool has_error_data() const { return error_data_ != nullptr; }
  // The message of the error data, empty without error data.
  const std::string& message() const;
  const internal::ErrorData* error_data() const { return error_data_.get(); }

  const Status* sub_status() const { return sub_status_.get(); }
  void set_sub_status(const Status& sub_status);

  // "*** Error status <code text>: <message> ***\n" and the like, followed
  // by "With Sub-Res:\n" and the sub-status, recursively.
  std::ostream& PrintTo(std::ostream& os, bool verbose) const;
  std::string ToString(bool verbose = false) const;

 private:
  int32_t code_;
  // Declared before the sub-status so that destruction releases the
  // sub-status first.
  std::shared_ptr<internal::ErrorData> error_data_;
  std::shared_ptr<const Status> sub_status_;
};

// PrintTo without the verbose code text.
std::ostream& operator<<(std::ostream& os, const Status& status);

// The codes of the error space "tamsa", registered at load. Only the thread
// and pool codes are ever returned; the others are only registered.
constexpr int32_t INITIALIZATION_ERROR = -73501;
constexpr int32_t FILE_READ_ERROR = -73502;
constexpr int32_t FILE_WRITE_ERROR = -73503;
constexpr int32_t BAD_PROTO_FILE = -73504;
constexpr int32_t NOT_IMPLEMENTED = -73505;
constexpr int32_t CREATE_THREAD_FAILED = -73520;
constexpr int32_t JOIN_THREAD_FAILED = -73521;
constexpr int32_t THREADPOOL_SCHEDULE_FAILED = -73522;
constexpr int32_t THREADPOOL_ALREADY_SHUTDOWN = -73523;
constexpr int32_t INTERRUPTED = -73524;
constexpr int32_t END_OF_STREAM = -73530;
constexpr int32_t STREAM_BROKEN = -73531;
constexpr int32_t STREAM_INVALID_NUM_OBJECTS = -73532;
constexpr int32_t STREAM_INVALID_FRAME_INDEX = -73533;
constexpr int32_t STREAM_INVALID_FRAME_DIMENSION = -73534;
constexpr int32_t STREAM_VALUES_DONT_MATCH = -73535;
constexpr int32_t STREAM_OUT_OF_BOUND_FRAME = -73536;
constexpr int32_t STREAM_NOT_CONNECTABLE = -73537;
constexpr int32_t STREAM_NOT_FOUND = -73538;
constexpr int32_t DUPLICATE_STREAM = -73539;
constexpr int32_t BAD_STREAM_NAME = -73540;
constexpr int32_t UNEXPECTED_INPUT = -73541;
constexpr int32_t GENERIC_STREAM_FAILURE = -73542;
constexpr int32_t STREAM_CANCELED = -73543;
constexpr int32_t PULL_REQUEST = -73544;
constexpr int32_t UNREGISTERED_CLASS = -73550;
constexpr int32_t INVALID_PARAMETER = -73551;
constexpr int32_t DUPLICATE_RESOURCE = -73552;
constexpr int32_t RESOURCE_NOT_DEFINED = -73553;
constexpr int32_t RESOURCE_TYPE_MISMATCH = -73554;
constexpr int32_t CLASS_TYPE_MISMATCH = -73555;
constexpr int32_t BAD_RECO_RESULT = -73560;
constexpr int32_t BAD_HYPOTHESIS0 = -73561;
constexpr int32_t BAD_ALTERNATES = -73562;
constexpr int32_t BAD_ALIGNMENTS = -73563;
constexpr int32_t LOGGING_DISABLED = -73570;

}  // namespace tamsa

namespace speech {

// The codes of the error space "speech", registered at load.
constexpr int32_t FILE_NOT_FOUND = -76001;
constexpr int32_t MMAP_READ_ERROR = -76002;

}  // namespace speech

#endif  // SPEECH_COMMON_ERROR_CODE_H_
