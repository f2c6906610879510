/*
 * Exercises the per-thread record and the semaphore inside it: making, aligning and reusing a
 * record, then keeping posts, timing out, and telling the allocator about idle threads. Tests with
 * a sleeping thread publish its record through an atomic pointer, and the main thread then posts
 * or wakes through that pointer. Tests that watch the idle hooks swap the process-wide malloc
 * extension and restore the saved one at the end. The main thread's record is shared between
 * tests, so posts made to it are taken back before a test ends.
 */
#include "vorn/synchronization/internal/waiter.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "vorn/base/internal/malloc_extension.h"
#include "vorn/base/internal/race_test_size.h"
#include "vorn/base/internal/sysinfo.h"
#include "vorn/synchronization/internal/thread_record.h"

namespace vorn {
namespace synchronization_internal {
namespace {

KernelTimeout SecondsFromNow(int seconds) {
  // Widened before multiplying: 30 seconds is 30000000000 ns, which does not fit in 32 bits.
  return KernelTimeout::FromAbsoluteNanos(base_internal::ClockNow() +
                                          int64_t{seconds} * 1000000000);
}

TEST(ThreadRecordTest, MadeOnceAlignedAndFoundAgain) {
  ThreadRecord* record = CurrentThreadRecord();
  ASSERT_NE(record, nullptr);
  // The mutex word keeps its flags in the low eight bits (kMuLow, 0xff) and a record's address
  // above them, so those address bits must be zero.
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
  // Joined before the second thread starts, so the two never need a record at the same time.
  a.join();
  ThreadRecord* second = nullptr;
  std::thread b([&] {
    // A lookup alone must not make a record, nor find the one the exited thread had.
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
    // Posts that nobody takes. If they were carried over, the next owner's first waits would
    // return with nobody having woken it.
    ThreadSemaphore::Post(first);
    ThreadSemaphore::Post(first);
    first->priority = 7;
    first->next_priority_read_time = 123;
    // Holds are counted in steps of kMuOne (0x100), so this reads as three readers.
    first->readers = 0x300;
    first->ticker.store(90);
    first->is_idle.store(true);
  });
  a.join();
  ThreadRecord* second = nullptr;
  std::thread b([&] { second = CurrentThreadRecord(); });
  b.join();
  // Fatal, because the checks below prove nothing about reuse if the second thread got a different
  // record.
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

TEST(ThreadRecordTest, MakingARecordKeepsTheThreadsSignalMask) {
  // Every signal is blocked while the record is stored, then the thread's
  // own mask comes back.
  std::thread t([] {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
    // Confirms that the next call really makes a record instead of finding one.
    ASSERT_EQ(LookupThreadRecord(), nullptr);
    ASSERT_NE(CurrentThreadRecord(), nullptr);
    sigset_t after;
    // With a null new set, this only reads the mask.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int signal : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGALRM}) {
      // SIGUSR1 still blocked shows that the mask was not simply cleared; the others unblocked
      // show that the block on every signal was lifted.
      EXPECT_EQ(sigismember(&after, signal), signal == SIGUSR1 ? 1 : 0) << signal;
    }
  });
  t.join();
}

TEST(ThreadSemaphoreTest, PostsBeforeWaitsAreKept) {
  ThreadRecord* self = CurrentThreadRecord();
  ThreadSemaphore::Post(self);
  ThreadSemaphore::Post(self);
  // With no deadline, a lost post would show up as a hang here.
  EXPECT_TRUE(ThreadSemaphore::Wait(KernelTimeout::Never()));
  EXPECT_TRUE(ThreadSemaphore::Wait(SecondsFromNow(30)));
  EXPECT_EQ(self->sem.ValueForTest(), 0);
  EXPECT_EQ(self->wait_start.load(), 0);
}

TEST(ThreadSemaphoreTest, PastDeadlineTimesOut) {
  EXPECT_FALSE(ThreadSemaphore::Wait(KernelTimeout::FromAbsoluteNanos(1)));
  EXPECT_FALSE(ThreadSemaphore::Wait(
      KernelTimeout::FromAbsoluteNanos(base_internal::ClockNow() - 1000)));
  // A deadline a few milliseconds away passes too, and not early. (The
  // clock counts whole microseconds, and so does the deadline.)
  const int64_t deadline = base_internal::ClockNow() + 3000000;
  EXPECT_FALSE(ThreadSemaphore::Wait(KernelTimeout::FromAbsoluteNanos(deadline)));
  EXPECT_GE(base_internal::ClockNow(), deadline);
}

TEST(ThreadSemaphoreTest, PostFromAnotherThreadWakesTheSleeper) {
  std::atomic<ThreadRecord*> sleeper{nullptr};
  std::atomic<int> woken{0};
  std::thread t([&] {
    // Published before the first wait. A post that comes before the thread sleeps is counted, so
    // the main thread need not know whether it is asleep yet.
    sleeper = CurrentThreadRecord();
    for (int i = 0; i < 3; ++i) {
      if (ThreadSemaphore::Wait(SecondsFromNow(60))) ++woken;
    }
  });
  while (sleeper.load() == nullptr) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    // Gives the thread time to fall asleep, so that posts tend to meet a real sleeper; the result
    // does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ThreadSemaphore::Post(sleeper.load());
  }
  t.join();
  EXPECT_EQ(woken.load(), 3);
}

class CountingExtension : public base_internal::MallocExtension {
 public:
  void MarkThreadIdle() override { idle.fetch_add(1); }
  void MarkThreadBusy() override { busy.fetch_add(1); }
  // Atomic, since the sleeping thread calls the hooks while the main thread reads the counts.
  std::atomic<int> idle{0};
  std::atomic<int> busy{0};
};

// Wakes the sleeper of `counter` without a post, once it sleeps again after
// its previous wake-up (so that it has finished looking at that one).
void WakeWithoutPost(FutexCounter* counter) {
  while (counter->Wake() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TEST(ThreadSemaphoreTest, EmptyWakeupAfterALongWaitMarksTheThreadIdle) {
  base_internal::MallocExtension* const saved = base_internal::MallocExtension::instance();
  CountingExtension counting;
  base_internal::MallocExtension::SetInstanceForTest(&counting);
  std::atomic<ThreadRecord*> sleeper{nullptr};
  std::atomic<bool> woken{false};
  std::thread t([&] {
    ThreadRecord* self = CurrentThreadRecord();
    // A nonzero start lets the main thread see the wait begin. Idle time counts from here: 65 - 5
    // = 60 ticks is short of kIdleTicks, 66 - 5 = 61 reaches it.
    self->ticker.store(5);
    sleeper = self;
    woken = ThreadSemaphore::Wait(SecondsFromNow(60));
    EXPECT_FALSE(self->is_idle.load());
    EXPECT_EQ(self->wait_start.load(), 0);
  });
  while (sleeper.load() == nullptr || sleeper.load()->wait_start.load() != 5) {
    std::this_thread::yield();
  }
  ThreadRecord* record = sleeper.load();
  // 60 ticks is not yet idle.
  record->ticker.store(65);
  WakeWithoutPost(&record->sem);
  // Succeeds only once the thread sleeps again, so the first wake-up has been fully handled before
  // the checks. This second one may still be in progress, but it sees the same ticks.
  WakeWithoutPost(&record->sem);
  EXPECT_FALSE(record->is_idle.load());
  EXPECT_EQ(counting.idle.load(), 0);
  // 61 is; later empty wake-ups do not tell the allocator again.
  record->ticker.store(66);
  WakeWithoutPost(&record->sem);
  WakeWithoutPost(&record->sem);
  EXPECT_TRUE(record->is_idle.load());
  EXPECT_EQ(counting.idle.load(), 1);
  WakeWithoutPost(&record->sem);
  WakeWithoutPost(&record->sem);
  EXPECT_EQ(counting.idle.load(), 1);
  EXPECT_EQ(counting.busy.load(), 0);
  // The post ends the wait, and the thread is busy again.
  ThreadSemaphore::Post(record);
  t.join();
  EXPECT_TRUE(woken.load());
  EXPECT_EQ(counting.idle.load(), 1);
  EXPECT_EQ(counting.busy.load(), 1);
  // The sleeper has been joined by now, so it cannot call into `counting` after that leaves the
  // stack.
  base_internal::MallocExtension::SetInstanceForTest(saved);
}

TEST(ThreadSemaphoreTest, WaitThatTakesAPostAtOnceStaysBusy) {
  base_internal::MallocExtension* const saved = base_internal::MallocExtension::instance();
  CountingExtension counting;
  base_internal::MallocExtension::SetInstanceForTest(&counting);
  ThreadRecord* self = CurrentThreadRecord();
  // Far beyond kIdleTicks, yet a wait that finds its post at once has no empty wake-up, and only
  // those can mark a thread idle.
  self->ticker.store(1000);
  ThreadSemaphore::Post(self);
  EXPECT_TRUE(ThreadSemaphore::Wait(KernelTimeout::Never()));
  EXPECT_EQ(counting.idle.load(), 0);
  EXPECT_EQ(counting.busy.load(), 0);
  self->ticker.store(0);
  base_internal::MallocExtension::SetInstanceForTest(saved);
}

TEST(FutexCounterTest, ManyPostersOneWaiter) {
  const int per_poster = RaceTestOps(25000);
  FutexCounter counter;
  StartingGate gate(4);
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&] {
      gate.ArriveAndWait();
      for (int k = 0; k < per_poster; ++k) counter.Post();
    });
  }
  // Exactly one wait for each post, 4 * 25000 = 100000 at full size. A lost post makes a wait time
  // out; a post counted twice leaves the final value above zero.
  for (int k = 0; k < 4 * per_poster; ++k) ASSERT_TRUE(counter.Wait(SecondsFromNow(60)));
  for (auto& p : posters) p.join();
  EXPECT_EQ(counter.ValueForTest(), 0);
}

}  // namespace
}  // namespace synchronization_internal
}  // namespace vorn
