/*
 * Checks what log entries, checks and string helpers write, byte for byte where the text is fixed.
 * Most logging tests install an AndroidLogCapture and a StderrCapture first, let a temporary entry
 * end inside its own braces, then compare both outputs. Fatal paths run as death tests, since they
 * end the process, and match the dying process's standard error against a pattern.
 */
#include "base/logging.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/testing/android_log_capture.h"
#include "gtest/gtest.h"
#include "testing/stderr_capture.h"

namespace base {
namespace {

// Severity 2 is ERROR, hence priority 6. The newline belongs to the formatted line, so both
// outputs carry it.
TEST(LogEntryTest, WritesBaseNameLineAndTextToAndroidLogAndStderr) {
  AndroidLogCapture log;
  osvi_testing::StderrCapture err;
  { LogEntry("one/two/three/widget.cc", 42, 2).stream() << "value " << 7; }
  const std::vector<CapturedLogEntry> entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].priority, 6);
  EXPECT_EQ(entries[0].tag, "native");
  EXPECT_EQ(entries[0].text, "widget.cc:42 value 7\n");
  EXPECT_EQ(err.Take(), "native : widget.cc:42 value 7\n");
}

TEST(LogEntryTest, PathWithoutDirectoriesIsItsOwnBaseName) {
  AndroidLogCapture log;
  osvi_testing::StderrCapture err;
  { LogEntry("plain.cc", 3).stream() << "x"; }
  const std::vector<CapturedLogEntry> entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].priority, 4);  // INFO by default
  EXPECT_EQ(entries[0].text, "plain.cc:3 x\n");
  EXPECT_EQ(err.Take(), "native : plain.cc:3 x\n");
}

// Covers both open ends of the mapping: 5 is clamped to fatal, and -2 and -7 share the verbose
// priority.
TEST(LogEntryTest, PriorityBySeverity) {
  const struct {
    int severity;
    int priority;
  } cases[] = {{5, 7}, {3, 7}, {2, 6}, {1, 5}, {0, 4},
               {-1, 3}, {-2, 2}, {-7, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(AndroidLogPriority(c.severity), c.priority) << c.severity;
  }
  // Entries above FATAL log at the fatal priority but only FATAL aborts.
  AndroidLogCapture log;
  osvi_testing::StderrCapture err;
  { LogEntry("f.cc", 1, 5).stream() << "five"; }
  { LogEntry("f.cc", 2, -7).stream() << "verbose"; }
  const std::vector<CapturedLogEntry> entries = log.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].priority, 7);
  EXPECT_EQ(entries[0].text, "f.cc:1 five\n");
  EXPECT_EQ(entries[1].priority, 2);
  EXPECT_EQ(err.Take(), "native : f.cc:1 five\nnative : f.cc:2 verbose\n");
}

// The constructor sets showbase, so the caller's std::hex alone turns 255 into 0xff.
TEST(LogEntryTest, StreamShowsTheBaseOfHexNumbers) {
  AndroidLogCapture log;
  osvi_testing::StderrCapture err;
  { LogEntry("f.cc", 9, 0).stream() << std::hex << 255; }
  EXPECT_EQ(log.Take()[0].text, "f.cc:9 0xff\n");
}

TEST(LogEntryTest, KeepsErrno) {
  AndroidLogCapture log;
  osvi_testing::StderrCapture err;
  // Set after both captures are installed, so their setup cannot change the value under test.
  errno = ERANGE;
  { LogEntry("f.cc", 1, 1).stream() << "w"; }
  EXPECT_EQ(errno, ERANGE);
}

// No AndroidLogCapture is installed here: the "F/native" line has to reach standard error for the
// pattern to find it. The middle group spans newlines because other output may stand between the
// two lines.
TEST(LogEntryDeathTest, FatalWritesTerminatingAndAborts) {
  EXPECT_DEATH({ LOG(FATAL) << "the end"; },
               "native : logging_test.cc:[0-9]+ the end\n"
               "(.|\n)*F/native: terminating\\.\n");
  EXPECT_DEATH({ FatalLogEntry("a/b.cc", 12).stream() << "gone"; },
               "native : b.cc:12 gone\n");
}

// The operator text comes from the macro arguments as spelled, so the variable names appear beside
// their values. CHECK has no operand values to show and writes only its condition.
TEST(CheckDeathTest, FailedEqualityWritesOperandsAndCallerText) {
  const int three = 3;
  const int four = 4;
  EXPECT_DEATH(
      { CHECK_EQ(three, four) << "and more"; },
      "native : logging_test.cc:[0-9]+ Check failed: three == four \\(3 vs\\. "
      "4\\) and more\n");
  EXPECT_DEATH({ CHECK(three > four) << "why"; },
               "native : logging_test.cc:[0-9]+ Check failed: three > four why\n");
}

// The check macros are while loops whose body is the fatal entry, so a passing check never builds
// one and "not written" is never streamed. The counter goes to 1 in CHECK and to 2 in CHECK_EQ.
TEST(CheckTest, PassingChecksWriteNothing) {
  osvi_testing::StderrCapture err;
  AndroidLogCapture log;
  int evaluations = 0;
  CHECK(++evaluations == 1) << "not written";
  CHECK_EQ(++evaluations, 2);
  CHECK_NE(1, 2);
  CHECK_LT(1, 2);
  CHECK_LE(2, 2);
  CHECK_GT(3, 2);
  CHECK_GE(3, 3);
  EXPECT_EQ(evaluations, 2);  // each operand is evaluated once
  EXPECT_TRUE(log.Take().empty());
  EXPECT_EQ(err.Take(), "");
}

