// A one-word spin lock. Contended acquirers spin a bounded number of reads,
// then back off (yield, then pseudo-random sleeps); the holder's wait is kept
// in the lock word itself and reported to a profiling hook on release.
#ifndef VORN_BASE_INTERNAL_SPINLOCK_H_
#define VORN_BASE_INTERNAL_SPINLOCK_H_

#include <atomic>
#include <cstdint>

#include "vorn/base/internal/spinlock_wait.h"

namespace vorn {
namespace base_internal {

class SpinLock {
 public:
  // Bits of the lock word.
  static constexpr uint32_t kSpinLockHeld = 0x1;
  static constexpr uint32_t kSpinLockCooperative = 0x2;
  // Bits 3 to 31 alone equal to this: a waiter sleeps, no wait recorded.
  static constexpr uint32_t kSpinLockSleeper = 8;
  static constexpr int kWaitTimeShift = 3;
  static constexpr int kProfileTimestampShift = 7;

  // Mode 1 (cooperative) keeps bit 0x2 set for the lock's whole life.
  constexpr SpinLock() : lockword_(0) {}
  constexpr explicit SpinLock(SchedulingMode mode)
      : lockword_(mode == SCHEDULE_COOPERATIVE_AND_KERNEL ? kSpinLockCooperative
                                                          : 0) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() {
    if (!TryLockInternal()) LockContended();
  }
  bool TryLock() { return TryLockInternal(); }
  void Unlock() {
    const uint32_t word = lockword_.load(std::memory_order_relaxed);
    const uint32_t old = lockword_.exchange(word & kSpinLockCooperative,
                                            std::memory_order_acq_rel);
    if (old >= kSpinLockSleeper) UnlockWithWaiters(old);
  }
  bool IsHeld() const {
    return (lockword_.load(std::memory_order_relaxed) & kSpinLockHeld) != 0;
  }
  uint32_t WordForTest() const {
    return lockword_.load(std::memory_order_relaxed);
  }

  // The wait from `start` to `end` (clock ticks) as stored in bits 3 to 31.
  static uint32_t EncodeWaitTicks(int64_t start, int64_t end);
  // The wait stored in a lock word, in clock ticks.
  static int64_t DecodeWaitTicks(uint32_t word);

  // Reads made while the lock is held before backing off: 1000 on a machine
  // with more than one processor (set at start-up), else 0.
  static void SetSpinCount(int count);
  static int SpinCount();

  // Receives the lock and the holder's wait (ticks) on contended releases.
  // The default does nothing; tests install their own.
  using ProfileHook = void (*)(const void* lock, int64_t wait_ticks);
  static void SetProfileHookForTest(ProfileHook hook);

 private:
  bool TryLockInternal() {
    uint32_t word = lockword_.load(std::memory_order_relaxed);
    if ((word & kSpinLockHeld) != 0) return false;
    return lockword_.compare_exchange_strong(word, word | kSpinLockHeld,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed);
  }
  void LockContended();
  uint32_t SpinUntilFree();
  void UnlockWithWaiters(uint32_t old_word);

  std::atomic<uint32_t> lockword_;
};

// Holds a SpinLock for a scope.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock* lock) : lock_(lock) { lock_->Lock(); }
  ~SpinLockGuard() { lock_->Unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock* lock_;
};

}  // namespace base_internal
}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_SPINLOCK_H_
