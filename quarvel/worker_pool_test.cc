#include "quarvel/worker_pool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <set>
#include <vector>

namespace quarvel {
namespace {

// Workers live until the process ends, so the pools they belong to must too.
GemmWorkerPool* NewPersistentPool(ThreadCreator create = pthread_create,
                                  int32_t poll_rounds = kPollRounds) {
  static std::vector<GemmWorkerPool*>* pools = new std::vector<GemmWorkerPool*>;
  pools->push_back(new GemmWorkerPool(create, poll_rounds));
  return pools->back();
}

// What one task saw when it ran; written by the task's thread, read by the
// test after RunTasks returned.
struct TaskRecord {
  int runs = 0;
  pthread_t thread{};
  GemmAllocator* allocator = nullptr;
  uint64_t value = 0;
};

// Grows from test to test, so RunRecorded compares differences rather than totals.
std::atomic<int> g_deleted{0};

class RecordingTask : public GemmTask {
 public:
  RecordingTask(TaskRecord* record, uint64_t seed, int32_t sleep_ms = 0)
      : record_(record), seed_(seed), sleep_ms_(sleep_ms) {}
  ~RecordingTask() override { g_deleted.fetch_add(1); }
  void Run() override {
    if (sleep_ms_ > 0) {
      // sleep_ms has to stay below 1000, as tv_nsec must be less than one second; 60 gives
      // 60000000.
      const timespec pause{0, static_cast<long>(sleep_ms_) * 1000000L};
      nanosleep(&pause, nullptr);
    }
    record_->runs += 1;
    record_->thread = pthread_self();
    record_->allocator = scratch_allocator;
    uint64_t v = seed_;
    // Unsigned arithmetic wraps modulo 2^64, so the result depends only on the seed and
    // ExpectedValue can repeat it.
    for (int i = 0; i < 100; ++i) v = v * 6364136223846793005ull + 1442695040888963407ull;
    record_->value = v;
  }

 private:
  TaskRecord* record_;
  uint64_t seed_;
  int32_t sleep_ms_;
};

uint64_t ExpectedValue(uint64_t seed) {
  for (int i = 0; i < 100; ++i) seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  return seed;
}

// Runs `count` recording tasks and returns what they saw.
std::vector<TaskRecord> RunRecorded(GemmWorkerPool* pool, int32_t count, int32_t sleep_ms = 0) {
  std::vector<TaskRecord> records(count);
  std::vector<GemmTask*> tasks;
  // The records vector has its full size already, so these pointers stay valid while the tasks
  // write.
  for (int32_t i = 0; i < count; ++i) tasks.push_back(new RecordingTask(&records[i], i, sleep_ms));
  const int deleted_before = g_deleted.load();
  pool->RunTasks(tasks.data(), count);
  EXPECT_EQ(g_deleted.load() - deleted_before, count);
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(records[i].runs, 1) << "task " << i;
    EXPECT_EQ(records[i].value, ExpectedValue(i));
  }
  return records;
}

TEST(WorkerPoolTest, OneTaskRunsOnTheCallerAndCreatesNoWorker) {
  GemmWorkerPool* pool = NewPersistentPool();
  const std::vector<TaskRecord> records = RunRecorded(pool, 1);
  EXPECT_EQ(pool->WorkerCount(), 0);
  EXPECT_TRUE(pthread_equal(records[0].thread, pthread_self()));
  EXPECT_EQ(records[0].allocator, &pool->caller_allocator);
}

TEST(WorkerPoolTest, ThreeTasksOnAFreshPoolUseTwoNewWorkers) {
  GemmWorkerPool* pool = NewPersistentPool();
  const std::vector<TaskRecord> records = RunRecorded(pool, 3);
  ASSERT_EQ(pool->WorkerCount(), 2);
  EXPECT_FALSE(pthread_equal(records[0].thread, pthread_self()));
  EXPECT_FALSE(pthread_equal(records[1].thread, pthread_self()));
  EXPECT_FALSE(pthread_equal(records[0].thread, records[1].thread));
  EXPECT_TRUE(pthread_equal(records[2].thread, pthread_self()));
  EXPECT_EQ(records[0].allocator, &pool->worker_list[0]->own_allocator);
  EXPECT_EQ(records[1].allocator, &pool->worker_list[1]->own_allocator);
  EXPECT_EQ(records[2].allocator, &pool->caller_allocator);
  EXPECT_TRUE(pthread_equal(records[0].thread, pool->worker_list[0]->handle));
}

TEST(WorkerPoolTest, WorkersAreCreatedOnlyWhenMoreAreNeededAndReused) {
  GemmWorkerPool* pool = NewPersistentPool();
  RunRecorded(pool, 3);
  GemmWorker* first = pool->worker_list[0];
  GemmWorker* second = pool->worker_list[1];
  // needed is 4 with 2 workers present, so GrowTo adds 2. It may move worker_list, but the workers
  // it points to stay where they are.
  const std::vector<TaskRecord> grown = RunRecorded(pool, 5);
  ASSERT_EQ(pool->WorkerCount(), 4);
  EXPECT_EQ(pool->worker_list[0], first);
  EXPECT_EQ(pool->worker_list[1], second);
  std::set<pthread_t> threads;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(pthread_equal(grown[i].thread, pool->worker_list[i]->handle));
    threads.insert(grown[i].thread);
  }
  EXPECT_EQ(threads.size(), 4u);
  // Fewer tasks than workers: the others stay idle.
  const std::vector<TaskRecord> fewer = RunRecorded(pool, 2);
  EXPECT_EQ(pool->WorkerCount(), 4);
  EXPECT_TRUE(pthread_equal(fewer[0].thread, pool->worker_list[0]->handle));
  // The phases can be read right away: a worker stores Idle before its count-down lets RunTasks
  // return.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pool->worker_list[i]->phase.load(), kIdle);
}