// Takes ownership of the heap text that CheckOpFailure or ReleaseText returns, so the tests can
// compare by value without leaking.
std::string Failure(std::string* text) {
  std::unique_ptr<std::string> owned(text);
  return *owned;
}

// CheckOpFailure only formats and never compares, so operands of different types can be passed
// directly. Character types take their own overloads: 126 is the last value shown as a character,
// while 7 and 200 appear as numbers.
TEST(CheckOpFailureTest, OperandKinds) {
  EXPECT_EQ(Failure(CheckOpFailure(3, 4, "e")), "e (3 vs. 4)");
  EXPECT_EQ(Failure(CheckOpFailure(uint16_t{65535}, uint16_t{1}, "u")),
            "u (65535 vs. 1)");
  EXPECT_EQ(Failure(CheckOpFailure(int16_t{-5}, int16_t{5}, "s")),
            "s (-5 vs. 5)");
  EXPECT_EQ(Failure(CheckOpFailure(true, false, "b")), "b (1 vs. 0)");
  EXPECT_EQ(Failure(CheckOpFailure(uint16_t{7}, int32_t{-1}, "m")),
            "m (7 vs. -1)");
  EXPECT_EQ(Failure(CheckOpFailure(1.5f, 2, "f")), "f (1.5 vs. 2)");
  EXPECT_EQ(Failure(CheckOpFailure('a', '\x07', "c")),
            "c ('a' vs. unsigned char value 7)");
  EXPECT_EQ(Failure(CheckOpFailure(static_cast<unsigned char>(200),
                                   static_cast<unsigned char>(126), "uc")),
            "uc (unsigned char value 200 vs. '~')");
}

TEST(CheckOpFailureTest, PointerOperands) {
  int x = 0;
  int* p = &x;
  // Built with the same stream formatting as the code under test, because the printed form of an
  // address depends on the library.
  const std::string expected_pointer = [&] {
    std::ostringstream os;
    os << static_cast<const void*>(p);
    return os.str();
  }();
  EXPECT_EQ(Failure(CheckOpFailure(p, nullptr, "p == nullptr")),
            "p == nullptr (" + expected_pointer + " vs. nullptr)");
  EXPECT_EQ(Failure(CheckOpFailure(p, p, "q")),
            "q (" + expected_pointer + " vs. " + expected_pointer + ")");
  // Streaming a const char* directly would print its characters; the operand writer casts pointers
  // to const void*, so only the address may appear.
  const char* text = "not printed as text";
  EXPECT_EQ(Failure(CheckOpFailure(text, text, "t")).find("not printed"),
            std::string::npos);
}

// The calls must come in this order, since SecondOperand and ReleaseText each append their
// separator to the same stream.
TEST(CheckOpTextTest, BuildsPiecesInOrder) {
  CheckOpText text("x < y");
  *text.FirstOperand() << 10;
  *text.SecondOperand() << "twenty";
  EXPECT_EQ(Failure(text.ReleaseText()), "x < y (10 vs. twenty)");
}

// Supplies the va_list that AppendFormatted needs, which a test body cannot make by itself.
void AppendVia(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatted(out, format, args);
  va_end(args);
}

TEST(StringFormatTest, ShortAndLongResults) {
  EXPECT_EQ(StringFromFormat("%s:%i %s", "a.cc", 7, "t"), "a.cc:7 t");
  std::string out = "head ";
  AppendVia(&out, "%d-%s", 12, "x");
  EXPECT_EQ(out, "head 12-x");
  // Exactly at and past the stack buffer's size.
  for (size_t n : {1023u, 1024u, 1025u, 5000u}) {
    const std::string long_text(n, 'q');
    std::string appended = "<";
    AppendVia(&appended, "%s>", long_text.c_str());
    EXPECT_EQ(appended, "<" + long_text + ">") << n;
  }
  EXPECT_EQ(StringFromFormat("%s", ""), "");
}

TEST(JoinPiecesTest, JoinsThreeAndFourPieces) {
  EXPECT_EQ(JoinPieces({"tamsa", "::", "NAME"}), "tamsa::NAME");
  EXPECT_EQ(JoinPieces({"a", "", "bc", "d"}), "abcd");
  // The explicit length 3 keeps the NUL inside the view; without it the view would end after "x".
  const std::string_view with_nul("x\0y", 3);
  EXPECT_EQ(JoinPieces({with_nul, "z", "!"}), std::string("x\0yz!", 5));
}

TEST(ErrnoTextTest, KnownAndUnknownCodesKeepErrno) {
  errno = EINTR;
  EXPECT_EQ(ErrnoText(ENOENT), std::string(strerror(ENOENT)));
  EXPECT_EQ(errno, EINTR);
  const std::string unknown = ErrnoText(98765);
  // Looks only for the number, because the wording may come from the C library or from ErrnoText's
  // own fallback.
  EXPECT_NE(unknown.find("98765"), std::string::npos) << unknown;
  EXPECT_EQ(errno, EINTR);
}

}  // namespace
}  // namespace base
