#include "vorn/synchronization/internal/waiter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vorn/base/internal/malloc_extension.h"
#include "vorn/base/internal/raw_logging.h"
#include "vorn/synchronization/internal/thread_record.h"

namespace vorn {
namespace synchronization_internal {
namespace {

// Private futexes: the word is never shared with another process.
constexpr int kFutexWaitPrivate = FUTEX_WAIT | FUTEX_PRIVATE_FLAG;
constexpr int kFutexWakePrivate = FUTEX_WAKE | FUTEX_PRIVATE_FLAG;
// An absolute deadline on the real-time clock.
constexpr int kFutexWaitBitsetRealtime =
    FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME;
constexpr uint32_t kFutexBitsetMatchAny = FUTEX_BITSET_MATCH_ANY;

// Sleeps while *word is `expected`; 0 or the negated errno.
int FutexWait(std::atomic<int32_t>* word, int32_t expected, KernelTimeout t) {
  long result;
  if (t.has_timeout()) {
    const int64_t nanos = t.absolute_nanos();
    int64_t seconds = nanos / 1000000000;
    if (seconds > 2147483647) seconds = 2147483647;
    struct timespec abs_time;
    abs_time.tv_sec = static_cast<time_t>(seconds);
    abs_time.tv_nsec = static_cast<long>(nanos % 1000000000);
    result = syscall(SYS_futex, reinterpret_cast<int32_t*>(word),
                     kFutexWaitBitsetRealtime, expected, &abs_time, nullptr,
                     kFutexBitsetMatchAny);
  } else {
    result = syscall(SYS_futex, reinterpret_cast<int32_t*>(word),
                     kFutexWaitPrivate, expected, nullptr);
  }
  return result != 0 ? -errno : 0;
}

int FutexWake(std::atomic<int32_t>* word, int count) {
  const long result =
      syscall(SYS_futex, reinterpret_cast<int32_t*>(word), kFutexWakePrivate, count);
  return result < 0 ? -errno : static_cast<int>(result);
}

// The fatal reports name fixed lines of this file, whatever the layout of
// the code, so that tools matching them keep working across edits.
constexpr int kFutexWaitFailureLine = 126;
constexpr int kFutexWakeFailureLine = 146;

}  // namespace

// Waiting: a post that arrives before the wait leaves the counter above 0,
// and the wait takes it without sleeping. Otherwise the thread sleeps on the
// futex word for as long as it reads 0; the kernel compares the word and
// sleeps in one step, so a post between our read and the sleep makes the
// futex call return at once (EAGAIN) and the loop reads the counter again.
// Interrupts (EINTR) and spurious wake-ups loop the same way; only the
// deadline (ETIMEDOUT) ends a wait without a post, and any other error
// means the futex word or the deadline is broken.
bool FutexCounter::Wait(KernelTimeout t, EmptyWakeupFn on_empty_wakeup,
                        void* arg) {
  bool woken = false;
  for (;;) {
    int32_t x = futex_.load(std::memory_order_relaxed);
    while (x > 0) {
      if (futex_.compare_exchange_weak(x, x - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    if (woken && on_empty_wakeup != nullptr) on_empty_wakeup(arg);
    const int err = FutexWait(&futex_, 0, t);
    woken = true;
    if (err == 0 || err == -EINTR || err == -EAGAIN) continue;
    if (err == -ETIMEDOUT) return false;
    raw_logging_internal::LogRaw(raw_logging_internal::kRawFatal, __FILE__,
                                 kFutexWaitFailureLine,
                                 "Futex operation failed with errno %d\n", -err);
  }
}

void FutexCounter::Post() {
  if (futex_.fetch_add(1, std::memory_order_release) == 0) Wake();
}

// Only one waiter sleeps on a thread's semaphore, its own thread, so one
// wake is enough; a wake that finds nobody asleep is harmless, since the
// counter keeps the post. A failed wake, like a failed wait, means the word
// is broken and is fatal.
int FutexCounter::Wake() {
  const int woken = FutexWake(&futex_, 1);
  if (woken < 0) {
    raw_logging_internal::LogRaw(raw_logging_internal::kRawFatal, __FILE__,
                                 kFutexWakeFailureLine,
                                 "FUTEX_WAKE failed with errno %d\n", -woken);
  }
  return woken;
}

namespace {

// A wake-up brought nothing: a thread that has waited long enough by its
// ticker is idle, and the allocator may reclaim what it caches for it.
void MarkIdleAfterLongWait(void* arg) {
  ThreadRecord* identity = static_cast<ThreadRecord*>(arg);
  if (identity->is_idle.load(std::memory_order_relaxed)) return;
  const int32_t waited = identity->ticker.load(std::memory_order_relaxed) -
                         identity->wait_start.load(std::memory_order_relaxed);
  if (waited >= ThreadSemaphore::kIdleTicks) {
    identity->is_idle.store(true, std::memory_order_relaxed);
    base_internal::MallocExtension::instance()->MarkThreadIdle();
  }
}

}  // namespace

// Nothing in this library advances a thread's ticker, so a thread is never
// marked idle here; the bookkeeping is kept complete all the same.
bool ThreadSemaphore::Wait(KernelTimeout t) {
  ThreadRecord* identity = CurrentThreadRecord();
  const int32_t ticker = identity->ticker.load(std::memory_order_relaxed);
  identity->wait_start.store(ticker == 0 ? 1 : ticker, std::memory_order_relaxed);
  identity->is_idle.store(false, std::memory_order_relaxed);
  if (identity->blocked_count != nullptr) identity->blocked_count->fetch_add(1);
  const bool woken = identity->sem.Wait(t, &MarkIdleAfterLongWait, identity);
  if (identity->blocked_count != nullptr) identity->blocked_count->fetch_sub(1);
  if (identity->is_idle.load(std::memory_order_relaxed)) {
    base_internal::MallocExtension::instance()->MarkThreadBusy();
  }
  identity->is_idle.store(false, std::memory_order_relaxed);
  identity->wait_start.store(0, std::memory_order_relaxed);
  return woken;
}

void ThreadSemaphore::Post(ThreadRecord* record) { record->sem.Post(); }

}  // namespace synchronization_internal
}  // namespace vorn
