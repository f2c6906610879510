#include "vorn/synchronization/mutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "vorn/base/internal/race_test_size.h"
#include "vorn/base/internal/sysinfo.h"
#include "vorn/synchronization/internal/thread_record.h"

namespace vorn {
namespace {

using synchronization_internal::ThreadRecord;

constexpr uintptr_t kWait = 0x04;
constexpr uintptr_t kWriter = 0x08;
constexpr uintptr_t kWrWait = 0x20;
constexpr uintptr_t kReader = 0x80;

int MutexQueueLength(Mutex& mu) { return mu.QueueLengthForTest(); }
int CondVarWaiters(CondVar& cv) { return cv.WaitersForTest(); }

template <typename Pred>
void WaitUntil(Pred pred) {
  // Generous: only guards against a hang, never asserts a time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "gave up waiting";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

KernelTimeout MicrosFromNow(int64_t us) {
  return KernelTimeout::FromAbsoluteNanos(base_internal::ClockNow() + us * 1000);
}

KernelTimeout MillisFromNow(int ms) { return MicrosFromNow(int64_t{ms} * 1000); }

TEST(MutexTest, UncontendedWords) {
  Mutex mu;
  EXPECT_EQ(mu.WordForTest(), 0u);
  mu.Lock();
  EXPECT_EQ(mu.WordForTest(), kWriter);
  mu.Unlock();
  EXPECT_EQ(mu.WordForTest(), 0u);
  mu.ReaderLock();
  mu.ReaderLock();
  EXPECT_EQ(mu.WordForTest(), kReader | 0x200);
  mu.ReaderUnlock();
  EXPECT_EQ(mu.WordForTest(), kReader | 0x100);
  mu.ReaderUnlock();
  EXPECT_EQ(mu.WordForTest(), 0u);
}

TEST(MutexTest, WriterQueuedBehindReadersStopsNewReaders) {
  Mutex mu;
  std::vector<int> order;
  mu.ReaderLock();
  std::thread writer([&] {
    mu.Lock();
    order.push_back(1);
    mu.Unlock();
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 1; });
  EXPECT_EQ(mu.WordForTest() & (kWrWait | kWait | kReader), kWrWait | kWait | kReader);
  std::thread reader([&] {
    mu.ReaderLock();
    order.push_back(2);
    mu.ReaderUnlock();
  });
  // The new reader queues instead of joining the holding reader.
  WaitUntil([&] { return MutexQueueLength(mu) == 2; });
  mu.ReaderUnlock();
  writer.join();
  reader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[1], 2);
  EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
}

TEST(MutexTest, WaitersRunInArrivalOrder) {
  Mutex mu;
  std::vector<int> order;
  mu.Lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      mu.Lock();
      order.push_back(i);
      mu.Unlock();
    });
    WaitUntil([&] { return MutexQueueLength(mu) == i + 1; });
  }
  mu.Unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(MutexTest, QueuedReadersAreWokenTogether) {
  Mutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<bool> release{false};
  mu.Lock();
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      mu.ReaderLock();
      const int now = inside.fetch_add(1) + 1;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      while (!release) std::this_thread::yield();
      inside.fetch_sub(1);
      mu.ReaderUnlock();
    });
  }
  WaitUntil([&] { return MutexQueueLength(mu) == 3; });
  mu.Unlock();
  // All three hold the lock at once.
  WaitUntil([&] { return inside.load() == 3; });
  release = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(max_inside.load(), 3);
}

TEST(MutexTest, ThreadsCountUnderTheLock) {
  for (int spins : {0, 1500}) {
    Mutex::SetSpinCount(spins);
    Mutex mu;
    int64_t counter = 0;
    std::atomic<int64_t> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3000; ++i) {
          if (t % 3 == 2) {
            ReaderMutexLock lock(&mu);
            reads += counter >= 0 ? 1 : 0;
          } else {
            MutexLock lock(&mu);
            ++counter;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 3000);
    EXPECT_EQ(reads.load(), 2 * 3000);
    EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
  }
  Mutex::SetSpinCount(0);
}

