/*
 * Keeps a process-wide map from error code to its texts and builds the Status values that print
 * with it. The macro table near the end registers the codes during static initialization through
 * RegisterErrorCode; printing a Status later looks its code up through CodeText. Both reach the
 * map through Registry, which creates it on first use, so units initialized in any order can
 * register or look up. Copies of a Status share one error record and one sub-status.
 */
#include "speech/common/error_code.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "base/logging.h"
#include "vorn/base/internal/call_once.h"

namespace tamsa {
namespace {

// Where the registry reports misuse of its static tables.
constexpr char kRegistryFile[] = "speech/common/error_code.cc";
constexpr int kNonNegativeCodeLine = 59;
constexpr int kDuplicateCodeLine = 64;

constexpr size_t kRegistryBuckets = 193;

using ErrorCodeRegistry = std::unordered_map<int32_t, ErrorInfo>;

// Constant-initialized, as is g_registry, so registrations from other units' static initializers
// find both ready.
std::atomic<uint32_t> g_registry_once{0};
// Created once and never destroyed: lookups may come from static
// destructors of other units.
ErrorCodeRegistry* g_registry = nullptr;

// Would make the plain code text verbose too; nothing sets it.
bool g_verbose_code_text = false;

void CreateRegistry() {
  auto* registry = new ErrorCodeRegistry(kRegistryBuckets);
  registry->max_load_factor(1.0f);
  // Inserted directly because RegisterErrorCode refuses codes that are not negative.
  registry->emplace(0, ErrorInfo{"", "SUCCESS", 0, "operation successful"});
  g_registry = registry;
}

ErrorCodeRegistry& Registry() {
  // CallOnce guards only the creation. The map has no lock of its own, so a registration must not
  // overlap a lookup.
  vorn::base_internal::CallOnce(&g_registry_once, CreateRegistry);
  return *g_registry;
}

std::string CodeText(int32_t code, bool verbose) {
  const ErrorCodeRegistry& registry = Registry();
  const auto found = registry.find(code);
  if (found == registry.end()) return base::StringFromFormat("%d", code);
  const ErrorInfo& info = found->second;
  // An empty space returns before verbose is considered, so code 0 gives SUCCESS without its
  // message in both forms.
  if (info.space.empty()) return info.name;
  if (!info.message.empty() && (verbose || g_verbose_code_text)) {
    // For -73502 this gives tamsa::FILE_READ_ERROR (File Read Error).
    return base::JoinPieces(
        {info.space, "::", info.name, " (", info.message, ")"});
  }
  return base::JoinPieces({info.space, "::", info.name});
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ErrorInfo& info) {
  os << info.space << "::" << info.name << " (" << info.code << ")";
  if (!info.message.empty()) os << ": " << info.message;
  os << "\n";
  os.flush();
  return os;
}

const void* RegisterErrorCode(const void* token, const char* space,
                              const char* name, int32_t code,
                              const char* message) {
  ErrorCodeRegistry& registry = Registry();
  // Null texts become empty ones, since a std::string must not be built from null.
  ErrorInfo info{space != nullptr ? space : "", name != nullptr ? name : "",
                 code, message != nullptr ? message : ""};
  if (std::string* text = base::CheckLTImpl(code, 0, "code < 0")) {
    base::FatalLogEntry(kRegistryFile, kNonNegativeCodeLine, text).stream()
        << "; cannot register non-negative error code " << info;
  }
  // Searched first because emplace would keep the old entry and silently drop the new one.
  const auto found = registry.find(code);
  if (found != registry.end()) {
    base::FatalLogEntry(kRegistryFile, kDuplicateCodeLine).stream()
        << "; cannot register error code " << info
        << " because an error with the same "
        << "code already exists: " << found->second;
  }
  registry.emplace(code, std::move(info));
  return token;
}

std::string ErrorCodeToString(int32_t code) { return CodeText(code, false); }

std::string ErrorCodeToVerboseString(int32_t code) {
  return CodeText(code, true);
}

namespace internal {

ErrorData::ErrorData(std::string msg, bool keep_frames)
    : message(std::move(msg)) {
  if (keep_frames) frames.reset(new int32_t[kStatusFrameCapacity]);
}

}  // namespace internal

Status::Status(int32_t code) : code_(code) {
  if (code < 0) {
    error_data_ = std::make_shared<internal::ErrorData>(std::string(), true);
  }
}

// Creates the error record whatever the code, so even a success made with a message prints it.
Status::Status(int32_t code, const std::string& message, bool keep_frames)
    : code_(code),
      error_data_(std::make_shared<internal::ErrorData>(message, keep_frames)) {}

Status::Status(int32_t code, const std::string& message)
    : Status(code, message, code < 0) {}

Status::Status(int32_t code, const char* message)
    : Status(code, message != nullptr ? std::string(message) : std::string()) {}

Status Status::CodeOnly(int32_t code) {
  Status status;
  // Set after default construction, since Status(code) would create an error record for a negative
  // code.
  status.code_ = code;
  return status;
}

const std::string& Status::message() const {
  // Never destroyed, so the returned reference stays valid even in static destructors. A reference
  // into the error record lasts only as long as some Status shares that record.
  static const std::string* const kEmpty = new std::string();
  return error_data_ != nullptr ? error_data_->message : *kEmpty;
}

void Status::set_sub_status(const Status& sub_status) {
  // Stores a copy made before the assignment, so later changes to the argument do not show, and a
  // status given itself gets its earlier state rather than a cycle. This keeps PrintTo's recursion
  // finite.
  sub_status_ = std::make_shared<const Status>(sub_status);
}

// Status(-73502) has an error record with an empty message and prints the placeholder text after a
// colon, while CodeOnly(-73502) has no record and stops after tamsa::FILE_READ_ERROR. A positive
// code counts as success, so an unregistered 7 is printed as Success status 7.
std::ostream& Status::PrintTo(std::ostream& os, bool verbose) const {
  os << "*** " << (code_ < 0 ? "Error" : "Success") << " status "
     << (verbose ? ErrorCodeToVerboseString(code_) : ErrorCodeToString(code_));
  if (error_data_ != nullptr) {
    os << ": "
       << (error_data_->message.empty() ? "<no msg>" : error_data_->message)
       << " ***\n";
    // The stack text: no frames are ever captured, so it is empty.
  } else {
    os << " ***\n";
  }
  if (sub_status_ != nullptr) {
    os << "With Sub-Res:\n";
    sub_status_->PrintTo(os, verbose);
  }
  return os;
}

std::string Status::ToString(bool verbose) const {
  std::ostringstream os;
  PrintTo(os, verbose);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Status& status) {
  return status.PrintTo(os, false);
}

// The codes of both spaces, registered at load in table order: "tamsa"
// first, then "speech". Each registration keeps a one-byte token.
namespace {

// The name serves for the variables, as the registered text and to find the constant in ns, so
// text and constant cannot drift apart. It has to be unique in the whole table, even across
// spaces, or the variables would be defined twice.
#define TAMSA_REGISTER_ERROR(space_name, ns, name, message)               \
  const char kToken_##name = 0;                                           \
  [[maybe_unused]] const void* const kRegistered_##name =                 \
      RegisterErrorCode(&kToken_##name, space_name, #name, ns::name, message);

// A new code needs a constant in the header and a line here. Its value must be negative and not
// used by another entry, or the process aborts while loading.
TAMSA_REGISTER_ERROR("tamsa", tamsa, INITIALIZATION_ERROR, "Initialization Error")
TAMSA_REGISTER_ERROR("tamsa", tamsa, FILE_READ_ERROR, "File Read Error")
TAMSA_REGISTER_ERROR("tamsa", tamsa, FILE_WRITE_ERROR, "File Write Error")
TAMSA_REGISTER_ERROR("tamsa", tamsa, BAD_PROTO_FILE, "Bad Proto File")
TAMSA_REGISTER_ERROR("tamsa", tamsa, NOT_IMPLEMENTED, "Not implemented")
TAMSA_REGISTER_ERROR("tamsa", tamsa, CREATE_THREAD_FAILED, "Create Thread Failed")
TAMSA_REGISTER_ERROR("tamsa", tamsa, JOIN_THREAD_FAILED, "Join Thread Failed")
TAMSA_REGISTER_ERROR("tamsa", tamsa, THREADPOOL_SCHEDULE_FAILED, "Threadpool Schedule Failed")
TAMSA_REGISTER_ERROR("tamsa", tamsa, THREADPOOL_ALREADY_SHUTDOWN, "Threadpool already shutdown")
TAMSA_REGISTER_ERROR("tamsa", tamsa, INTERRUPTED, "Thread interrupted")
TAMSA_REGISTER_ERROR("tamsa", tamsa, END_OF_STREAM, "End of Stream")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_BROKEN, "Stream Broken")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_INVALID_NUM_OBJECTS, "Invalid Number of Objects")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_INVALID_FRAME_INDEX, "Invalid Frame Index")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_INVALID_FRAME_DIMENSION, "Invalid Frame Dimension")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_VALUES_DONT_MATCH, "Values Don't Match")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_OUT_OF_BOUND_FRAME, "Out of Bound Frame")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_NOT_CONNECTABLE, "Stream Not Connectable")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_NOT_FOUND, "Stream Not Found")
TAMSA_REGISTER_ERROR("tamsa", tamsa, DUPLICATE_STREAM, "Duplicate Stream")
TAMSA_REGISTER_ERROR("tamsa", tamsa, BAD_STREAM_NAME, "Bad Stream Name")
TAMSA_REGISTER_ERROR("tamsa", tamsa, UNEXPECTED_INPUT, "Unexpected Input")
TAMSA_REGISTER_ERROR("tamsa", tamsa, GENERIC_STREAM_FAILURE, "Internal Stream Failure")
TAMSA_REGISTER_ERROR("tamsa", tamsa, STREAM_CANCELED, "Stream Canceled")
TAMSA_REGISTER_ERROR("tamsa", tamsa, PULL_REQUEST, "ResultGenerator Requesting Pull from CombinedResultStream")
TAMSA_REGISTER_ERROR("tamsa", tamsa, UNREGISTERED_CLASS, "Unregistered Class")
TAMSA_REGISTER_ERROR("tamsa", tamsa, INVALID_PARAMETER, "Invalid Parameter")
TAMSA_REGISTER_ERROR("tamsa", tamsa, DUPLICATE_RESOURCE, "Duplicate Resource")
TAMSA_REGISTER_ERROR("tamsa", tamsa, RESOURCE_NOT_DEFINED, "Resource Not Defined")
TAMSA_REGISTER_ERROR("tamsa", tamsa, RESOURCE_TYPE_MISMATCH, "Resource Type Mismatch")
TAMSA_REGISTER_ERROR("tamsa", tamsa, CLASS_TYPE_MISMATCH, "Requested Type Does Not Match Actual Type")
TAMSA_REGISTER_ERROR("tamsa", tamsa, BAD_RECO_RESULT, "Bad data in RecognitionResult")
TAMSA_REGISTER_ERROR("tamsa", tamsa, BAD_HYPOTHESIS0, "Bad data in Hypothesis 0 of RecognitionResult")
TAMSA_REGISTER_ERROR("tamsa", tamsa, BAD_ALTERNATES, "Inconsistent data across alternates in Hypothesis 0")
TAMSA_REGISTER_ERROR("tamsa", tamsa, BAD_ALIGNMENTS, "Inconsistent data across alignments in Hypothesis 0")
TAMSA_REGISTER_ERROR("tamsa", tamsa, LOGGING_DISABLED, "Logging not enabled for request.")
TAMSA_REGISTER_ERROR("speech", speech, FILE_NOT_FOUND, "File Not Found Error")
TAMSA_REGISTER_ERROR("speech", speech, MMAP_READ_ERROR, "MMAP File Read Error")

#undef TAMSA_REGISTER_ERROR

}  // namespace

// The table's 38 entries and SUCCESS make 39 when no other unit registers codes.
size_t RegisteredErrorCountForTest() { return Registry().size(); }

}  // namespace tamsa
