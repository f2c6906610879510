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

  // Takes one post, sleeping while there is none; false when the deadline
  // passed first.
  bool Wait(KernelTimeout t);
  void Post();
  // Wakes one sleeper.
  void Wake();

  // Back to no posts, for a record that is reused. Atomic, since a late
  // post may still arrive.
  void Reset() { futex_.store(0, std::memory_order_relaxed); }

  int32_t ValueForTest() const { return futex_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> futex_;
};

class ThreadSemaphore {
 public:
  // Waits on the calling thread's own semaphore; false on time-out.
  static bool Wait(KernelTimeout t);
  // Posts the semaphore of `record`'s thread.
  static void Post(ThreadRecord* record);
};

}  // namespace synchronization_internal
}  // namespace vorn

#endif  // VORN_SYNCHRONIZATION_INTERNAL_WAITER_H_
