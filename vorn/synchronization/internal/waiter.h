// The semaphore every waiting thread sleeps on: a counter that is also a
// Linux futex word, so that a post before the wait is never lost.
#ifndef VORN_SYNCHRONIZATION_INTERNAL_WAITER_H_
#define VORN_SYNCHRONIZATION_INTERNAL_WAITER_H_

#include <atomic>
#include <cstdint>

#include "vorn/synchronization/internal/kernel_timeout.h"

namespace vorn {
namespace synchronization_internal {

struct ThreadRecord;

class FutexCounter {
 public:
  constexpr FutexCounter() : futex_(0) {}

  // Called with its argument after a wake-up that found no post to take.
  using EmptyWakeupFn = void (*)(void* arg);

  // Takes one post, sleeping while there is none; false when the deadline
  // passed first.
  bool Wait(KernelTimeout t, EmptyWakeupFn on_empty_wakeup = nullptr,
            void* arg = nullptr);
  void Post();
  // Wakes one sleeper; returns how many were woken (0 or 1).
  int Wake();

  // Back to no posts, for a record that is reused. Atomic, since a late
  // post may still arrive.
  void Reset() { futex_.store(0, std::memory_order_relaxed); }

  int32_t ValueForTest() const { return futex_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> futex_;
};

class ThreadSemaphore {
 public:
  // A thread whose ticker is this far past its wait start when a wake-up
  // brings it nothing counts as idle.
  static constexpr int32_t kIdleTicks = 61;

  // Waits on the calling thread's own semaphore; false on time-out.
  static bool Wait(KernelTimeout t);
  // Posts the semaphore of `record`'s thread.
  static void Post(ThreadRecord* record);
};

}  // namespace synchronization_internal
}  // namespace vorn

#endif  // VORN_SYNCHRONIZATION_INTERNAL_WAITER_H_
