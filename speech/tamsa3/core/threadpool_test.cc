/*
 * Tests threads, runnables, futures and the pool with real threads. Where timing matters, tasks
 * are held at a known point by a gate, a flag or the interrupt, and the waits inside those helpers
 * give up after kHangGuard, so that a hang becomes a failure. Atomic counters record runs and
 * deletions, which lets a test tell a task that ran from one that was only deleted. Counters and
 * futures are declared outside the pool's scope, because workers may still use them while the
 * pool's destructor joins.
 */
#include "speech/tamsa3/core/threadpool.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/testing/android_log_capture.h"
#include "gtest/gtest.h"
#include "testing/stderr_capture.h"
#include "vorn/base/internal/race_test_size.h"

namespace tamsa {
namespace {

// Long enough never to be reached unless something hangs.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Opens once; tasks that wait on it keep their workers busy until then.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate lets a task that arrives after Open pass at once and ignores spurious wakeups.
    // On a timeout the assertion returns from Wait only, so the task still finishes and its worker
    // can be joined.
    ASSERT_TRUE(cond_.wait_for(hold, kHangGuard, [this] { return open_; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

// Counts runs and deletions, optionally waits on a gate, returns a set
// status.
class CountingTask : public Runnable {
 public:
  CountingTask(std::atomic<int>* runs, std::atomic<int>* deletions,
               Status result = Status(), Gate* gate = nullptr)
      : runs_(runs), deletions_(deletions), result_(result), gate_(gate) {}
  ~CountingTask() override {
    // Counted in the destructor, so it also covers tasks that were refused or left in the queue.
    // Either counter may be null when a test does not need it.
    if (deletions_ != nullptr) deletions_->fetch_add(1);
  }
  Status Run() override {
    if (gate_ != nullptr) gate_->Wait();
    if (runs_ != nullptr) runs_->fetch_add(1);
    return result_;
  }

 private:
  std::atomic<int>* runs_;
  std::atomic<int>* deletions_;
  Status result_;
  Gate* gate_;
};

// Runs until the pool interrupts it.
class UntilInterruptedTask : public Runnable {
 public:
  UntilInterruptedTask(std::atomic<bool>* running, std::atomic<bool>* saw)
      : running_(running), saw_(saw) {}
  Status Run() override {
    // Tells the test that the task has left the queue and occupies its worker.
    running_->store(true);
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!interrupted() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag is read again here, so a loop that ended by timing out stores false and the test
    // fails.
    saw_->store(interrupted());
    return Status(INTERRUPTED, "stopped");
  }

 private:
  std::atomic<bool>* running_;
  std::atomic<bool>* saw_;
};

// Polls until the flag is set. The function returns void because ASSERT_TRUE needs that, and a
// failure leaves only this function, not the calling test.
void WaitFor(const std::atomic<bool>& flag) {
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (!flag.load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(flag.load());
}

class StatusThread : public Thread {
 public:
  StatusThread(std::atomic<int>* runs, Status result)
      : runs_(runs), result_(result) {}
  Status Run() override {
    runs_->fetch_add(1);
    return result_;
  }

 private:
  std::atomic<int>* runs_;
  Status result_;
};

TEST(ThreadTest, StartRunsOnItsOwnThreadAndJoinReturnsSuccess) {
  std::atomic<int> runs{0};
  // Join looks for negative codes only, so the 3 and its text are replaced by an empty success
  // status.
  StatusThread thread(&runs, Status(3, "positive codes are not errors"));
  EXPECT_FALSE(thread.started());
  ASSERT_TRUE(thread.Start().ok());
  const Status joined = thread.Join();
  EXPECT_EQ(joined.code(), 0);
  EXPECT_FALSE(joined.has_error_data());
  EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadTest, JoinReturnsTheErrorOfRun) {
  std::atomic<int> runs{0};
  StatusThread thread(&runs, Status(INTERRUPTED, "gave up"));
  ASSERT_TRUE(thread.Start().ok());
  const Status joined = thread.Join();
  EXPECT_EQ(joined.code(), INTERRUPTED);
  EXPECT_EQ(joined.message(), "gave up");
  // A second Join has no thread left to wait for and repeats the status.
  EXPECT_EQ(thread.Join().code(), INTERRUPTED);
}

TEST(ThreadTest, PlainThreadRunsNothingAndUnstartedJoinReturnsAtOnce) {
  Thread plain;
  // Nothing was started, so Join skips pthread_join and returns the success status set by the
  // constructor.
  EXPECT_TRUE(plain.Join().ok());
  ASSERT_TRUE(plain.Start().ok());
  EXPECT_TRUE(plain.Join().ok());
}

// Makes every thread created with default attributes ask for a stack that
// cannot be mapped, for as long as it lives.
class ImpossibleDefaultStack {
 public:
  // Saves the process-wide defaults first, so that the destructor can put them back. The requested
  // stack is 2^45 bytes (32 TiB) where size_t is wider than four bytes, and 3 GiB otherwise.
  // Thread attributes are null in Thread::Start, which is why changing the defaults reaches it.
  ImpossibleDefaultStack() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const size_t size = sizeof(size_t) > 4 ? size_t{1} << 45 : size_t{0xc0000000u};
    // True only if both calls succeeded; the test asserts it before relying on creation to fail.
    set_ = pthread_attr_setstacksize(&attr, size) == 0 && pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
  }
  ~ImpossibleDefaultStack() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  bool set() const { return set_; }

 private:
  pthread_attr_t saved_;
  bool set_ = false;
};

TEST(ThreadTest, CreationFailureIsReturnedAndLogged) {
  // EAGAIN is the error pthread_create gives when it lacks the resources for a thread. The status
  // text already ends in a newline, and the logged line carries a second one.
  const std::string text = "Thread create failed: " + base::ErrnoText(EAGAIN) + "\n";
  const std::string line = "thread.cc:30 " + text + "\n";
  base::AndroidLogCapture log;
  osvi_testing::StderrCapture err;
  // Used after three separate failures and expecting one entry each time, so it relies on Take
  // emptying what was captured.
  auto expect_one_report = [&] {
    const std::vector<base::CapturedLogEntry> entries = log.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 6);
    EXPECT_EQ(entries[0].tag, "native");
    EXPECT_EQ(entries[0].text, line);
    EXPECT_EQ(err.Take(), "native : " + line);
  };
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  {
    StatusThread thread(&runs, Status());
    ThreadPool made_up_front(2, true);
    ThreadPool grown_on_demand(2, false);
    // With no workers yet, Start only sets the started flag. The worker made below is therefore
    // started inside ScheduleWithFuture, while the impossible stack is in force.
    ASSERT_TRUE(grown_on_demand.Start().ok());
    {
      ImpossibleDefaultStack no_stack;
      ASSERT_TRUE(no_stack.set());
      // A thread on its own.
      const Status started = thread.Start();
      EXPECT_EQ(started.code(), CREATE_THREAD_FAILED);
      EXPECT_EQ(started.message(), text);
      EXPECT_FALSE(thread.started());
      expect_one_report();
      // A pool's first worker: the pool does not count as started.
      const Status pool_started = made_up_front.Start();
      EXPECT_EQ(pool_started.code(), CREATE_THREAD_FAILED);
      EXPECT_EQ(pool_started.message(), text);
      // There is one entry although the pool holds two workers, because Start returns at the first
      // failure.
      expect_one_report();
      // A worker made for new work: the work stays queued.
      const Status scheduled =
          grown_on_demand.ScheduleWithFuture(new CountingTask(&runs, &deletions), nullptr);
      EXPECT_EQ(scheduled.code(), CREATE_THREAD_FAILED);
      EXPECT_EQ(scheduled.message(), text);
      expect_one_report();
    }
    // With the default stack back, the thread starts after all.
    ASSERT_TRUE(thread.Start().ok());
    // The failed Start left joinable_ false and the stored status a success, so the same object
    // can be started and joined normally.
    EXPECT_TRUE(thread.Join().ok());
  }
  // The one run is the lone thread's. The queued task adds a deletion but no run, since its pool
  // was destroyed before a worker could take it.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(deletions.load(), 1);
}

// Joins itself from its own Run once told to, which the system refuses.
class SelfJoiningThread : public Thread {
 public:
  explicit SelfJoiningThread(std::atomic<bool>* go) : go_(go) {}
  Status Run() override {
    // Waits until Start has returned in the creating thread; before that, thread_ and joinable_
    // may not be written yet, and Join reads both.
    WaitFor(*go_);
    self_join_ = Join();
    return Status();
  }
  const Status& self_join() const { return self_join_; }

 private:
  std::atomic<bool>* go_;
  Status self_join_;
};

#if defined(__SANITIZE_THREAD__)
// GCC defines this macro, while Clang answers through __has_feature. The feature test sits in an
// inner #if because a preprocessor without __has_feature could not parse the call.
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST(ThreadTest, JoinFailureIsReturnedWithItsText) {
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's pthread_join aborts on a thread joining itself";
  }
  osvi_testing::StderrCapture err;
  std::atomic<bool> go{false};
  SelfJoiningThread thread(&go);
  ASSERT_TRUE(thread.Start().ok());
  go = true;
  // The refused self-join leaves joinable_ true, so this join still waits for the thread. It
  // returns success because Run does, whatever self_join_ holds.
  EXPECT_TRUE(thread.Join().ok());
  // EDEADLK is the error pthread_join gives to a thread that joins itself. The status text and the
  // stderr output are the same string.
  const std::string text = "Thread join failed: " + base::ErrnoText(EDEADLK) + "\n";
  EXPECT_EQ(thread.self_join().code(), JOIN_THREAD_FAILED);
  EXPECT_EQ(thread.self_join().message(), text);
  EXPECT_EQ(err.Take(), text);
}

TEST(RunnableTest, InterruptedFlag) {
  CountingTask task(nullptr, nullptr);
  EXPECT_FALSE(task.interrupted());
  task.set_interrupted(true);
  EXPECT_TRUE(task.interrupted());
}

TEST(FutureTest, WaitBlocksUntilSet) {
  Future future;
  std::atomic<bool> waiting{false};
  std::atomic<bool> got{false};
  Status seen;
  std::thread waiter([&] {
    waiting.store(true);
    seen = future.Wait();
    got.store(true);
  });
  // The flag is set just before the call to Wait, so Set may come before or after the waiter
  // blocks; the result must be the same.
  WaitFor(waiting);
  future.Set(Status(JOIN_THREAD_FAILED, "late"));
  waiter.join();
  // Reading seen without a lock is correct only because the waiter has been joined.
  EXPECT_TRUE(got.load());
  EXPECT_EQ(seen.code(), JOIN_THREAD_FAILED);
  EXPECT_EQ(seen.message(), "late");
  // Once set, later waits return at once with the same status.
  EXPECT_EQ(future.Wait().code(), JOIN_THREAD_FAILED);
}

TEST(ThreadPoolTest, WorkersAreCreatedAsWorkArrivesUpToTheMaximum) {
  // The expected count is the smaller of the limit and the number of tasks: {2, 3, 2} stops at the
  // limit, {5, 3, 3} at the tasks. Taking a task lowers the idle count and the queue length by one
  // each, so the comparison between them does not depend on how quickly workers pick tasks up.
  const struct {
    uint32_t max_threads;
    int tasks;
    size_t workers;
  } cases[] = {{2, 3, 2}, {5, 3, 3}, {1, 4, 1}, {3, 1, 1}};
  for (const auto& c : cases) {
    std::atomic<int> runs{0};
    Gate gate;
    std::vector<std::unique_ptr<Future>> futures;
    for (int i = 0; i < c.tasks; ++i) futures.emplace_back(new Future);
    {
      ThreadPool pool(c.max_threads, false);
      EXPECT_EQ(pool.NumThreadsForTest(), 0u);
      ASSERT_TRUE(pool.Start().ok());
      for (int i = 0; i < c.tasks; ++i) {
        ASSERT_TRUE(pool.ScheduleWithFuture(
                            new CountingTask(&runs, nullptr, Status(), &gate),
                            futures[i].get())
                        .ok());
      }
      // Every worker is busy at the gate, so each new task that finds no
      // idle worker makes one, until the maximum.
      EXPECT_EQ(pool.NumThreadsForTest(), c.workers) << c.max_threads;
      // Must come before the waits and before the pool is destroyed: these tasks watch the gate,
      // not the interrupted flag, so the join would otherwise last until the gate times out.
      gate.Open();
      for (auto& future : futures) EXPECT_TRUE(future->Wait().ok());
      EXPECT_EQ(runs.load(), c.tasks);
    }
  }
}

TEST(ThreadPoolTest, FailingTaskHandsItsStatusToItsFutureAndWorkerGoesOn) {
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  Future failing;
  Future next;
  Future unwatched_then;
  {
    ThreadPool pool(1, false);
    ASSERT_TRUE(pool.Start().ok());
    ASSERT_TRUE(pool.ScheduleWithFuture(
                        new CountingTask(&runs, &deletions,
                                         Status(STREAM_BROKEN, "broken")),
                        &failing)
                    .ok());
    // A task without a future runs all the same.
    ASSERT_TRUE(
        pool.ScheduleWithFuture(new CountingTask(&runs, &deletions), nullptr)
            .ok());
    ASSERT_TRUE(pool.ScheduleWithFuture(new CountingTask(&runs, &deletions),
                                        &next)
                    .ok());
    const Status failed = failing.Wait();
    EXPECT_EQ(failed.code(), STREAM_BROKEN);
    EXPECT_EQ(failed.message(), "broken");
    // One worker takes tasks in queue order, so once the third has reported, the second has run as
    // well. Without this wait the destructor could interrupt the pool before all three had run.
    EXPECT_TRUE(next.Wait().ok());
    EXPECT_EQ(pool.NumThreadsForTest(), 1u);
  }
  EXPECT_EQ(runs.load(), 3);
  // Checked after the pool is gone, because a worker deletes a finished task only on its next call
  // to NextTask, which may come after the future is set.
  EXPECT_EQ(deletions.load(), 3);
}

TEST(ThreadPoolTest, SecondInterruptFailsAndSchedulingAfterInterruptFails) {
  base::AndroidLogCapture log;
  osvi_testing::StderrCapture err;
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  {
    ThreadPool pool(2, false);
    ASSERT_TRUE(pool.Start().ok());
    EXPECT_TRUE(pool.Interrupt().ok());
    const Status again = pool.Interrupt();
    EXPECT_EQ(again.code(), THREADPOOL_ALREADY_SHUTDOWN);
    // The repeated interrupt returns a status made from the code alone, without a message.
    EXPECT_FALSE(again.has_error_data());
    const Status refused =
        pool.ScheduleWithFuture(new CountingTask(&runs, &deletions), nullptr);
    EXPECT_EQ(refused.code(), THREADPOOL_SCHEDULE_FAILED);
    EXPECT_EQ(refused.message(), "");
    // The pool owns the runnable even when it refuses it.
    EXPECT_EQ(deletions.load(), 1);
    // The refusal comes before the step that adds workers, so the pool is still empty.
    EXPECT_EQ(pool.NumThreadsForTest(), 0u);
  }
  // Destroying an interrupted pool logs nothing.
  EXPECT_TRUE(log.Take().empty());
  // The destructor calls Interrupt once more and gets THREADPOOL_ALREADY_SHUTDOWN, the one error
  // it does not report.
  EXPECT_EQ(err.Take(), "");
  EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadPoolTest, DestroyingDeletesQueuedTasksWithoutRunningThem) {
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  std::atomic<bool> running{false};
  std::atomic<bool> saw_interrupt{false};
  Future first;
  {
    ThreadPool pool(1, false);
    ASSERT_TRUE(pool.Start().ok());
    ASSERT_TRUE(pool.ScheduleWithFuture(
                        new UntilInterruptedTask(&running, &saw_interrupt),
                        &first)
                    .ok());
    // Once the first task is running it is out of the queue and holds the only worker, so the
    // queue below contains exactly the 3 later tasks.
    WaitFor(running);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          pool.ScheduleWithFuture(new CountingTask(&runs, &deletions), nullptr)
              .ok());
    }
    EXPECT_EQ(pool.QueuedTasksForTest(), 3u);
    // The destructor interrupts the running task, which then returns.
  }
  EXPECT_TRUE(saw_interrupt.load());
  // The worker sets the future before it looks at the pool's state again, so the status is there
  // even though the pool no longer exists.
  EXPECT_EQ(first.Wait().code(), INTERRUPTED);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(deletions.load(), 3);
}

TEST(ThreadPoolTest, WorkersMadeUpFrontStartWithThePool) {
  std::atomic<int> runs{0};
  std::vector<std::unique_ptr<Future>> futures;
  for (int i = 0; i < 6; ++i) futures.emplace_back(new Future);
  {
    ThreadPool pool(3, true);
    EXPECT_EQ(pool.NumThreadsForTest(), 3u);
    // Workers made by the constructor are not added to the idle count; only those made by
    // ScheduleWithFuture are.
    EXPECT_EQ(pool.IdleCountForTest(), 0);
    EXPECT_FALSE(pool.StartedForTest());
    ASSERT_TRUE(pool.Start().ok());
    EXPECT_TRUE(pool.StartedForTest());
    for (auto& future : futures) {
      ASSERT_TRUE(pool.ScheduleWithFuture(new CountingTask(&runs, nullptr),
                                          future.get())
                      .ok());
    }
    for (auto& future : futures) EXPECT_TRUE(future->Wait().ok());
    // The pool is at its limit from the start, so six tasks add no workers.
    EXPECT_EQ(pool.NumThreadsForTest(), 3u);
    // A second Start leaves the running workers alone.
    EXPECT_TRUE(pool.Start().ok());
  }
  EXPECT_EQ(runs.load(), 6);
}

TEST(ThreadPoolTest, WorkQueuedBeforeStartRunsOnceStarted) {
  std::atomic<int> runs{0};
  Future future;
  {
    ThreadPool pool(2, false);
    ASSERT_TRUE(
        pool.ScheduleWithFuture(new CountingTask(&runs, nullptr), &future).ok());
    // The worker exists but is not running yet.
    EXPECT_EQ(pool.NumThreadsForTest(), 1u);
    // The new worker is counted as idle when it is made, and the count drops only when it takes a
    // task.
    EXPECT_EQ(pool.IdleCountForTest(), 1);
    EXPECT_EQ(runs.load(), 0);
    ASSERT_TRUE(pool.Start().ok());
    EXPECT_TRUE(future.Wait().ok());
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(ThreadPoolTest, NeverStartedPoolWithWorkersIsDestroyedCleanly) {
  base::AndroidLogCapture log;
  osvi_testing::StderrCapture err;
  std::atomic<int> deletions{0};
  {
    ThreadPool pool(2, true);
    ASSERT_TRUE(
        pool.ScheduleWithFuture(new CountingTask(nullptr, &deletions), nullptr)
            .ok());
  }
  // Joining unstarted workers returns at once, after which JoinAll deletes the queued task; no
  // thread was ever created.
  EXPECT_EQ(deletions.load(), 1);
  EXPECT_TRUE(log.Take().empty());
  EXPECT_EQ(err.Take(), "");
}

TEST(ThreadPoolTest, ManyTasksFromSeveralSchedulers) {
  constexpr int kSchedulers = 3;
  const int kTasksEach = vorn::RaceTestOps(33000);
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  std::vector<std::unique_ptr<Future>> futures;
  // All futures exist before the schedulers start, so the vector does not grow while several
  // threads index it.
  for (int i = 0; i < kSchedulers * kTasksEach; ++i) {
    futures.emplace_back(new Future);
  }
  {
    ThreadPool pool(4, false);
    ASSERT_TRUE(pool.Start().ok());
    std::vector<std::thread> schedulers;
    std::atomic<int> refused{0};
    vorn::StartingGate gate(kSchedulers);
    for (int s = 0; s < kSchedulers; ++s) {
      schedulers.emplace_back([&, s] {
        gate.ArriveAndWait();
        for (int i = 0; i < kTasksEach; ++i) {
          // Each scheduler has its own range of futures: with 1000 tasks each, scheduler 1 uses
          // 1000 to 1999. No future is shared by two tasks. The scheduler's number is captured by
          // value, because the loop variable goes on changing.
          const Status status = pool.ScheduleWithFuture(
              new CountingTask(&runs, &deletions),
              futures[s * kTasksEach + i].get());
          if (!status.ok()) refused.fetch_add(1);
        }
      });
    }
    for (std::thread& t : schedulers) t.join();
    EXPECT_EQ(refused.load(), 0);
    for (auto& future : futures) EXPECT_TRUE(future->Wait().ok());
    // Only bounds can be checked, since the number of workers depends on how fast tasks finish
    // compared with how fast they arrive.
    EXPECT_LE(pool.NumThreadsForTest(), 4u);
    EXPECT_GE(pool.NumThreadsForTest(), 1u);
  }
  EXPECT_EQ(runs.load(), kSchedulers * kTasksEach);
  EXPECT_EQ(deletions.load(), kSchedulers * kTasksEach);
}

}  // namespace
}  // namespace tamsa
