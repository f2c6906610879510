// A pool of worker threads fed from a queue of units of work, and futures
// that hand a unit's status to a waiting thread.
#ifndef SPEECH_TAMSA3_CORE_THREADPOOL_H_
#define SPEECH_TAMSA3_CORE_THREADPOOL_H_

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "speech/common/error_code.h"
#include "speech/tamsa3/core/thread.h"
#include "vorn/synchronization/mutex.h"

namespace tamsa {

class ThreadPool;

// Hands the status of one scheduled unit to whoever waits for it.
class Future : public Object {
 public:
  Future() = default;
  ~Future() override = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  // Blocks until Set has been called, then returns a copy of the status.
  Status Wait();
  virtual void Set(const Status& status);

 private:
  vorn::Mutex mutex_;
  bool done_ = false;
  std::unique_ptr<Status> status_;
  vorn::CondVar cond_;
};

// A queued unit: owns the runnable; the future is the scheduler's.
struct PendingTask {
  PendingTask(Runnable* runnable, Future* future)
      : runnable(runnable), future(future) {}
  ~PendingTask() { delete runnable; }
  PendingTask(const PendingTask&) = delete;
  PendingTask& operator=(const PendingTask&) = delete;

  Runnable* runnable;
  Future* future;
};

// A worker: takes tasks from its pool until the pool is interrupted.
class ThreadPoolThread : public Thread {
 public:
  explicit ThreadPoolThread(ThreadPool* pool) : pool_(pool) {}
  ~ThreadPoolThread() override;

  // The worker loop: run each task, hand its status to its future, report
  // idle, until the pool has no more work for this worker.
  Status Run() override;

 private:
  friend class ThreadPool;

  ThreadPool* pool_;
  // The task being run; null while idle. Written under the pool's main
  // lock, so that Interrupt can reach the running unit.
  PendingTask* current_task_ = nullptr;
};

// Runs scheduled units on up to a fixed number of workers, created as work
// arrives and kept until the pool is destroyed.
class ThreadPool {
 public:
  // With `create_now`, all `max_threads` workers are made at once (they
  // start with Start); otherwise they are made as work is scheduled.
  ThreadPool(uint32_t max_threads, bool create_now);
  // Interrupts the pool, joins the workers and deletes the tasks that never
  // ran.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts the workers made so far, in order; the first failure comes back
  // and the pool is then not started.
  Status Start();
  // Queues `runnable` (the pool owns it from now on, even on failure) with
  // an optional future that receives its status once it has run. Fails with
  // THREADPOOL_SCHEDULE_FAILED after Interrupt.
  Status ScheduleWithFuture(Runnable* runnable, Future* future);
  // Stops the workers after their current tasks and marks those tasks
  // interrupted; a second call returns THREADPOOL_ALREADY_SHUTDOWN.
  Status Interrupt();
  // Joins and deletes every worker, then deletes the queued tasks.
  void JoinAll();

  // Observers, for tests.
  size_t NumThreadsForTest();
  int32_t IdleCountForTest();
  size_t QueuedTasksForTest();
  bool StartedForTest();

 private:
  friend class ThreadPoolThread;

  // Blocks until a task is available for `worker` and moves it into
  // `*slot` (deleting the previous one); false when the worker must stop.
  bool NextTask(ThreadPoolThread* worker, PendingTask** slot);
  void MarkIdle();

  vorn::Mutex mutex_;
  vorn::Mutex join_mutex_;
  vorn::CondVar work_available_;
  vorn::CondVar task_taken_;
  std::vector<ThreadPoolThread*> threads_;
  uint32_t max_threads_;
  int32_t idle_count_ = 0;
  bool started_ = false;
  vorn::Mutex idle_mutex_;
  // Part of the pool's state machine but never set: only Interrupt stops a
  // pool.
  bool shut_down_ = false;
  bool interrupted_ = false;
  std::list<PendingTask*> queue_;
};

}  // namespace tamsa

#endif  // SPEECH_TAMSA3_CORE_THREADPOOL_H_