TEST(MutexTest, LockWhenWaitsForTheCondition) {
  Mutex mu;
  int value = 0;
  std::atomic<bool> got{false};
  struct Target {
    int* value;
    bool Reached() { return *value >= 3; }
  } target{&value};
  std::thread waiter([&] {
    mu.LockWhen(Condition(&target, &Target::Reached));
    EXPECT_GE(value, 3);
    got = true;
    mu.Unlock();
  });
  for (int i = 0; i < 3; ++i) {
    WaitUntil([&] { return MutexQueueLength(mu) == 1; });
    EXPECT_FALSE(got.load());
    mu.Lock();
    ++value;
    mu.Unlock();
  }
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(MutexTest, ConditionForms) {
  bool flag = false;
  Condition from_bool(&flag);
  EXPECT_FALSE(from_bool.Eval());
  flag = true;
  EXPECT_TRUE(from_bool.Eval());
  int n = 4;
  Condition from_function(+[](int* p) { return *p == 4; }, &n);
  EXPECT_TRUE(from_function.Eval());
  EXPECT_TRUE(Condition().Eval());
  EXPECT_TRUE(Condition::GuaranteedEqual(nullptr, nullptr));
  Condition always;
  EXPECT_TRUE(Condition::GuaranteedEqual(&always, nullptr));
  EXPECT_FALSE(Condition::GuaranteedEqual(&from_bool, nullptr));
  Condition same_bool(&flag);
  EXPECT_TRUE(Condition::GuaranteedEqual(&from_bool, &same_bool));
  EXPECT_FALSE(Condition::GuaranteedEqual(&from_bool, &from_function));
}

TEST(MutexTest, LockWhenWithDeadlineGivesUpHoldingTheLock) {
  Mutex mu;
  bool never = false;
  EXPECT_FALSE(mu.LockWhenWithDeadline(Condition(&never), MillisFromNow(5)));
  EXPECT_EQ(mu.WordForTest() & kWriter, kWriter);
  mu.Unlock();
  EXPECT_EQ(mu.WordForTest(), 0u);
  bool yes = true;
  EXPECT_TRUE(mu.LockWhenWithDeadline(Condition(&yes), MillisFromNow(5)));
  mu.Unlock();
}

TEST(CondVarTest, SignalWithoutWaitersDoesNothing) {
  CondVar cv;
  cv.Signal();
  cv.SignalAll();
  EXPECT_EQ(cv.WordForTest(), 0u);
}

TEST(CondVarTest, SignalledWaiterQueuesOnTheHeldMutex) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    mu.Lock();
    while (!ready) cv.Wait(&mu);
    returned = true;
    mu.Unlock();
  });
  WaitUntil([&] { return CondVarWaiters(cv) == 1; });
  mu.Lock();
  ready = true;
  cv.Signal();
  // Moved from the condition variable to the mutex, which we still hold.
  EXPECT_EQ(cv.WordForTest(), 0u);
  EXPECT_EQ(MutexQueueLength(mu), 1);
  EXPECT_FALSE(returned.load());
  mu.Unlock();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
}

TEST(CondVarTest, WaitWithAReaderLockTakesItBackShared) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::atomic<uintptr_t> word_after_wait{0};
  std::thread waiter([&] {
    mu.ReaderLock();
    while (!ready) cv.Wait(&mu);
    word_after_wait = mu.WordForTest();
    mu.ReaderUnlock();
  });
  WaitUntil([&] { return CondVarWaiters(cv) == 1; });
  {
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  }
  waiter.join();
  EXPECT_EQ(word_after_wait.load() & (kReader | kWriter), kReader);
  EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
}

