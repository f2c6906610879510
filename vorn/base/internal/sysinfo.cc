/*
 * Supplies wall-clock time, processor facts, duration arithmetic and sleeping. The processor count
 * and the nominal frequency are filled together by one guarded initialiser, so whichever getter
 * runs first pays for both. Sleeping cuts a duration into timespec-sized chunks, asks the duration
 * ordering whether any time is left, and takes the sleep call as a parameter. Stack traces go
 * through an atomic function pointer.
 */
#include "vorn/base/internal/sysinfo.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vorn/base/internal/call_once.h"

namespace vorn {
namespace base_internal {
namespace {

// Guards the two plain variables below: they are written once, inside CallOnce, so read them only
// after passing through it.
std::atomic<uint32_t> cpu_info_once{kOnceInit};
int num_cpus = 0;
double nominal_cpu_frequency = 1.0;

const char kTscFreqPath[] = "/sys/devices/system/cpu/cpu0/tsc_freq_khz";
const char kMaxFreqPath[] = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";

void InitCpuInfo() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  num_cpus = online < 0 ? 0 : static_cast<int>(online);
  nominal_cpu_frequency = NominalFrequencyFromFiles(kTscFreqPath, kMaxFreqPath);
}

int DefaultUnwinder(void**, int, int) { return 0; }

// Starts at a real function, so GetStackTrace can call through it with no null test.
std::atomic<StackUnwinder> stack_unwinder{DefaultUnwinder};

}  // namespace

int64_t ClockNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The seconds are widened before multiplying, and the last three digits come out zero: 1 s and 5
  // us give 1000005000.
  return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) * 1000;
}

double ClockTicksPerSecond() { return 1e9; }

bool ReadSysfsInteger(const char* path, long* value) {
  const int fd = open(path, O_RDONLY);
  if (fd == -1) return false;
  char line[1024];
  std::memset(line, 0, sizeof(line));
  // One byte is held back so that the zeroed buffer still ends in a NUL for strtol.
  const ssize_t len = read(fd, line, sizeof(line) - 1);
  close(fd);
  if (len <= 0) return false;
  char* end = nullptr;
  // strtol reports overflow through errno, so a stale value must be cleared first.
  errno = 0;
  const long parsed = std::strtol(line, &end, 10);
  if (end == line || errno != 0) return false;
  if (*end != '\n' && *end != '\0') return false;
  *value = parsed;
  return true;
}

double NominalFrequencyFromFiles(const char* first_path,
                                 const char* second_path) {
  long khz = 0;
  if (ReadSysfsInteger(first_path, &khz) ||
      ReadSysfsInteger(second_path, &khz)) {
    return static_cast<double>(khz) * 1000.0;
  }
  return 1.0;
}

int CountCpus() {
  CallOnce(&cpu_info_once, InitCpuInfo);
  return num_cpus;
}

double NominalCpuFrequency() {
  CallOnce(&cpu_info_once, InitCpuInfo);
  return nominal_cpu_frequency;
}

Duration DurationFromNanos(int64_t nanos) {
  int64_t seconds = nanos / 1000000000;
  int64_t rest = nanos % 1000000000;
  // Division truncates toward zero, but ticks must not be negative, so a second is borrowed: -1 ns
  // becomes -1 s and 999999999 ns, or 3999999996 ticks.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return Duration{seconds, static_cast<uint32_t>(rest * 4)};
}

bool DurationLess(Duration a, Duration b) {
  if (a.seconds == b.seconds && a.ticks == b.ticks) return false;
  // Minus infinity shares its seconds with the lowest finite durations but has the largest ticks,
  // so a plain comparison would sort it above them.
  const bool a_minus_infinity =
      a.seconds == std::numeric_limits<int64_t>::min() && a.ticks == kInfiniteTicks;
  const bool b_minus_infinity =
      b.seconds == std::numeric_limits<int64_t>::min() && b.ticks == kInfiniteTicks;
  if (a_minus_infinity) return true;
  if (b_minus_infinity) return false;
  if (a.seconds != b.seconds) return a.seconds < b.seconds;
  return a.ticks < b.ticks;
}

void SleepIntervalWith(Duration duration, NanosleepFn sleep_fn) {
  const Duration zero{0, 0};
  const int64_t kMaxChunkSeconds = 2147483647;
  while (DurationLess(zero, duration)) {
    Duration chunk = duration;
    // Dropping the ticks here leaves them for a later round: 2147483652 s and 8 ticks sleep as
    // 2147483647 s, then 5 s and 2 ns.
    if (chunk.seconds >= kMaxChunkSeconds) chunk = Duration{kMaxChunkSeconds, 0};
    struct timespec span;
    span.tv_sec = static_cast<time_t>(chunk.seconds);
    span.tv_nsec = static_cast<long>(chunk.ticks / 4);
    struct timespec remaining;
    while (sleep_fn(&span, &remaining) != 0 && errno == EINTR) span = remaining;
    // Subtract the chunk, borrowing a second when the ticks underflow.
    if (duration.ticks < chunk.ticks) {
      duration.ticks += kTicksPerSecond - chunk.ticks;
      duration.seconds -= 1;
    } else {
      duration.ticks -= chunk.ticks;
    }
    duration.seconds -= chunk.seconds;
  }
}

void SleepInterval(Duration duration) { SleepIntervalWith(duration, nanosleep); }

int GetStackTrace(void** result, int max_depth, int skip_count) {
  return stack_unwinder.load(std::memory_order_acquire)(result, max_depth,
                                                        skip_count);
}

}  // namespace base_internal
}  // namespace vorn
