/*
 * Checks the spin lock, its back-off, the lock-word wait and CallOnce, largely by reading the
 * words that hold their state. Where a test depends on another thread already waiting, it polls
 * the word until the waiter's mark appears and only then lets the holder go on, so the contended
 * path is certain to be taken. The profile hook and the spin count outlive a test, so the tests
 * that change them end by setting them to null or 0.
 */
#include "vorn/base/internal/spinlock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "vorn/base/internal/call_once.h"
#include "vorn/base/internal/race_test_size.h"
#include "vorn/base/internal/spinlock_wait.h"

namespace vorn {
namespace base_internal {
namespace {

TEST(SpinLockTest, UncontendedUseLeavesWordClear) {
  SpinLock plain;
  plain.Lock();
  EXPECT_EQ(plain.WordForTest(), 1u);
  plain.Unlock();
  EXPECT_EQ(plain.WordForTest(), 0u);

  // Cooperative mode adds 2 to the word: 2 when free, 3 when held. Unlock writes back only that
  // bit, so the mode survives a release.
  SpinLock cooperative(SCHEDULE_COOPERATIVE_AND_KERNEL);
  EXPECT_EQ(cooperative.WordForTest(), 2u);
  cooperative.Lock();
  EXPECT_EQ(cooperative.WordForTest(), 3u);
  cooperative.Unlock();
  EXPECT_EQ(cooperative.WordForTest(), 2u);
}

TEST(SpinLockTest, TryLockFailsWhileHeld) {
  SpinLock lock;
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
}

TEST(SpinLockTest, WaitTimePacking) {
  // 1000 ticks lose their low 7 bits, 1000 >> 7 = 7, and move above the three low bits, 7 << 3 =
  // 56. Decoding gives 7 << 7 = 896, so up to 127 ticks of such a wait are lost.
  EXPECT_EQ(SpinLock::EncodeWaitTicks(5000, 6000), 56u);
  EXPECT_EQ(SpinLock::DecodeWaitTicks(56), 896);
  EXPECT_EQ(SpinLock::EncodeWaitTicks(0, 127), 0u);
  // 128 ticks would pack to 8, the sleeper mark.
  EXPECT_EQ(SpinLock::EncodeWaitTicks(0, 128), 16u);
  EXPECT_EQ(SpinLock::EncodeWaitTicks(0, 256), 16u);
  // A wait too long for the 29 bits is capped with all of them set; the low three stay clear.
  EXPECT_EQ(SpinLock::EncodeWaitTicks(0, int64_t{1} << 62), 0xfffffff8u);
  EXPECT_EQ(SpinLock::EncodeWaitTicks(10, 0), 0u);
}

// The hook is a plain function pointer and cannot capture, so its results go to globals;
// `profiled_ticks` keeps only the latest wait.
std::atomic<int> profiled_calls{0};
std::atomic<int64_t> profiled_ticks{0};
void RecordProfile(const void*, int64_t ticks) {
  profiled_calls.fetch_add(1);
  profiled_ticks.store(ticks);
}

TEST(SpinLockTest, ContendedAcquireRecordsItsWaitAndReportsOnUnlock) {
  SpinLock::SetProfileHookForTest(RecordProfile);
  profiled_calls = 0;
  SpinLock lock;
  lock.Lock();
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    lock.Lock();
    acquired = true;
  });
  // Wait until the waiter has marked itself asleep, then hold on a little so
  // that its wait is long enough to be recorded.
  while (lock.WordForTest() < SpinLock::kSpinLockSleeper) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  lock.Unlock();
  while (!acquired) std::this_thread::yield();
  // The waiter ends while still holding the lock. The word names no owner, so this thread can read
  // the recorded wait and release the lock itself.
  waiter.join();
  const uint32_t word = lock.WordForTest();
  EXPECT_EQ(word & 7u, 1u);
  EXPECT_GT(word, 15u);  // a wait of at least about 2 ms is stored
  lock.Unlock();
  EXPECT_EQ(lock.WordForTest(), 0u);
  EXPECT_GE(profiled_calls.load(), 1);
  EXPECT_EQ(profiled_ticks.load(), SpinLock::DecodeWaitTicks(word));
  SpinLock::SetProfileHookForTest(nullptr);
}

TEST(SpinLockTest, ReleaseWithOnlyTheSleeperMarkReportsNoWait) {
  SpinLock::SetProfileHookForTest(RecordProfile);
  profiled_calls = 0;
  SpinLock lock;
  lock.Lock();  // uncontended: no wait recorded
  std::atomic<bool> acquired{false};
  std::atomic<bool> release{false};
  std::thread waiter([&] {
    lock.Lock();
    acquired = true;
    while (!release) std::this_thread::yield();
    lock.Unlock();
  });
  while (lock.WordForTest() != (SpinLock::kSpinLockSleeper | SpinLock::kSpinLockHeld)) {
    std::this_thread::yield();
  }
  lock.Unlock();  // old word 9: a sleeper, but no wait of this holder to report
  // Read before `release` is set: until then the waiter keeps the lock, and its own Unlock may
  // report a wait and raise the count.
  EXPECT_EQ(profiled_calls.load(), 0);
  while (!acquired) std::this_thread::yield();
  release = true;
  waiter.join();
  SpinLock::SetProfileHookForTest(nullptr);
}

TEST(SpinLockTest, ThreadsCountUnderTheLock) {
  const int per_thread = RaceTestOps(25000);
  // With 0 the waiters back off at once; with 1000 they first spin on reads. Both paths have to
  // keep the count exact.
  for (int spins : {0, 1000}) {
    SpinLock::SetSpinCount(spins);
    SpinLock lock;
    // Not atomic: without mutual exclusion, increments could be lost and the total would fall
    // short.
    int counter = 0;
    StartingGate gate(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        gate.ArriveAndWait();
        for (int i = 0; i < per_thread; ++i) {
          SpinLockGuard guard(&lock);
          ++counter;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * per_thread);
    EXPECT_EQ(lock.WordForTest() & 1u, 0u);
  }
  SpinLock::SetSpinCount(0);
}

TEST(BackoffTest, SpansGrowWithTheLoopCount) {
  // From one state, each loop count's span is the low 48 bits of the next
  // state shifted right by 28 - min(loop, 32) / 8: every eighth loop count
  // doubles it, up to sixteen times the first loops' from loop 32 on.
  constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;
  for (uint64_t state : {uint64_t{1}, uint64_t{0x123456789abc}, ~uint64_t{0}}) {
    const uint64_t next = (state * 0x5DEECE66DULL + 11) & kLow48;
    ASSERT_GE(next, uint64_t{1} << 28) << state;  // so that the first span is not 0
    int64_t spans[41];
    for (int loop = 0; loop <= 40; ++loop) {
      // NextBackoffNanos advances the state, so it is put back before each call; otherwise the
      // spans of different loop counts would come from different numbers.
      SetBackoffStateForTest(state);
      spans[loop] = NextBackoffNanos(loop);
      // State 1 gives next = 25214903928, so the span is 93 at loop 0, 187 at loop 8 and 1502 at
      // loop 32.
      EXPECT_EQ(spans[loop], static_cast<int64_t>(next >> (28 - std::min(loop, 32) / 8)))
          << state << " " << loop;
      if (loop > 0) {
        EXPECT_GE(spans[loop], spans[loop - 1]) << state << " " << loop;
      }
    }
    EXPECT_LT(spans[7], int64_t{1} << 20) << state;  // about 1 ms at most
    EXPECT_GT(spans[8], spans[7]) << state;
    EXPECT_GE(spans[32], 16 * spans[0]) << state;
    EXPECT_EQ(spans[40], spans[32]) << state;
  }
}

// A lock may be taken between a failed call and the read of its errno, so backing off has to keep
// the value.
TEST(BackoffTest, DelayKeepsErrno) {
  for (int loop : {0, 1, 2, 9}) {
    errno = 1234;
    BackoffDelay(nullptr, loop, SCHEDULE_KERNEL_ONLY);
    EXPECT_EQ(errno, 1234) << loop;
  }
}

TEST(WaitOnLockWordTest, MakesTransitionsUntilDone) {
  std::atomic<uint32_t> word{0};
  // An entry gives the value to look for, the value to store, and that the wait then ends. The
  // call returns the value it found, so 0 to 5 returns 0, and 7 to 7 ends the wait without
  // changing the word.
  const SpinLockWaitTransition table[] = {{0, 5, true}, {7, 7, true}};
  EXPECT_EQ(WaitOnLockWord(&word, 2, table, SCHEDULE_KERNEL_ONLY), 0u);
  EXPECT_EQ(word.load(), 5u);
  word = 7;
  EXPECT_EQ(WaitOnLockWord(&word, 2, table, SCHEDULE_KERNEL_ONLY), 7u);
  EXPECT_EQ(word.load(), 7u);
}

TEST(WaitOnLockWordTest, WaitsWhileNoEntryMatches) {
  std::atomic<uint32_t> word{3};
  const SpinLockWaitTransition table[] = {{9, 9, true}};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A bare store, with no wake-up call: a waiter that saw 3 has to notice the 9 by reading the
    // word again.
    word = 9;
  });
  EXPECT_EQ(WaitOnLockWord(&word, 1, table, SCHEDULE_KERNEL_ONLY), 9u);
  setter.join();
}