// Any non-zero result makes GrowTo treat the start as failed.
int FailToCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return 11; }

std::atomic<int> g_creations_left{0};
int CreateOnlyWhileAllowed(pthread_t* thread, const pthread_attr_t* attr,
                           void* (*start)(void*), void* arg) {
  // fetch_sub returns the value before the subtraction: with 1 left, the first call sees 1 and
  // creates, the second sees 0 and fails. Further calls drive it below zero, so the test stores a
  // fresh budget before it wants more threads.
  if (g_creations_left.fetch_sub(1) <= 0) return 11;
  return pthread_create(thread, attr, start, arg);
}

TEST(WorkerPoolTest, TasksWithoutAWorkerRunOnTheCaller) {
  GemmWorkerPool* none = NewPersistentPool(&FailToCreate);
  for (int round = 0; round < 2; ++round) {
    const std::vector<TaskRecord> records = RunRecorded(none, 4);
    EXPECT_EQ(none->WorkerCount(), 0);
    for (const TaskRecord& r : records) {
      EXPECT_TRUE(pthread_equal(r.thread, pthread_self()));
      EXPECT_EQ(r.allocator, &none->caller_allocator);
    }
  }

  g_creations_left.store(1);
  GemmWorkerPool* one = NewPersistentPool(&CreateOnlyWhileAllowed);
  // Three workers are wanted: the first starts, the second is refused and GrowTo stops there, so
  // tasks 1 to 3 fall to the caller.
  const std::vector<TaskRecord> records = RunRecorded(one, 4);
  ASSERT_EQ(one->WorkerCount(), 1);
  EXPECT_TRUE(pthread_equal(records[0].thread, one->worker_list[0]->handle));
  EXPECT_EQ(records[0].allocator, &one->worker_list[0]->own_allocator);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(pthread_equal(records[i].thread, pthread_self()));
  // Creation is tried again by the next call that needs more workers.
  g_creations_left.store(8);
  RunRecorded(one, 4);
  EXPECT_EQ(one->WorkerCount(), 3);
}

TEST(WorkerPoolTest, TenThousandHandOversLoseNoTaskAndNoResult) {
  // Short polls: most waits block and are woken, which is where a lost
  // wake-up would hang; and eight threads spinning for half a million polls
  // each would hold the machine's cores for minutes.
  GemmWorkerPool* pool = NewPersistentPool(pthread_create, 2000);
  uint32_t s = 12345;
  std::vector<TaskRecord> records(8);
  std::vector<GemmTask*> tasks(8);
  for (int iteration = 0; iteration < 10000; ++iteration) {
    // The fixed seed makes runs repeat. Taking the upper bits avoids the short cycles of the low
    // ones, and a remainder of 0 to 6 gives 2 to 8 tasks. The first step yields s = 87628868,
    // whose upper half 1337 is a multiple of 7, so count is 2.
    s = s * 1664525u + 1013904223u;
    const int32_t count = 2 + static_cast<int32_t>((s >> 16) % 7);
    for (int32_t i = 0; i < count; ++i) {
      records[i] = TaskRecord{};
      // i stays below 8, so no seed occurs twice in the run. The multiplier in Run is odd, so
      // distinct seeds give distinct values, and one left from another hand-over cannot pass.
      tasks[i] = new RecordingTask(&records[i], static_cast<uint64_t>(iteration) * 8 + i);
    }
    pool->RunTasks(tasks.data(), count);
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(records[i].runs, 1) << "iteration " << iteration << " task " << i;
      ASSERT_EQ(records[i].value, ExpectedValue(static_cast<uint64_t>(iteration) * 8 + i));
    }
  }
  // The largest draw, 8 tasks, needs 7 workers, and the pool does not shrink.
  EXPECT_EQ(pool->WorkerCount(), 7);
}

