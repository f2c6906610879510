/*
 * Checks how numeric codes turn into text and how Status carries a code, a message, optional error
 * data and a nested status. The text lookups read one process-wide registry that is filled at
 * load, so tests that register codes change what later tests in the same process see.
 * RegisterTestCodes is the single lasting addition: it raises the count from 39 to 41. The
 * aborting registrations run as death tests, so their effects stay out of this process. Status
 * tests build on the same lookups, since a printed status begins with the name its code has in the
 * registry.
 */
#include "speech/common/error_code.h"

#include <memory>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"
#include "vorn/base/internal/race_test_size.h"

namespace tamsa {
namespace {

// The plain form is space::NAME and the verbose form adds the message in brackets. A code the
// registry does not hold falls back to its decimal digits in both forms, whether it is positive
// like 5 or negative like -12345.
TEST(ErrorCodeTextTest, PlainVerboseUnregisteredAndSuccess) {
  EXPECT_EQ(ErrorCodeToString(-73522), "tamsa::THREADPOOL_SCHEDULE_FAILED");
  EXPECT_EQ(ErrorCodeToVerboseString(-73522),
            "tamsa::THREADPOOL_SCHEDULE_FAILED (Threadpool Schedule Failed)");
  EXPECT_EQ(ErrorCodeToString(5), "5");
  EXPECT_EQ(ErrorCodeToVerboseString(-12345), "-12345");
  // SUCCESS has neither a space nor a message, so the plain and the verbose form come out the
  // same.
  EXPECT_EQ(ErrorCodeToString(0), "SUCCESS");
  EXPECT_EQ(ErrorCodeToVerboseString(0), "SUCCESS");
}

// Rows name the codes by constant and give the full verbose text, so a changed space, name or
// message shows up here. Nothing in the test registers them: they must be present from load.
TEST(ErrorCodeTextTest, EveryCodeIsRegisteredAtLoad) {
  const struct {
    int32_t code;
    const char* verbose;
  } table[] = {
      {INITIALIZATION_ERROR, "tamsa::INITIALIZATION_ERROR (Initialization Error)"},
      {FILE_READ_ERROR, "tamsa::FILE_READ_ERROR (File Read Error)"},
      {FILE_WRITE_ERROR, "tamsa::FILE_WRITE_ERROR (File Write Error)"},
      {BAD_PROTO_FILE, "tamsa::BAD_PROTO_FILE (Bad Proto File)"},
      {NOT_IMPLEMENTED, "tamsa::NOT_IMPLEMENTED (Not implemented)"},
      {CREATE_THREAD_FAILED, "tamsa::CREATE_THREAD_FAILED (Create Thread Failed)"},
      {JOIN_THREAD_FAILED, "tamsa::JOIN_THREAD_FAILED (Join Thread Failed)"},
      {THREADPOOL_SCHEDULE_FAILED, "tamsa::THREADPOOL_SCHEDULE_FAILED (Threadpool Schedule Failed)"},
      {THREADPOOL_ALREADY_SHUTDOWN, "tamsa::THREADPOOL_ALREADY_SHUTDOWN (Threadpool already shutdown)"},
      {INTERRUPTED, "tamsa::INTERRUPTED (Thread interrupted)"},
      {END_OF_STREAM, "tamsa::END_OF_STREAM (End of Stream)"},
      {STREAM_BROKEN, "tamsa::STREAM_BROKEN (Stream Broken)"},
      {STREAM_INVALID_NUM_OBJECTS, "tamsa::STREAM_INVALID_NUM_OBJECTS (Invalid Number of Objects)"},
      {STREAM_INVALID_FRAME_INDEX, "tamsa::STREAM_INVALID_FRAME_INDEX (Invalid Frame Index)"},
      {STREAM_INVALID_FRAME_DIMENSION, "tamsa::STREAM_INVALID_FRAME_DIMENSION (Invalid Frame Dimension)"},
      {STREAM_VALUES_DONT_MATCH, "tamsa::STREAM_VALUES_DONT_MATCH (Values Don't Match)"},
      {STREAM_OUT_OF_BOUND_FRAME, "tamsa::STREAM_OUT_OF_BOUND_FRAME (Out of Bound Frame)"},
      {STREAM_NOT_CONNECTABLE, "tamsa::STREAM_NOT_CONNECTABLE (Stream Not Connectable)"},
      {STREAM_NOT_FOUND, "tamsa::STREAM_NOT_FOUND (Stream Not Found)"},
      {DUPLICATE_STREAM, "tamsa::DUPLICATE_STREAM (Duplicate Stream)"},
      {BAD_STREAM_NAME, "tamsa::BAD_STREAM_NAME (Bad Stream Name)"},
      {UNEXPECTED_INPUT, "tamsa::UNEXPECTED_INPUT (Unexpected Input)"},
      {GENERIC_STREAM_FAILURE, "tamsa::GENERIC_STREAM_FAILURE (Internal Stream Failure)"},
      {STREAM_CANCELED, "tamsa::STREAM_CANCELED (Stream Canceled)"},
      {PULL_REQUEST, "tamsa::PULL_REQUEST (ResultGenerator Requesting Pull from CombinedResultStream)"},
      {UNREGISTERED_CLASS, "tamsa::UNREGISTERED_CLASS (Unregistered Class)"},
      {INVALID_PARAMETER, "tamsa::INVALID_PARAMETER (Invalid Parameter)"},
      {DUPLICATE_RESOURCE, "tamsa::DUPLICATE_RESOURCE (Duplicate Resource)"},
      {RESOURCE_NOT_DEFINED, "tamsa::RESOURCE_NOT_DEFINED (Resource Not Defined)"},
      {RESOURCE_TYPE_MISMATCH, "tamsa::RESOURCE_TYPE_MISMATCH (Resource Type Mismatch)"},
      {CLASS_TYPE_MISMATCH, "tamsa::CLASS_TYPE_MISMATCH (Requested Type Does Not Match Actual Type)"},
      {BAD_RECO_RESULT, "tamsa::BAD_RECO_RESULT (Bad data in RecognitionResult)"},
      {BAD_HYPOTHESIS0, "tamsa::BAD_HYPOTHESIS0 (Bad data in Hypothesis 0 of RecognitionResult)"},
      {BAD_ALTERNATES, "tamsa::BAD_ALTERNATES (Inconsistent data across alternates in Hypothesis 0)"},
      {BAD_ALIGNMENTS, "tamsa::BAD_ALIGNMENTS (Inconsistent data across alignments in Hypothesis 0)"},
      {LOGGING_DISABLED, "tamsa::LOGGING_DISABLED (Logging not enabled for request.)"},
      {speech::FILE_NOT_FOUND, "speech::FILE_NOT_FOUND (File Not Found Error)"},
      {speech::MMAP_READ_ERROR, "speech::MMAP_READ_ERROR (MMAP File Read Error)"},
  };
  // There are 36 codes of tamsa and 2 of speech. With SUCCESS they make the 39 entries that the
  // registry count test starts from, so a new code means changing this number, the table and those
  // counts together.
  EXPECT_EQ(sizeof(table) / sizeof(table[0]), 38u);
  for (const auto& row : table) {
    EXPECT_EQ(ErrorCodeToVerboseString(row.code), row.verbose);
  }
  // The table compares names through the constants and would still pass if a constant got another
  // number. These two lines hold one code of each space to its numeric value.
  EXPECT_EQ(speech::FILE_NOT_FOUND, -76001);
  EXPECT_EQ(THREADPOOL_ALREADY_SHUTDOWN, -73523);
}

// Registers a code of this test once per process.
const void* RegisterTestCodes() {
  // Only the addresses of the tokens matter. Being static, the two objects have different
  // addresses that stay valid until the process ends.
  static const char token = 0;
  static const char other_token = 0;
  // The static initialiser runs on the first call only. Without it a second call would register
  // -99001 again and abort, as DuplicateCodeAborts shows for a code already taken.
  static const void* result = [] {
    // The result for BARE_NAME is dropped, so what callers get is the token of TEST_CODE.
    RegisterErrorCode(&other_token, "", "BARE_NAME", -99002, "Bare");
    return RegisterErrorCode(&token, "test", "TEST_CODE", -99001, "");
  }();
  return result;
}

TEST(ErrorCodeRegistryTest, RegistersNewCodesAndReturnsTheToken) {
  // The count is 39 on the first run in a process. It is already 41 when the test is repeated in
  // the same process, because the two codes are registered once and stay.
  const size_t before = RegisteredErrorCountForTest();
  const void* token = RegisterTestCodes();
  ASSERT_NE(token, nullptr);
  // The second call returns the stored pointer without touching the registry, which is why the
  // count below is exactly 39 + 2.
  EXPECT_EQ(RegisterTestCodes(), token);
  // Only SUCCESS and the codes of both spaces were there before this test.
  EXPECT_TRUE(before == 39u || before == 41u) << before;
  EXPECT_EQ(RegisteredErrorCountForTest(), 41u);
  EXPECT_EQ(ErrorCodeToString(-99001), "test::TEST_CODE");
  // An empty message adds nothing even to the verbose form.
  EXPECT_EQ(ErrorCodeToVerboseString(-99001), "test::TEST_CODE");
  // A code without a space is named alone.
  EXPECT_EQ(ErrorCodeToVerboseString(-99002), "BARE_NAME");
}

// EXPECT_DEATH runs the call in a child process and matches its stderr against a regular
// expression, hence the escaped dots and brackets. The pattern includes the line of the check in
// error_code.cc, so moving that line means updating the number here and in the tests beside it.
TEST(ErrorCodeRegistryDeathTest, NonNegativeCodeAborts) {
  static const char token = 0;
  EXPECT_DEATH(RegisterErrorCode(&token, "test", "POSITIVE", 5, "Positive"),
               "native : error_code\\.cc:59 Check failed: code < 0 \\(5 vs\\. "
               "0\\) ; cannot register non-negative error code test::POSITIVE "
               "\\(5\\): Positive\n");
  // The bound is strict: 0 is refused like a positive code. With an empty message the text ends
  // after the number, without the colon.
  EXPECT_DEATH(RegisterErrorCode(&token, "test", "ZERO", 0, ""),
               "error_code\\.cc:59 Check failed: code < 0 \\(0 vs\\. 0\\) ; "
               "cannot register non-negative error code test::ZERO \\(0\\)\n");
}

// The code -73501 already belongs to INITIALIZATION_ERROR. The abort text prints the refused entry
// first and the existing one second, each closed by its own newline.
TEST(ErrorCodeRegistryDeathTest, DuplicateCodeAborts) {
  static const char token = 0;
  EXPECT_DEATH(
      RegisterErrorCode(&token, "test", "AGAIN", -73501, "Again"),
      "native : error_code\\.cc:64 ; cannot register error code test::AGAIN "
      "\\(-73501\\): Again\n because an error with the same code already "
      "exists: tamsa::INITIALIZATION_ERROR \\(-73501\\): Initialization "
      "Error\n");
}

TEST(ErrorInfoTest, PrintsWithAndWithoutMessage) {
  std::ostringstream os;
  // The fields are given in the order space, name, code, message. Each value ends its own line, so
  // two printed in a row need no separator.
  os << ErrorInfo{"sp", "NAME", -7, "Text"} << ErrorInfo{"sp", "BARE", -8, ""};
  EXPECT_EQ(os.str(), "sp::NAME (-7): Text\nsp::BARE (-8)\n");
}

// The sign of the code picks the wording: negative codes print as Error, zero and positive ones as
// Success.
TEST(StatusTest, PrintsCodeTextAndMessage) {
  // A success without a message has no error data, so the colon and the message part are left out
  // altogether. An error with an empty message has data and prints <no msg> instead.
  EXPECT_EQ(Status(0).ToString(), "*** Success status SUCCESS ***\n");
  EXPECT_EQ(Status().ToString(), "*** Success status SUCCESS ***\n");
  EXPECT_EQ(Status(CREATE_THREAD_FAILED, "no threads left").ToString(),
            "*** Error status tamsa::CREATE_THREAD_FAILED: no threads left ***\n");
  EXPECT_EQ(Status(JOIN_THREAD_FAILED, "").ToString(),
            "*** Error status tamsa::JOIN_THREAD_FAILED: <no msg> ***\n");
  EXPECT_EQ(Status(INTERRUPTED).ToString(),
            "*** Error status tamsa::INTERRUPTED: <no msg> ***\n");
  // A null text counts as an empty message. The code -5 is in no registry entry and so prints as
  // its digits.
  EXPECT_EQ(Status(-5, static_cast<const char*>(nullptr)).ToString(),
            "*** Error status -5: <no msg> ***\n");
  EXPECT_EQ(Status(3, "fine").ToString(), "*** Success status 3: fine ***\n");
  // The argument true selects the verbose name; the stream operator below uses the plain one.
  EXPECT_EQ(Status(INTERRUPTED, "stop").ToString(true),
            "*** Error status tamsa::INTERRUPTED (Thread interrupted): stop ***\n");
  std::ostringstream os;
  os << Status(THREADPOOL_SCHEDULE_FAILED);
  EXPECT_EQ(os.str(),
            "*** Error status tamsa::THREADPOOL_SCHEDULE_FAILED: <no msg> ***\n");
}

// Covers when a status owns error data. A negative code makes it even without a message, while 0
// and positive codes need a message for it.
TEST(StatusTest, ErrorDataAndFrames) {
  EXPECT_FALSE(Status(0).has_error_data());
  EXPECT_FALSE(Status(7).has_error_data());
  const Status error(INTERRUPTED);
  ASSERT_TRUE(error.has_error_data());
  // The frames pointer is set although the count is 0, so a reader has to go by frame_count and
  // not by the pointer.
  EXPECT_NE(error.error_data()->frames, nullptr);
  EXPECT_EQ(error.error_data()->frame_count, 0);
  EXPECT_EQ(error.message(), "");
  EXPECT_FALSE(error.ok());
  // A message always makes error data; frames only for errors by default.
  EXPECT_EQ(Status(0, "m").error_data()->frames, nullptr);
  EXPECT_NE(Status(-1, "m").error_data()->frames, nullptr);
  // The third argument overrides the default in both directions: false leaves an error without
  // frames, and true gives them to a success.
  EXPECT_EQ(Status(-1, "m", false).error_data()->frames, nullptr);
  EXPECT_NE(Status(1, "m", true).error_data()->frames, nullptr);
  EXPECT_EQ(Status(-1, "text").message(), "text");
  EXPECT_TRUE(Status(0, "m").ok());
  // CodeOnly is the one way shown here to get a failing status without error data. Its text
  // therefore has no message part, not even <no msg>.
  const Status code_only = Status::CodeOnly(THREADPOOL_ALREADY_SHUTDOWN);
  EXPECT_EQ(code_only.code(), THREADPOOL_ALREADY_SHUTDOWN);
  EXPECT_FALSE(code_only.has_error_data());
  EXPECT_EQ(code_only.ToString(),
            "*** Error status tamsa::THREADPOOL_ALREADY_SHUTDOWN ***\n");
}

// Comparing the pointers, not the texts, proves that a copy refers to the same records as its
// source.
TEST(StatusTest, CopiesShareErrorDataAndSubStatus) {
  Status outer(JOIN_THREAD_FAILED, "outer");
  outer.set_sub_status(Status(INTERRUPTED, "inner"));
  const Status copy = outer;
  EXPECT_EQ(copy.error_data(), outer.error_data());
  EXPECT_EQ(copy.sub_status(), outer.sub_status());
  ASSERT_NE(copy.sub_status(), nullptr);
  EXPECT_EQ(copy.sub_status()->message(), "inner");
}

// The chain is built from the inside out, each status receiving its sub-status before it is handed
// to the next. The innermost one has no error data and still prints as a full line.
TEST(StatusTest, SubStatusesPrintRecursively) {
  Status innermost(0);
  Status middle(INTERRUPTED, "");
  middle.set_sub_status(innermost);
  Status outer(CREATE_THREAD_FAILED, "top");
  outer.set_sub_status(middle);
  EXPECT_EQ(outer.ToString(),
            "*** Error status tamsa::CREATE_THREAD_FAILED: top ***\n"
            "With Sub-Res:\n"
            "*** Error status tamsa::INTERRUPTED: <no msg> ***\n"
            "With Sub-Res:\n"
            "*** Success status SUCCESS ***\n");
  // The verbose choice is passed down the chain: the middle status shows its message text too.
  EXPECT_EQ(outer.ToString(true),
            "*** Error status tamsa::CREATE_THREAD_FAILED (Create Thread "
            "Failed): top ***\n"
            "With Sub-Res:\n"
            "*** Error status tamsa::INTERRUPTED (Thread interrupted): <no "
            "msg> ***\n"
            "With Sub-Res:\n"
            "*** Success status SUCCESS ***\n");
}

TEST(StatusTest, ThreadsLookUpCodesAndShareStatusCopies) {
  // After load the registry is only read; copies of one status share its
  // records across threads.
  const Status shared(CREATE_THREAD_FAILED, "no stack");
  std::atomic<int> wrong{0};
  const int per_thread = vorn::RaceTestOps(25000);
  // The gate is made for 4 arrivals, the number of threads started below; change both numbers
  // together.
  vorn::StartingGate gate(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference, so the locals it uses must outlive the threads. The joins
    // below see to that.
    threads.emplace_back([&] {
      gate.ArriveAndWait();
      for (int i = 0; i < per_thread; ++i) {
        if (ErrorCodeToString(THREADPOOL_SCHEDULE_FAILED) != "tamsa::THREADPOOL_SCHEDULE_FAILED") {
          wrong.fetch_add(1);
        }
        // Each pass makes and drops a copy, so taking and releasing the shared records overlaps
        // between the threads.
        const Status copy = shared;
        if (copy.message() != "no stack") wrong.fetch_add(1);
        std::ostringstream printed;
        printed << copy;
        if (printed.str() != "*** Error status tamsa::CREATE_THREAD_FAILED: no stack ***\n") {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Mismatches are only counted inside the threads and judged once here, after the joins have made
  // the total final.
  EXPECT_EQ(wrong.load(), 0);
  // The original must still hold its text after all the copies are gone; one release too many
  // would have taken it away.
  EXPECT_EQ(shared.message(), "no stack");
}

TEST(StatusTest, CheckTextOfAnIntAgainstAStatus) {
  // CheckOpFailure hands over a heap string, which the unique_ptr frees.
  std::unique_ptr<std::string> text(
      base::CheckOpFailure(-1, Status(INTERRUPTED, "stop"), "e"));
  // A printed status ends in a newline, which is why the closing bracket lands on a line of its
  // own.
  EXPECT_EQ(*text, "e (-1 vs. *** Error status tamsa::INTERRUPTED: stop ***\n)");
}

}  // namespace
}  // namespace tamsa
