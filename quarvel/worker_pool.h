// The matrix multiplication's own worker threads. A pool runs a list of
// tasks, all but the last on workers and the last on the calling thread,
// and returns when all have finished. Workers are created the first time
// more are needed than exist and live until the process ends.
//
// Every wait (a worker waiting for a task, a caller waiting for results)
// first polls a shared word, 64 no-operation instructions between polls, up
// to 500,000 times, and only then blocks on a condition variable. The polled
// words are atomics, stored under their mutex with release order; a waiter
// acts on a value only after an acquire load, so whatever was written before
// the store (a task handed over, a task's results) is visible to it.
#ifndef QUARVEL_WORKER_POOL_H_
#define QUARVEL_WORKER_POOL_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "quarvel/gemm_allocator.h"
#include "quarvel/gemm_task.h"

namespace quarvel {

// Polls before a wait blocks.
constexpr int32_t kPollRounds = 500000;

// A count that one thread waits on until others have brought it to zero.
struct ReadyCounter {
  void Set(int32_t n);
  void CountDown();
  void WaitForZero();

  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int32_t> remaining{0};
  int32_t poll_rounds = kPollRounds;  // before WaitForZero blocks
  std::atomic<int32_t> blocked_waits{0};  // waits that blocked on cond, for tests
};

enum WorkerPhase : int32_t { kStarting = 0, kIdle = 1, kBusy = 2, kStopping = 3 };

struct GemmWorker {
  // The thread function (`worker` is the GemmWorker); returns null when the
  // thread ends, which only the Stopping phase asks for.
  static void* ThreadLoop(void* worker);
  // The only way `phase` changes; a change from Stopping or an unknown
  // phase aborts. Entering Idle counts the pool's ready counter down.
  void SetPhase(int32_t new_phase);

  pthread_t handle{};
  GemmTask* pending_task = nullptr;  // written before the Busy store
  pthread_cond_t wake_cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_t wake_mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int32_t> phase{kStarting};
  GemmAllocator own_allocator;
  ReadyCounter* ready_counter = nullptr;
  int32_t poll_rounds = kPollRounds;  // while idle, before it blocks
  std::atomic<int32_t> blocked_waits{0};  // idle waits that blocked, for tests
};

// How the pool starts a thread (pthread_create's signature); tests pass one
// that fails.
using ThreadCreator = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

class GemmWorkerPool {
 public:
  // Tests may shorten the polls (`poll_rounds`), which changes only how
  // soon a wait blocks.
  explicit GemmWorkerPool(ThreadCreator create_thread = pthread_create,
                          int32_t poll_rounds = kPollRounds)
      : create_thread(create_thread), poll_rounds(poll_rounds) {
    ready_counter.poll_rounds = poll_rounds;
  }
  GemmWorkerPool(const GemmWorkerPool&) = delete;
  GemmWorkerPool& operator=(const GemmWorkerPool&) = delete;

  // Runs `tasks[0 .. count)` (count >= 1), which the call takes over: task
  // i on worker i for i < count - 1, the last on the calling thread with
  // `caller_allocator`; waits for all, then deletes them in order. Workers
  // that cannot be created leave their tasks to the calling thread, so the
  // results are the same. One call at a time; a task must not call it.
  void RunTasks(GemmTask* const* tasks, int32_t count);

  int32_t WorkerCount() const { return worker_count; }

  // Only grows; the workers are never freed.
  GemmWorker** worker_list = nullptr;
  int32_t worker_count = 0;
  int32_t worker_capacity = 0;
  ReadyCounter ready_counter;
  GemmAllocator caller_allocator;
  ThreadCreator create_thread;
  int32_t poll_rounds;

 private:
  // Creates workers until `needed` exist or one cannot be created, and
  // waits until every new one is idle.
  void GrowTo(int32_t needed);
};

}  // namespace quarvel

#endif  // QUARVEL_WORKER_POOL_H_