TEST(CondVarTest, SignalAllWakesOldestFirst) {
  Mutex mu;
  CondVar cv;
  bool go = false;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      MutexLock lock(&mu);
      while (!go) cv.Wait(&mu);
      order.push_back(i);
    });
    WaitUntil([&] { return CondVarWaiters(cv) == i + 1; });
  }
  {
    MutexLock lock(&mu);
    go = true;
    cv.SignalAll();
    EXPECT_EQ(cv.WordForTest(), 0u);
    EXPECT_EQ(MutexQueueLength(mu), 3);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(CondVarTest, SignalWakesOneAtATime) {
  Mutex mu;
  CondVar cv;
  int tokens = 0;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      MutexLock lock(&mu);
      while (tokens == 0) cv.Wait(&mu);
      --tokens;
      ++done;
    });
  }
  WaitUntil([&] { return CondVarWaiters(cv) == 3; });
  for (int i = 1; i <= 3; ++i) {
    {
      MutexLock lock(&mu);
      ++tokens;
      cv.Signal();
    }
    WaitUntil([&] { return done.load() == i; });
    EXPECT_EQ(CondVarWaiters(cv), 3 - i);
  }
  for (auto& t : threads) t.join();
}

TEST(CondVarTest, TimedWaitExpiresAndHoldsTheMutex) {
  Mutex mu;
  CondVar cv;
  mu.Lock();
  EXPECT_TRUE(cv.WaitWithDeadline(&mu, MillisFromNow(5)));
  EXPECT_EQ(mu.WordForTest() & kWriter, kWriter);
  EXPECT_EQ(cv.WordForTest(), 0u);
  mu.Unlock();
}

TEST(CondVarTest, TimedWaitSignalledInTime) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::atomic<bool> timed_out{true};
  std::thread waiter([&] {
    MutexLock lock(&mu);
    timed_out = cv.WaitWithDeadline(&mu, MillisFromNow(60000));
  });
  WaitUntil([&] { return CondVarWaiters(cv) == 1; });
  {
    MutexLock lock(&mu);
    ready = true;
    cv.Signal();
  }
  waiter.join();
  EXPECT_TRUE(ready);
  EXPECT_FALSE(timed_out.load());
}

TEST(CondVarTest, ProducersAndConsumers) {
  Mutex mu;
  CondVar not_empty;
  CondVar not_full;
  std::vector<int> queue;
  int64_t consumed_sum = 0;
  int consumed = 0;
  constexpr int kPerProducer = 500;
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) {
        MutexLock lock(&mu);
        while (queue.size() >= 4) not_full.Wait(&mu);
        queue.push_back(i + p * kPerProducer);
        not_empty.Signal();
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        MutexLock lock(&mu);
        while (queue.empty() && consumed < 2 * kPerProducer) not_empty.Wait(&mu);
        if (queue.empty()) {
          not_empty.SignalAll();
          return;
        }
        consumed_sum += queue.back();
        queue.pop_back();
        ++consumed;
        not_full.Signal();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(consumed, 2 * kPerProducer);
  const int64_t n = 2 * kPerProducer;
  EXPECT_EQ(consumed_sum, n * (n + 1) / 2);
}

TEST(MutexStressTest, TurnTakingWithDistinctConditions) {
  constexpr int kThreads = 5;
  constexpr int kRounds = 40;
  Mutex mu;
  int turn = 0;
  struct Turn {
    int* turn;
    int me;
    bool Mine() { return *turn % kThreads == me; }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Turn mine{&turn, i};
      for (int r = 0; r < kRounds; ++r) {
        mu.LockWhen(Condition(&mine, &Turn::Mine));
        EXPECT_EQ(turn % kThreads, i);
        ++turn;
        mu.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(turn, kThreads * kRounds);
  EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
}

TEST(MutexStressTest, ReadersWaitForWritersCondition) {
  Mutex mu;
  int generation = 0;
  std::atomic<int> seen{0};
  struct AtLeast {
    int* generation;
    int want;
    bool Reached() { return *generation >= want; }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int g = 1; g <= 30; ++g) {
        AtLeast cond{&generation, g};
        mu.ReaderLockWhen(Condition(&cond, &AtLeast::Reached));
        EXPECT_GE(generation, g);
        mu.ReaderUnlock();
        ++seen;
      }
    });
  }
  std::thread writer([&] {
    for (int g = 1; g <= 30; ++g) {
      MutexLock lock(&mu);
      generation = g;
    }
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(seen.load(), 4 * 30);
}

TEST(MutexStressTest, TimedWaitsRaceWithSignalsAndUnlocks) {
  Mutex mu;
  CondVar cv;
  int tokens = 0;
  int taken = 0;
  bool stop = false;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      MutexLock lock(&mu);
      while (!stop) {
        if (tokens > 0) {
          --tokens;
          ++taken;
        } else {
          cv.WaitWithDeadline(&mu, MillisFromNow(1));
        }
      }
    });
  }
  std::vector<std::thread> lockers;
  for (int i = 0; i < 2; ++i) {
    lockers.emplace_back([&] {
      bool never = false;
      for (int k = 0; k < 20; ++k) {
        // Gives up after its deadline, then holds the lock briefly.
        mu.LockWhenWithDeadline(Condition(&never), MillisFromNow(1));
        mu.Unlock();
      }
    });
  }
  for (int k = 0; k < 200; ++k) {
    MutexLock lock(&mu);
    ++tokens;
    if (k % 2 == 0) {
      cv.Signal();
    } else {
      cv.SignalAll();
    }
  }
  for (auto& t : lockers) t.join();
  WaitUntil([&] {
    MutexLock lock(&mu);
    return taken == 200;
  });
  {
    MutexLock lock(&mu);
    stop = true;
    cv.SignalAll();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken, 200);
  EXPECT_EQ(cv.WordForTest(), 0u);
}

