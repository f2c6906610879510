/*
 * Holds the slow paths of the lock: waiting for a held word, and releasing one whose upper bits
 * are set. A waiter spins, marks the word, backs off, and on winning stores its own wait in the
 * word. The release hands the old word to UnlockWithWaiters, which wakes waiters and reports that
 * wait. The spin count and the profile hook are shared by all locks in the process.
 */
#include "vorn/base/internal/spinlock.h"

#include <algorithm>

#include "vorn/base/internal/sysinfo.h"

namespace vorn {
namespace base_internal {
namespace {

void NoOpProfileHook(const void*, int64_t) {}

std::atomic<int> spin_count{0};
std::atomic<SpinLock::ProfileHook> profile_hook{NoOpProfileHook};

}  // namespace

void SpinLock::SetSpinCount(int count) {
  spin_count.store(count, std::memory_order_relaxed);
}

int SpinLock::SpinCount() { return spin_count.load(std::memory_order_relaxed); }

void SpinLock::SetProfileHookForTest(ProfileHook hook) {
  profile_hook.store(hook != nullptr ? hook : NoOpProfileHook,
                     std::memory_order_release);
}

// Drops the low 7 bits and caps the rest at 29 bits. From 5000 to 6000 is 1000 ticks: 1000 >> 7 is
// 7, stored as 7 << 3 = 56. An end before the start counts as no wait.
uint32_t SpinLock::EncodeWaitTicks(int64_t start, int64_t end) {
  const int64_t elapsed = std::max<int64_t>(end - start, 0);
  const uint64_t scaled =
      std::min<uint64_t>(static_cast<uint64_t>(elapsed) >> kProfileTimestampShift,
                         0x1fffffff);
  uint32_t packed = static_cast<uint32_t>(scaled) << kWaitTimeShift;
  // A bare 8 would read as the sleeper mark.
  if (packed == kSpinLockSleeper) packed = kSpinLockSleeper << 1;
  return packed;
}

// The field already sits 3 bits up, so 4 more undo the shift of 7: 56 << 4 gives 896.
int64_t SpinLock::DecodeWaitTicks(uint32_t word) {
  return static_cast<int64_t>(word & ~uint32_t{7}) << 4;
}

uint32_t SpinLock::SpinUntilFree() {
  // At least one read is made even at count 0, because the caller needs a current word.
  int budget = std::max(SpinCount(), 1);
  uint32_t word;
  do {
    word = lockword_.load(std::memory_order_relaxed);
  } while ((word & kSpinLockHeld) != 0 && --budget > 0);
  return word;
}

void SpinLock::LockContended() {
  const SchedulingMode mode = (lockword_.load(std::memory_order_relaxed) &
                               kSpinLockCooperative) != 0
                                  ? SCHEDULE_COOPERATIVE_AND_KERNEL
                                  : SCHEDULE_KERNEL_ONLY;
  const int64_t wait_start = ClockNow();
  int loop = 0;
  uint32_t word = SpinUntilFree();
  for (;;) {
    if ((word & kSpinLockHeld) == 0) {
      // A free word carries no wait or sleeper bits, since Unlock clears them, so OR-ing the wait
      // in cannot mix two values.
      const uint32_t wait = EncodeWaitTicks(wait_start, ClockNow());
      if (lockword_.compare_exchange_strong(word, word | kSpinLockHeld | wait,
                                            std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
        return;
      }
      continue;  // `word` now holds the value that beat us
    }
    // A word of 8 or more already sends the release down the slow path, so only lower ones need
    // the mark.
    if (word < kSpinLockSleeper) {
      // Mark that a waiter sleeps so that the holder's release takes the
      // slow path.
      if (!lockword_.compare_exchange_strong(word, word | kSpinLockSleeper,
                                             std::memory_order_relaxed,
                                             std::memory_order_relaxed) &&
          (word & kSpinLockHeld) == 0) {
        continue;  // released meanwhile: try to take it
      }
    }
    BackoffDelay(&lockword_, ++loop, mode);
    word = SpinUntilFree();
  }
}

void SpinLock::UnlockWithWaiters(uint32_t old_word) {
  WakeLockWordWaiters(&lockword_, false);
  // 8 to 15: only the sleeper mark, no wait to report.
  if ((old_word >> kWaitTimeShift) != 1) {
    profile_hook.load(std::memory_order_acquire)(this, DecodeWaitTicks(old_word));
  }
}

}  // namespace base_internal
}  // namespace vorn
