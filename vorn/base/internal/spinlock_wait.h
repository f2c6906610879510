// Waiting on a one-word lock: a table of allowed transitions says which
// values a waiter may move the word from and to, and which of them end the
// wait. Waiters never sleep on the word; they poll with a back-off that
// first yields and then sleeps for pseudo-random spans.
#ifndef VORN_BASE_INTERNAL_SPINLOCK_WAIT_H_
#define VORN_BASE_INTERNAL_SPINLOCK_WAIT_H_

#include <atomic>
#include <cstdint>

namespace vorn {
namespace base_internal {

enum SchedulingMode {
  SCHEDULE_KERNEL_ONLY = 0,
  SCHEDULE_COOPERATIVE_AND_KERNEL = 1,
};

struct SpinLockWaitTransition {
  uint32_t from;
  uint32_t to;
  bool done;
};

// Polls `word` until it holds the `from` of a transition marked done, making
// every transition it finds on the way; returns the value read last.
uint32_t WaitOnLockWord(std::atomic<uint32_t>* word, int n,
                        const SpinLockWaitTransition table[],
                        SchedulingMode mode);

// Waits for the `loop`-th time: loop 0 does nothing, loop 1 yields, later
// loops sleep NextBackoffNanos(loop). Leaves errno as it was.
void BackoffDelay(std::atomic<uint32_t>* word, int loop, SchedulingMode mode);

// A pseudo-random span below about 1 ms for the first loops, growing to
// about 16 ms from loop 32 on.
int64_t NextBackoffNanos(int loop);
// Sets the generator's shared state, so that a test can draw the spans of
// several loop counts from one state.
void SetBackoffStateForTest(uint64_t state);

// Nothing wakes waiters: they poll. Kept so that the release paths say where
// a wake would go.
void WakeLockWordWaiters(std::atomic<uint32_t>* word, bool all);

}  // namespace base_internal
}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_SPINLOCK_WAIT_H_