TEST(MutexStressTest, ThreadChurnReusesRecordsUnderContention) {
  // Short-lived threads take turns on one mutex: each makes locked
  // increments, every twentieth followed by a short timed wait on a
  // condition variable that a signaller, which never holds the mutex, may
  // cut short; the last wait ends just before the thread exits. Each new
  // thread takes the record of one that has exited, possibly while a late
  // post from the signaller is still on its way to it.
  constexpr int kThreadsPerWave = 4;
  constexpr int kIncrementsPerThread = 100;
  const int waves = RaceTestOps(250);
  Mutex mu;
  CondVar cv;
  int64_t counter = 0;
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 8 == 0) {
        cv.SignalAll();
      } else {
        cv.Signal();
      }
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  // At most kThreadsPerWave workers live at once, so besides the records
  // already free no more than that many are ever made.
  const int free_at_start = synchronization_internal::FreeThreadRecordCountForTest();
  std::set<ThreadRecord*> used;
  for (int wave = 0; wave < waves; ++wave) {
    ThreadRecord* records[kThreadsPerWave] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadsPerWave; ++t) {
      threads.emplace_back([&, t] {
        records[t] = synchronization_internal::CurrentThreadRecord();
        for (int i = 1; i <= kIncrementsPerThread; ++i) {
          MutexLock lock(&mu);
          ++counter;
          if (i % 20 == 0) cv.WaitWithDeadline(&mu, MicrosFromNow(200));
        }
      });
    }
    for (auto& t : threads) t.join();
    used.insert(records, records + kThreadsPerWave);
  }
  EXPECT_LE(used.size(), static_cast<size_t>(free_at_start + kThreadsPerWave));
  stop = true;
  signaller.join();
  EXPECT_EQ(counter, int64_t{waves} * kThreadsPerWave * kIncrementsPerThread);
  EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
  EXPECT_EQ(cv.WordForTest(), 0u);
}

TEST(MutexDeathTest, UnlockWithoutHoldingAborts) {
  Mutex mu;
  EXPECT_DEATH(mu.Unlock(),
               "RAW: thread should hold at least a read lock on Mutex 0x[0-9a-f]+");
}

TEST(MutexTest, ConditionFalseAtFirstIsEvaluatedAgainOnUnlock) {
  // The first look takes the lock, finds the condition false, and queues;
  // the next unlock evaluates it again and hands the lock over.
  Mutex mu;
  int calls = 0;
  struct Flaky {
    int* calls;
    bool Ready() { return ++*calls > 1; }
  } flaky{&calls};
  std::thread t([&] {
    mu.LockWhen(Condition(&flaky, &Flaky::Ready));
    mu.Unlock();
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 1; });
  mu.Lock();
  mu.Unlock();
  t.join();
  EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace vorn
