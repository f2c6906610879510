#include "vorn/base/internal/spinlock_wait.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace vorn {
namespace base_internal {
namespace {

// Shared state of the back-off generator. Threads that race on it may draw
// the same span, which does no harm.
std::atomic<uint64_t> backoff_state{1};

}  // namespace

int64_t NextBackoffNanos(int loop) {
  uint64_t r = backoff_state.load(std::memory_order_relaxed);
  r = r * 0x5DEECE66DULL + 11;
  backoff_state.store(r, std::memory_order_relaxed);
  const int shift = 28 - std::min(loop, 32) / 8;
  return static_cast<int64_t>((r & ((uint64_t{1} << 48) - 1)) >> shift);
}

void SetBackoffStateForTest(uint64_t state) {
  backoff_state.store(state, std::memory_order_relaxed);
}

void BackoffDelay(std::atomic<uint32_t>* /*word*/, int loop,
                  SchedulingMode /*mode*/) {
  if (loop == 0) return;
  const int saved_errno = errno;
  if (loop == 1) {
    sched_yield();
  } else {
    const int64_t nanos = NextBackoffNanos(loop);
    struct timespec span;
    span.tv_sec = static_cast<time_t>(nanos / 1000000000);
    span.tv_nsec = static_cast<long>(nanos % 1000000000);
    nanosleep(&span, nullptr);
  }
  errno = saved_errno;
}

void WakeLockWordWaiters(std::atomic<uint32_t>* /*word*/, bool /*all*/) {}

uint32_t WaitOnLockWord(std::atomic<uint32_t>* word, int n,
                        const SpinLockWaitTransition table[],
                        SchedulingMode mode) {
  int loop = 0;
  for (;;) {
    uint32_t value = word->load(std::memory_order_acquire);
    int i = 0;
    while (i < n && table[i].from != value) ++i;
    if (i < n) {
      if (table[i].to != value &&
          !word->compare_exchange_strong(value, table[i].to,
                                         std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        continue;  // the word moved under us: look again at once
      }
      if (table[i].done) return table[i].from;
    }
    BackoffDelay(word, ++loop, mode);
  }
}

}  // namespace base_internal
}  // namespace vorn
