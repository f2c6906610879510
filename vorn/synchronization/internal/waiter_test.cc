#include "vorn/synchronization/internal/waiter.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "vorn/base/internal/sysinfo.h"
#include "vorn/synchronization/internal/thread_record.h"

namespace vorn {
namespace synchronization_internal {
namespace {

KernelTimeout SecondsFromNow(int seconds) {
  return KernelTimeout::FromAbsoluteNanos(base_internal::ClockNow() +
                                          int64_t{seconds} * 1000000000);
}

TEST(ThreadRecordTest, MadeOnceAlignedAndFoundAgain) {
  ThreadRecord* record = CurrentThreadRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % 256, 0u);
  EXPECT_EQ(LookupThreadRecord(), record);
  EXPECT_EQ(CurrentThreadRecord(), record);
  EXPECT_EQ(record->state.load(), 0);
  EXPECT_EQ(record->waitp, nullptr);
  EXPECT_EQ(record->sem.ValueForTest(), 0);
}

TEST(ThreadRecordTest, ExitedThreadsRecordIsReused) {
  ThreadRecord* first = nullptr;
  std::thread a([&] { first = CurrentThreadRecord(); });
  a.join();
  ThreadRecord* second = nullptr;
  std::thread b([&] {
    EXPECT_EQ(LookupThreadRecord(), nullptr);
    second = CurrentThreadRecord();
  });
  b.join();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, CurrentThreadRecord());
}

TEST(ThreadRecordTest, ReusedRecordStartsClean) {
  // The exiting thread leaves posts, a priority and idle state behind.
  ThreadRecord* first = nullptr;
  std::thread a([&] {
    first = CurrentThreadRecord();
    ThreadSemaphore::Post(first);
    ThreadSemaphore::Post(first);
    first->priority = 7;
    first->next_priority_read_time = 123;
    first->readers = 0x300;
    first->ticker.store(90);
    first->is_idle.store(true);
  });
  a.join();
  ThreadRecord* second = nullptr;
  std::thread b([&] { second = CurrentThreadRecord(); });
  b.join();
  ASSERT_EQ(first, second);
  EXPECT_EQ(second->sem.ValueForTest(), 0);
  EXPECT_EQ(second->priority, 0);
  EXPECT_EQ(second->next_priority_read_time, 0);
  EXPECT_EQ(second->readers, 0);
  EXPECT_EQ(second->state.load(), 0);
  EXPECT_EQ(second->waitp, nullptr);
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(second->ticker.load(), 0);
  EXPECT_EQ(second->wait_start.load(), 0);
  EXPECT_FALSE(second->is_idle.load());
  EXPECT_FALSE(second->lock.IsHeld());
}

TEST(ThreadSemaphoreTest, PostsBeforeWaitsAreKept) {
  ThreadRecord* self = CurrentThreadRecord();
  ThreadSemaphore::Post(self);
  ThreadSemaphore::Post(self);
  EXPECT_TRUE(ThreadSemaphore::Wait(KernelTimeout::Never()));
  EXPECT_TRUE(ThreadSemaphore::Wait(SecondsFromNow(30)));
  EXPECT_EQ(self->sem.ValueForTest(), 0);
  EXPECT_EQ(self->wait_start.load(), 0);
}

TEST(ThreadSemaphoreTest, PastDeadlineTimesOut) {
  EXPECT_FALSE(ThreadSemaphore::Wait(KernelTimeout::FromAbsoluteNanos(1)));
  EXPECT_FALSE(ThreadSemaphore::Wait(
      KernelTimeout::FromAbsoluteNanos(base_internal::ClockNow() - 1000)));
  // A deadline a few milliseconds away passes too.
  EXPECT_FALSE(ThreadSemaphore::Wait(KernelTimeout::FromAbsoluteNanos(
      base_internal::ClockNow() + 3000000)));
}

TEST(ThreadSemaphoreTest, PostFromAnotherThreadWakesTheSleeper) {
  std::atomic<ThreadRecord*> sleeper{nullptr};
  std::atomic<int> woken{0};
  std::thread t([&] {
    sleeper = CurrentThreadRecord();
    for (int i = 0; i < 3; ++i) {
      if (ThreadSemaphore::Wait(SecondsFromNow(60))) ++woken;
    }
  });
  while (sleeper.load() == nullptr) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ThreadSemaphore::Post(sleeper.load());
  }
  t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(FutexCounterTest, ManyPostersOneWaiter) {
  FutexCounter counter;
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&] {
      for (int k = 0; k < 100; ++k) counter.Post();
    });
  }
  for (int k = 0; k < 400; ++k) ASSERT_TRUE(counter.Wait(SecondsFromNow(60)));
  for (auto& p : posters) p.join();
  EXPECT_EQ(counter.ValueForTest(), 0);
}

}  // namespace
}  // namespace synchronization_internal
}  // namespace vorn
