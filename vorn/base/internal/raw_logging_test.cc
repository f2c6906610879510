/*
 * Checks the logger by capturing standard error and comparing what arrives: the prefix, cut
 * messages, lines from racing threads and fatal exits. The length tests compute their sizes from
 * kLogBufSize and the prefix, so they follow a change of buffer size, but they repeat the marker
 * text and the 26 bytes reserved for it.
 */
#include "vorn/base/internal/raw_logging.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/stderr_capture.h"
#include "vorn/base/internal/race_test_size.h"

namespace vorn {
namespace raw_logging_internal {
namespace {

TEST(RawLoggingTest, WritesPrefixWithBaseNameAndLine) {
  osvi_testing::StderrCapture capture;
  LogRaw(kRawInfo, "a/b/c/mutex.cc", 77, "value %d of %s", 5, "x");
  EXPECT_EQ(capture.Take(), "[mutex.cc : 77] RAW: value 5 of x\n");
}

TEST(RawLoggingTest, FileWithoutDirectoriesKeepsItsName) {
  osvi_testing::StderrCapture capture;
  LogRaw(kRawWarning, "plain.cc", 1, "%s", "text");
  EXPECT_EQ(capture.Take(), "[plain.cc : 1] RAW: text\n");
}

TEST(RawLoggingTest, LongMessageIsCutAndMarked) {
  const std::string prefix = "[f.cc : 9] RAW: ";
  const std::string marker = " ... (message truncated)\n";
  std::string message(5000, 'm');
  osvi_testing::StderrCapture capture;
  LogRaw(kRawInfo, "dir/f.cc", 9, "%s", message.c_str());
  const std::string out = capture.Take();
  // The prefix takes 16 of the 3000 bytes, which leaves 2984. Of these, 26 are kept back for the
  // 25-character marker, so 2958 letters remain and the whole line is 2999 bytes long.
  const size_t room = kLogBufSize - prefix.size();
  const std::string expected =
      prefix + std::string(room - 26, 'm') + marker;
  EXPECT_EQ(out, expected);
  EXPECT_LE(out.size(), static_cast<size_t>(kLogBufSize));
}

TEST(RawLoggingTest, MessageThatJustFitsKeepsItsNewline) {
  const std::string prefix = "[f.cc : 9] RAW: ";
  // The room left after the prefix holds the text, the newline and nothing
  // else.
  std::string message(kLogBufSize - prefix.size() - 1, 'k');
  osvi_testing::StderrCapture capture;
  LogRaw(kRawInfo, "f.cc", 9, "%s", message.c_str());
  EXPECT_EQ(capture.Take(), prefix + message + "\n");
  // One letter more, 2984 in all, no longer fits beside the terminating NUL that vsnprintf writes,
  // so the message is cut. In the case above the newline took the place of that NUL.
  std::string longer(kLogBufSize - prefix.size(), 'k');
  LogRaw(kRawInfo, "f.cc", 9, "%s", longer.c_str());
  const std::string cut = capture.Take();
  EXPECT_EQ(cut.substr(cut.size() - 25), " ... (message truncated)\n");
}

TEST(RawLoggingTest, ConcurrentLinesArriveWhole) {
  // Each line is one write, so lines from different threads never mix.
  constexpr int kThreads = 4;
  const int kLines = RaceTestOps(25000);
  const std::string body(100, 'w');
  osvi_testing::StderrCapture capture;
  StartingGate gate(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gate.ArriveAndWait();
      // The thread number travels as the line number, so the parser below can tell whose line it
      // reads.
      for (int i = 0; i < kLines; ++i) LogRaw(kRawInfo, "d/t.cc", t, "%d %s", i, body.c_str());
    });
  }
  for (auto& t : threads) t.join();
  const std::string out = capture.Take();
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    int thread = -1;
    int index = -1;
    char rest[256] = {};
    // The body has no white space, so %255s reads all 100 characters of it.
    ASSERT_EQ(std::sscanf(line.c_str(), "[t.cc : %d] RAW: %d %255s", &thread, &index, rest), 3)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(index, next[thread]++) << line;  // each thread's lines in order
    EXPECT_EQ(rest, body);
    start = end + 1;
    ++lines;
  }
  // The order check above cannot notice lines missing at the end of a thread's run; the total
  // does.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(RawLoggingDeathTest, FatalWritesTheLineAndAborts) {
  EXPECT_DEATH(LogRaw(kRawFatal, "x/y.cc", 3, "gone %d", 1),
               "\\[y.cc : 3\\] RAW: gone 1");
}

// The macro turns the condition into text, so `arena != 0` must appear as written. The line number
// is left open so that the test can move.
TEST(RawLoggingDeathTest, FailedCheckNamesConditionAndMessage) {
  int arena = 0;
  EXPECT_DEATH(VORN_RAW_CHECK(arena != 0, "must pass a valid arena"),
               "\\[raw_logging_test.cc : [0-9]+\\] RAW: Check arena != 0 "
               "failed: must pass a valid arena\n");
}

}  // namespace
}  // namespace raw_logging_internal
}  // namespace vorn
