/*
 * Runs a list of tasks on persistent threads and on the calling thread, through two handshakes.
 * The caller stores a task pointer and then moves that worker's phase to Busy; the worker runs the
 * task, moves itself back to Idle and thereby counts down the counter that the caller waits on.
 * Both waits poll first, then recheck the value under the mutex that its writers hold before
 * blocking, so a change between the last poll and the block is not missed.
 */
#include "quarvel/worker_pool.h"

#include <cstdlib>
#include <new>

#include "quarvel/fatal_error.h"

namespace quarvel {
namespace {

// 64 no-operation instructions between two polls.
inline void PauseBetweenPolls() {
  // The volatile asm keeps the compiler from removing an otherwise empty loop.
  for (int i = 0; i < 64; ++i) __asm__ __volatile__("nop");
}

// Polls `word` while it holds `value`, up to `rounds` times; true when it
// changed. The polls only watch (relaxed loads, plain reads on ARM); the
// caller acts on the change after an acquire load of its own, which orders
// what was written before the store that it sees.
bool PollForChange(const std::atomic<int32_t>& word, int32_t value, int32_t rounds) {
  for (int32_t round = 0; round < rounds; ++round) {
    PauseBetweenPolls();
    if (word.load(std::memory_order_relaxed) != value) return true;
  }
  return false;
}

// Holds the mutex for a scope. pthread_cond_wait returns with the mutex locked again, so the
// destructor's unlock stays balanced around a wait.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~MutexLock() { pthread_mutex_unlock(mutex_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

}  // namespace

void ReadyCounter::Set(int32_t n) {
  MutexLock lock(&mutex);
  remaining.store(n, std::memory_order_release);
}

void ReadyCounter::CountDown() {
  MutexLock lock(&mutex);
  // Relaxed is enough here: writers of the count hold the mutex, so no decrement is lost.
  const int32_t left = remaining.load(std::memory_order_relaxed) - 1;
  remaining.store(left, std::memory_order_release);
  if (left == 0) pthread_cond_signal(&cond);
}

void ReadyCounter::WaitForZero() {
  for (;;) {
    const int32_t seen = remaining.load(std::memory_order_acquire);
    if (seen == 0) return;
    if (remaining.load(std::memory_order_acquire) != seen) continue;
    if (PollForChange(remaining, seen, poll_rounds)) continue;
    MutexLock lock(&mutex);
    // A count that fell from 2 to 1 since `seen` was read skips the block and polls afresh. Once
    // blocked, only reaching zero signals; a spurious wake-up just repeats the loop.
    if (remaining.load(std::memory_order_acquire) == seen) {
      blocked_waits.fetch_add(1, std::memory_order_relaxed);
      pthread_cond_wait(&cond, &mutex);
    }
  }
}

void GemmWorker::SetPhase(int32_t new_phase) {
  MutexLock lock(&wake_mutex);
  const int32_t current = phase.load(std::memory_order_relaxed);
  if (current < kStarting || current > kBusy) std::abort();
  phase.store(new_phase, std::memory_order_release);
  pthread_cond_signal(&wake_cond);
  // Idle is stored before the count-down, so a caller that sees zero can store Busy without a late
  // Idle overwriting it.
  if (new_phase == kIdle) ready_counter->CountDown();
}

void* GemmWorker::ThreadLoop(void* arg) {
  GemmWorker* worker = static_cast<GemmWorker*>(arg);
  worker->SetPhase(kIdle);
  for (;;) {
    int32_t current = worker->phase.load(std::memory_order_acquire);
    switch (current) {
      case kIdle:
        if (!PollForChange(worker->phase, kIdle, worker->poll_rounds)) {
          MutexLock lock(&worker->wake_mutex);
          if (worker->phase.load(std::memory_order_acquire) == kIdle) {
            worker->blocked_waits.fetch_add(1, std::memory_order_relaxed);
            pthread_cond_wait(&worker->wake_cond, &worker->wake_mutex);
          }
        }
        break;
      case kBusy:
        worker->pending_task->Run();
        // Cleared before Idle is announced; afterwards the caller may already be storing the next
        // task here.
        worker->pending_task = nullptr;
        worker->SetPhase(kIdle);
        break;
      case kStopping:
        return nullptr;
      default:
        std::abort();
    }
  }
}

void GemmWorkerPool::GrowTo(int32_t needed) {
  if (needed > worker_capacity) {
    void* grown = std::realloc(worker_list, sizeof(GemmWorker*) * static_cast<size_t>(needed));
    if (grown == nullptr) QuarvelFatalError(kAllocationFailure);
    worker_list = static_cast<GemmWorker**>(grown);
    worker_capacity = needed;
  }
  const int32_t missing = needed - worker_count;
  // Set before any thread starts, since a new worker may count down at once.
  ready_counter.Set(missing);
  for (int32_t i = 0; i < missing; ++i) {
    GemmWorker* worker = new (std::nothrow) GemmWorker;
    bool started = false;
    if (worker != nullptr) {
      worker->ready_counter = &ready_counter;
      worker->poll_rounds = poll_rounds;
      started = create_thread(&worker->handle, nullptr, &GemmWorker::ThreadLoop, worker) == 0;
    }
    if (!started) {
      // None of the rest will report: count them off, and leave their tasks
      // to the calling thread.
      delete worker;
      // With 4 missing and a failure at i = 1, this counts off 3, leaving only the started worker
      // to wait for.
      for (int32_t j = i; j < missing; ++j) ready_counter.CountDown();
      break;
    }
    worker_list[worker_count++] = worker;
  }
  ready_counter.WaitForZero();
}

void GemmWorkerPool::RunTasks(GemmTask* const* tasks, int32_t count) {
  const int32_t needed = count - 1;
  if (worker_count < needed) GrowTo(needed);
  // With 5 tasks and only 2 workers, tasks 0 and 1 are handed over and 2 to 4 run here.
  const int32_t handed = needed < worker_count ? needed : worker_count;

  ready_counter.Set(handed);
  for (int32_t i = 0; i < handed; ++i) {
    GemmWorker* worker = worker_list[i];
    tasks[i]->scratch_allocator = &worker->own_allocator;
    worker->pending_task = tasks[i];
    worker->SetPhase(kBusy);
  }
  for (int32_t i = handed; i < count; ++i) {
    tasks[i]->scratch_allocator = &caller_allocator;
    tasks[i]->Run();
  }
  ready_counter.WaitForZero();
  // Deleted only after the wait, because workers use their tasks until they count down.
  for (int32_t i = 0; i < count; ++i) delete tasks[i];
}

}  // namespace quarvel
