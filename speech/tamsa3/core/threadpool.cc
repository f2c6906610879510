/*
 * Feeds scheduled units to worker threads and stops them again. ScheduleWithFuture queues a task
 * and may add a worker; a worker loops in Run, taking tasks through NextTask, passing the status
 * to the future and counting itself idle. While workers run, the main lock guards the queue and
 * their current tasks; idle_mutex_ guards only the idle count and is taken inside the main lock
 * where both are held. Destruction interrupts before it joins, since an idle worker would
 * otherwise keep waiting for work.
 */
#include "speech/tamsa3/core/threadpool.h"

#include "base/logging.h"

namespace tamsa {
namespace {

// Where the pool reports its failures.
constexpr char kThreadPoolFile[] = "speech/tamsa3/core/threadpool.cc";
constexpr int kShutdownFailedLine = 73;
constexpr int kJoinFailedLine = 183;

}  // namespace

Status Future::Wait() {
  vorn::MutexLock hold(&mutex_);
  while (!done_) cond_.Wait(&mutex_);
  return *status_;
}

void Future::Set(const Status& status) {
  vorn::MutexLock hold(&mutex_);
  // Stored before done_ and under the same lock, so a waiter that sees done_ finds a status to
  // copy.
  status_.reset(new Status(status));
  done_ = true;
  cond_.Signal();
}

ThreadPoolThread::~ThreadPoolThread() { delete current_task_; }

Status ThreadPoolThread::Run() {
  while (pool_->NextTask(this, &current_task_)) {
    const Status status = current_task_->runnable->Run();
    if (current_task_->future != nullptr) current_task_->future->Set(status);
    pool_->MarkIdle();
  }
  return Status();
}

ThreadPool::ThreadPool(uint32_t max_threads, bool create_now)
    : max_threads_(max_threads) {
  if (create_now) {
    for (uint32_t i = 0; i < max_threads; ++i) {
      threads_.push_back(new ThreadPoolThread(this));
    }
  }
}

ThreadPool::~ThreadPool() {
  const Status status = Interrupt();
  if (status.code() < 0 && status.code() != THREADPOOL_ALREADY_SHUTDOWN) {
    base::LogEntry(kThreadPoolFile, kShutdownFailedLine, base::ERROR).stream()
        << "Error shutting down threadpool: " << status;
  }
  JoinAll();
}

Status ThreadPool::Start() {
  vorn::MutexLock hold(&mutex_);
  for (ThreadPoolThread* worker : threads_) {
    // A worker started by an earlier, partly failed Start keeps running.
    if (worker->started()) continue;
    const Status status = worker->Start();
    if (status.code() < 0) return status;
  }
  started_ = true;
  return Status();
}

Status ThreadPool::ScheduleWithFuture(Runnable* runnable, Future* future) {
  vorn::MutexLock hold(&mutex_);
  if (shut_down_ || interrupted_) {
    delete runnable;
    return Status(THREADPOOL_SCHEDULE_FAILED, "");
  }
  queue_.push_back(new PendingTask(runnable, future));
  {
    vorn::MutexLock idle_hold(&idle_mutex_);
    // The new task is already in the queue, so the idle workers must cover it too. With a limit of
    // 2, the first task finds 0 idle against 1 queued and adds a worker; a third finds 2 workers
    // and is only queued.
    if (static_cast<size_t>(idle_count_) < queue_.size() &&
        threads_.size() < max_threads_) {
      ThreadPoolThread* worker = new ThreadPoolThread(this);
      threads_.push_back(worker);
      ++idle_count_;
      if (started_) {
        // A failed start leaves the worker and the task in place, so a later Start can try that
        // worker again.
        const Status status = worker->Start();
        if (status.code() < 0) return status;
      }
    }
  }
  work_available_.Signal();
  return Status();
}

bool ThreadPool::NextTask(ThreadPoolThread* worker, PendingTask** slot) {
  vorn::MutexLock hold(&mutex_);
  // The finished task is deleted under the main lock, so Interrupt, which holds the same lock,
  // sees either a live task or null.
  delete *slot;
  *slot = nullptr;
  for (;;) {
    // Checked before the queue, so an interrupted worker leaves queued tasks unrun for JoinAll to
    // delete.
    if (interrupted_) return false;
    if (shut_down_ && queue_.empty()) return false;
    if (!queue_.empty()) {
      {
        vorn::MutexLock idle_hold(&idle_mutex_);
        --idle_count_;
      }
      *slot = queue_.front();
      queue_.pop_front();
      task_taken_.Signal();
      return true;
    }
    work_available_.Wait(&mutex_);
  }
}

void ThreadPool::MarkIdle() {
  vorn::MutexLock idle_hold(&idle_mutex_);
  ++idle_count_;
}

Status ThreadPool::Interrupt() {
  vorn::MutexLock hold(&mutex_);
  if (shut_down_ || interrupted_) return Status::CodeOnly(THREADPOOL_ALREADY_SHUTDOWN);
  interrupted_ = true;
  work_available_.SignalAll();
  for (ThreadPoolThread* worker : threads_) {
    if (worker->current_task_ != nullptr) {
      worker->current_task_->runnable->set_interrupted(true);
    }
  }
  return Status();
}

void ThreadPool::JoinAll() {
  vorn::MutexLock hold(&join_mutex_);
  // The main lock is not taken here: the workers need it in NextTask to see the interrupt and
  // return.
  for (size_t i = 0; i < threads_.size(); ++i) {
    const Status status = threads_[i]->Join();
    if (status.code() < 0) {
      base::LogEntry(kThreadPoolFile, kJoinFailedLine, base::ERROR).stream()
          << "Faild to Join thread " << i << ": " << status;
    }
    delete threads_[i];
  }
  threads_.clear();
  for (PendingTask* task : queue_) delete task;
  queue_.clear();
}

size_t ThreadPool::NumThreadsForTest() {
  vorn::MutexLock hold(&mutex_);
  return threads_.size();
}

int32_t ThreadPool::IdleCountForTest() {
  vorn::MutexLock idle_hold(&idle_mutex_);
  return idle_count_;
}

size_t ThreadPool::QueuedTasksForTest() {
  vorn::MutexLock hold(&mutex_);
  return queue_.size();
}

bool ThreadPool::StartedForTest() {
  vorn::MutexLock hold(&mutex_);
  return started_;
}

}  // namespace tamsa