// Sleeps a millisecond at a time until `done` holds or ten seconds have
// passed; returns whether it holds.
template <typename Done>
bool SleepUntil(Done done) {
  for (int ms = 0; ms < 10000 && !done(); ++ms) {
    const timespec pause{0, 1000000L};
    nanosleep(&pause, nullptr);
  }
  return done();
}

// Holds its worker until the caller's wait for the tasks has blocked on the
// condition variable (its count of blocked waits has passed `blocked`), so
// that the wait outlasts its polls however fast the machine is.
class HoldUntilTheCallerBlocks : public GemmTask {
 public:
  HoldUntilTheCallerBlocks(const ReadyCounter* counter, int32_t blocked, TaskRecord* record)
      : counter_(counter), blocked_(blocked), record_(record) {}
  void Run() override {
    SleepUntil([&] { return counter_->blocked_waits.load() > blocked_; });
    record_->runs += 1;
    record_->thread = pthread_self();
  }

 private:
  const ReadyCounter* counter_;
  int32_t blocked_;
  TaskRecord* record_;
};

TEST(WorkerPoolTest, WaitsThatOutlastThePollsBlockAndWakeUp) {
  // Short polls, so that every wait that lasts blocks soon.
  GemmWorkerPool* pool = NewPersistentPool(pthread_create, 100);
  RunRecorded(pool, 3);
  ASSERT_EQ(pool->WorkerCount(), 2);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int32_t caller_blocked = pool->ready_counter.blocked_waits.load();
    int32_t idle_blocked[2];
    for (int i = 0; i < 2; ++i) idle_blocked[i] = pool->worker_list[i]->blocked_waits.load();
    std::vector<TaskRecord> records(3);
    GemmTask* tasks[3] = {
        new HoldUntilTheCallerBlocks(&pool->ready_counter, caller_blocked, &records[0]),
        new HoldUntilTheCallerBlocks(&pool->ready_counter, caller_blocked, &records[1]),
        new RecordingTask(&records[2], 2)};
    pool->RunTasks(tasks, 3);
    // The caller's wait blocked, and the workers' count-down woke it.
    EXPECT_GT(pool->ready_counter.blocked_waits.load(), caller_blocked);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i].runs, 1) << "task " << i;
    // The tasks ran on the workers, woken from the waits they blocked in
    // while idle (in the round before, or after the first run).
    EXPECT_TRUE(pthread_equal(records[0].thread, pool->worker_list[0]->handle));
    EXPECT_TRUE(pthread_equal(records[1].thread, pool->worker_list[1]->handle));
    // Idle again, each worker outlasts its polls and blocks.
    for (int i = 0; i < 2; ++i) {
      const GemmWorker* worker = pool->worker_list[i];
      EXPECT_TRUE(SleepUntil([&] { return worker->blocked_waits.load() > idle_blocked[i]; }))
          << "worker " << i;
    }
  }
  // The last blocked workers wake for the next tasks too.
  const std::vector<TaskRecord> last = RunRecorded(pool, 3);
  EXPECT_TRUE(pthread_equal(last[0].thread, pool->worker_list[0]->handle));
  EXPECT_TRUE(pthread_equal(last[1].thread, pool->worker_list[1]->handle));
}

// No other thread takes part, so each wait has to see zero on its first load; blocking would hang
// the test.
TEST(WorkerPoolTest, ReadyCounterWaitReturnsAtZero) {
  ReadyCounter counter;
  counter.Set(0);
  counter.WaitForZero();
  counter.Set(2);
  counter.CountDown();
  EXPECT_EQ(counter.remaining.load(), 1);
  counter.CountDown();
  counter.WaitForZero();
  EXPECT_EQ(counter.remaining.load(), 0);
}

}  // namespace
}  // namespace quarvel