TEST(CallOnceTest, RunsOnceAndLeavesDone) {
  std::atomic<uint32_t> control{kOnceInit};
  int runs = 0;
  CallOnce(&control, [&] { ++runs; });
  CallOnce(&control, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(control.load(), kOnceDone);
}

TEST(CallOnceTest, ConcurrentCallersWaitForTheRunningCall) {
  for (int round = 0; round < 5; ++round) {
    std::atomic<uint32_t> control{kOnceInit};
    std::atomic<int> runs{0};
    std::atomic<int> finished{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        CallOnce(&control, [&] {
          // The pause holds the call open so that other threads can arrive while it runs.
          // `finished` is set last, so a caller let through early would read 0.
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          finished.store(runs.fetch_add(1) + 1);
        });
        // Nobody returns before the one run has finished.
        EXPECT_EQ(finished.load(), 1);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(control.load(), kOnceDone);
  }
}

TEST(CallOnceTest, ThreadsRacingThroughManyWordsRunEachOnce) {
  // Every thread calls every word in turn, so each word sees a race.
  constexpr int kThreads = 4;
  const int words = RaceTestOps(25000);
  std::vector<std::atomic<uint32_t>> controls(words);
  std::vector<std::atomic<int>> runs(words);
  for (int i = 0; i < words; ++i) {
    controls[i] = kOnceInit;
    runs[i] = 0;
  }
  // Not atomic, so reading value[i] after CallOnce is correct only if the end of the run
  // synchronises with every caller that returns, including those that find the word already done.
  std::vector<int> value(words, 0);
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < words; ++i) {
        CallOnce(&controls[i], [&, i] {
          runs[i].fetch_add(1);
          value[i] = i + 1;
        });
        // What the one run wrote is seen by every caller.
        if (value[i] != i + 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < words; ++i) {
    ASSERT_EQ(runs[i].load(), 1) << i;
    ASSERT_EQ(controls[i].load(), kOnceDone) << i;
  }
}

TEST(CallOnceTest, WaiterMarksTheRunningWord) {
  std::atomic<uint32_t> control{kOnceInit};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::thread runner([&] {
    CallOnce(&control, [&] {
      started = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!started) std::this_thread::yield();
  std::thread waiter([&] { CallOnce(&control, [] { ADD_FAILURE(); }); });
  while (control.load() != kOnceWaiter) std::this_thread::yield();
  release = true;
  runner.join();
  waiter.join();
  EXPECT_EQ(control.load(), kOnceDone);
}

TEST(CallOnceTest, ThrowingFunctionLeavesTheWordForTheNextCaller) {
  std::atomic<uint32_t> control{kOnceInit};
  int runs = 0;
  EXPECT_THROW(CallOnce(&control,
                        [&] {
                          ++runs;
                          throw std::runtime_error("first try fails");
                        }),
               std::runtime_error);
  // The throw puts the word back to its initial value, so the next call runs its function instead
  // of skipping it or waiting for a run that has ended.
  EXPECT_EQ(control.load(), kOnceInit);
  CallOnce(&control, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(control.load(), kOnceDone);
}

TEST(CallOnceTest, WaiterRunsTheFunctionWhenTheRunningCallThrows) {
  std::atomic<uint32_t> control{kOnceInit};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  std::thread runner([&] {
    // The exception has to be caught inside the thread, since one that leaves a thread's function
    // terminates the process.
    EXPECT_THROW(CallOnce(&control,
                          [&] {
                            runs.fetch_add(1);
                            started = true;
                            while (!release) std::this_thread::yield();
                            throw std::runtime_error("gave up");
                          }),
                 std::runtime_error);
  });
  while (!started) std::this_thread::yield();
  // The word carries the waiter's mark when the first function throws. The waiter must then be let
  // go and run its own function; if it kept waiting, its join below would never return.
  std::thread waiter([&] { CallOnce(&control, [&] { runs.fetch_add(1); }); });
  while (control.load() != kOnceWaiter) std::this_thread::yield();
  release = true;
  runner.join();
  waiter.join();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(control.load(), kOnceDone);
}

}  // namespace
}  // namespace base_internal
}  // namespace vorn
