// The clock, the processor count and sleeping on durations.
#ifndef VORN_BASE_INTERNAL_SYSINFO_H_
#define VORN_BASE_INTERNAL_SYSINFO_H_

#include <time.h>

#include <cstdint>

namespace vorn {
namespace base_internal {

// Wall-clock time in nanoseconds (microsecond resolution).
int64_t ClockNow();
double ClockTicksPerSecond();

// The number of online processors (0 when the system cannot tell), read
// once together with the nominal processor frequency.
int CountCpus();
// The frequency in Hz from sysfs, or 1.0 when neither file gives one.
double NominalCpuFrequency();

// Reads a base-10 integer from a small file. True only when something was
// read and the number ends at a newline or the end of the text.
bool ReadSysfsInteger(const char* path, long* value);

// A span of time: signed seconds and quarter-nanosecond ticks (0 to
// 3999999999). All tick bits set with the lowest or the highest seconds
// stands for minus or plus infinity.
struct Duration {
  int64_t seconds;
  uint32_t ticks;
};

constexpr uint32_t kTicksPerSecond = 4000000000u;
constexpr uint32_t kInfiniteTicks = ~uint32_t{0};

Duration DurationFromNanos(int64_t nanos);
bool DurationLess(Duration a, Duration b);
// Sleeps for the whole duration, resuming after interrupted sleeps; very
// long durations sleep in chunks of at most 2147483647 seconds.
void SleepInterval(Duration duration);

// The pieces above with their system parts passed in, for tests.
using NanosleepFn = int (*)(const struct ::timespec* request,
                            struct ::timespec* remaining);
void SleepIntervalWith(Duration duration, NanosleepFn sleep_fn);
// The nominal frequency from the first of two files that holds one (kHz
// values times 1000.0), else 1.0.
double NominalFrequencyFromFiles(const char* first_path,
                                 const char* second_path);

// The stack-trace hook: nothing installs an unwinder, so the default
// reports no frames.
using StackUnwinder = int (*)(void** result, int max_depth, int skip_count);
int GetStackTrace(void** result, int max_depth, int skip_count);

}  // namespace base_internal
}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_SYSINFO_H_
