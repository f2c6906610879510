/*
 * Tests the clock, processor, duration and sleep helpers, partly against the real system and
 * partly against controlled input. File parsing runs on short-lived files and on missing paths.
 * Sleep logic runs on a fake nanosleep, which has no context argument and so records its requests
 * through file-level variables. A test must therefore point `sleeps` at its own vector and set the
 * interruption count before the first call.
 */
#include "vorn/base/internal/sysinfo.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vorn {
namespace base_internal {
namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemp overwrites the X's in place, so the name has to be a writable array and is copied to
    // `path_` only afterwards.
    char name[] = "/tmp/vorn_sysinfo_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, text.data(), text.size()),
                static_cast<ssize_t>(text.size()));
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(ReadSysfsIntegerTest, Cases) {
  struct Case {
    const char* text;
    bool ok;
    long value;
  } cases[] = {
      {"1896000\n", true, 1896000},
      {"1896000", true, 1896000},
      {"42abc\n", false, 0},
      {"", false, 0},
      {"abc\n", false, 0},
      {"-7\n", true, -7},
  };
  for (const Case& c : cases) {
    TempFile file(c.text);
    long value = -1;
    EXPECT_EQ(ReadSysfsInteger(file.path(), &value), c.ok) << c.text;
    // The 0 in the failing rows is a filler: nothing is asserted about the value after a failed
    // read.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  long value = 0;
  EXPECT_FALSE(ReadSysfsInteger("/nonexistent/vorn/file", &value));
}

TEST(CpuInfoTest, FrequencyFallsBackToOne) {
  EXPECT_EQ(NominalFrequencyFromFiles("/nonexistent/a", "/nonexistent/b"), 1.0);
  TempFile max_freq("1896000\n");
  EXPECT_EQ(NominalFrequencyFromFiles("/nonexistent/a", max_freq.path()),
            1896000000.0);
  TempFile tsc("1000\n");
  // Both files hold a number here, so the result shows that the first wins: 1000 kHz gives 1000000
  // Hz, not 1896000000.
  EXPECT_EQ(NominalFrequencyFromFiles(tsc.path(), max_freq.path()), 1000000.0);
}

TEST(CpuInfoTest, CountsOnlineProcessors) {
  EXPECT_EQ(CountCpus(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(NominalCpuFrequency(), 0.0);
}

TEST(ClockTest, NanosecondsFromTheWallClock) {
  EXPECT_EQ(ClockTicksPerSecond(), 1e9);
  const int64_t a = ClockNow();
  const int64_t b = ClockNow();
  // Two reads within the same microsecond give equal values, so the order cannot be strict.
  EXPECT_LE(a, b);
  EXPECT_EQ(a % 1000, 0);
  EXPECT_GT(a, int64_t{1500000000} * 1000000000);
}

TEST(DurationTest, Ordering) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const Duration minus_inf{kMin, kInfiniteTicks};
  const Duration plus_inf{kMax, kInfiniteTicks};
  const Duration zero{0, 0};
  const Duration one_tick{0, 1};
  const Duration minus_one{-1, 0};
  EXPECT_FALSE(DurationLess(zero, zero));
  EXPECT_FALSE(DurationLess(minus_inf, minus_inf));
  // Both sides have the same seconds, and the infinite tick pattern is the largest uint32_t, so
  // comparing ticks alone would put minus infinity last.
  EXPECT_TRUE(DurationLess(minus_inf, Duration{kMin, 0}));
  EXPECT_FALSE(DurationLess(Duration{kMin, 0}, minus_inf));
  EXPECT_TRUE(DurationLess(zero, one_tick));
  EXPECT_TRUE(DurationLess(minus_one, zero));
  EXPECT_TRUE(DurationLess(Duration{0, 3999999999u}, Duration{1, 0}));
  EXPECT_TRUE(DurationLess(zero, plus_inf));
  EXPECT_EQ(DurationFromNanos(10000).ticks, 40000u);
  EXPECT_EQ(DurationFromNanos(-1).seconds, -1);
  // Ticks never go negative: -1 ns is -1 second plus 4000000000 - 4 ticks.
  EXPECT_EQ(DurationFromNanos(-1).ticks, 3999999996u);
}

std::vector<struct timespec>* sleeps = nullptr;
int interruptions_left = 0;

// Stands in for nanosleep without sleeping. While interruptions remain, it fails with EINTR and
// reports half of the requested nanoseconds as left, with no whole seconds.
int FakeNanosleep(const struct timespec* request, struct timespec* remaining) {
  sleeps->push_back(*request);
  if (interruptions_left > 0) {
    --interruptions_left;
    remaining->tv_sec = 0;
    remaining->tv_nsec = request->tv_nsec / 2;
    errno = EINTR;
    return -1;
  }
  return 0;
}

TEST(SleepIntervalTest, SleepsOnceAndResumesAfterInterruptions) {
  std::vector<struct timespec> calls;
  sleeps = &calls;
  interruptions_left = 0;
  SleepIntervalWith(DurationFromNanos(10000), FakeNanosleep);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tv_sec, 0);
  EXPECT_EQ(calls[0].tv_nsec, 10000);

  calls.clear();
  interruptions_left = 1;
  SleepIntervalWith(DurationFromNanos(10000), FakeNanosleep);
  ASSERT_EQ(calls.size(), 2u);
  // The second call asks for the reported remainder, 10000 / 2, rather than starting the full span
  // again.
  EXPECT_EQ(calls[1].tv_nsec, 5000);

  calls.clear();
  SleepIntervalWith(Duration{0, 0}, FakeNanosleep);
  SleepIntervalWith(Duration{-3, 0}, FakeNanosleep);
  EXPECT_TRUE(calls.empty());

  // Very long spans sleep in chunks of at most 2147483647 seconds.
  SleepIntervalWith(Duration{int64_t{2147483647} + 5, 8}, FakeNanosleep);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(static_cast<int64_t>(calls[0].tv_sec), 2147483647);
  EXPECT_EQ(calls[1].tv_sec, 5);
  // The fraction goes with the last chunk: 8 quarter-nanosecond ticks are 2 ns.
  EXPECT_EQ(calls[1].tv_nsec, 2);
  // `calls` dies with this test, so the shared pointer must not outlive it.
  sleeps = nullptr;
}

TEST(SleepIntervalTest, RealSleepLastsAtLeastTheInterval) {
  // Only a lower bound: a loaded machine may sleep any amount longer.
  for (int64_t nanos : {int64_t{10000}, int64_t{2500000}}) {
    // A steady clock keeps wall-clock adjustments from distorting the measured span.
    const auto start = std::chrono::steady_clock::now();
    SleepInterval(DurationFromNanos(nanos));
    const int64_t slept = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    EXPECT_GE(slept, nanos);
  }
}

TEST(StackTraceTest, DefaultUnwinderReportsNothing) {
  void* frames[4];
  EXPECT_EQ(GetStackTrace(frames, 4, 0), 0);
}

}  // namespace
}  // namespace base_internal
}  // namespace vorn
