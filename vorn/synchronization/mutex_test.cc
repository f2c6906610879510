#include "vorn/synchronization/mutex.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/stderr_capture.h"
#include "vorn/base/internal/low_level_alloc.h"
#include "vorn/base/internal/race_test_size.h"
#include "vorn/base/internal/sysinfo.h"
#include "vorn/synchronization/internal/thread_record.h"
#include "vorn/synchronization/synch_event.h"

namespace vorn {
namespace {

using synchronization_internal::ThreadRecord;

constexpr uintptr_t kWait = 0x04;
constexpr uintptr_t kWriter = 0x08;
constexpr uintptr_t kDesig = 0x10;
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

void* RunFunction(void* function) {
  (*static_cast<std::function<void()>*>(function))();
  return nullptr;
}

// Starts `body` on a thread of its own under SCHED_FIFO at `priority`;
// returns the pthread_create result (EPERM where that is not allowed).
int StartFifoThread(pthread_t* thread, int priority, std::function<void()>* body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  struct sched_param param = {};
  param.sched_priority = priority;
  pthread_attr_setschedparam(&attr, &param);
  const int result = pthread_create(thread, &attr, RunFunction, body);
  pthread_attr_destroy(&attr);
  return result;
}

TEST(MutexTest, HigherPriorityWaitersGoFirst) {
  std::function<void()> nothing = [] {};
  pthread_t probe;
  const int probe_result = StartFifoThread(&probe, 1, &nothing);
  if (probe_result != 0) GTEST_SKIP() << "no real-time priorities here: " << probe_result;
  pthread_join(probe, nullptr);

  // Behind a waiter of normal priority, real-time waiters queue by
  // priority, those of equal priority in arrival order.
  Mutex mu;
  std::vector<char> order;
  auto take_turn = [&](char name) {
    return std::function<void()>([&, name] {
      MutexLock lock(&mu);
      order.push_back(name);
    });
  };
  mu.Lock();
  std::thread normal(take_turn('n'));
  WaitUntil([&] { return MutexQueueLength(mu) == 1; });
  const struct {
    char name;
    int priority;
  } arrivals[] = {{'l', 1}, {'m', 2}, {'h', 3}, {'i', 3}};
  std::function<void()> bodies[4];
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) {
    bodies[i] = take_turn(arrivals[i].name);
    ASSERT_EQ(StartFifoThread(&threads[i], arrivals[i].priority, &bodies[i]), 0);
    WaitUntil([&] { return MutexQueueLength(mu) == i + 2; });
  }
  mu.Unlock();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  normal.join();
  EXPECT_EQ(order, (std::vector<char>{'h', 'i', 'm', 'l', 'n'}));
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
  const int per_thread = RaceTestOps(16000);
  for (int spins : {0, 1500}) {
    Mutex::SetSpinCount(spins);
    Mutex mu;
    int64_t counter = 0;
    std::atomic<int64_t> reads{0};
    StartingGate gate(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        gate.ArriveAndWait();
        for (int i = 0; i < per_thread; ++i) {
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
    EXPECT_EQ(counter, int64_t{4} * per_thread);
    EXPECT_EQ(reads.load(), int64_t{2} * per_thread);
    EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
  }
  Mutex::SetSpinCount(0);
}

// Holds a thread inside a signal handler until released, so that a test
// can keep a woken thread from running on.
std::atomic<bool> handler_entered{false};
std::atomic<bool> handler_release{false};
void HoldingHandler(int) {
  handler_entered = true;
  while (!handler_release) sched_yield();
}

TEST(MutexTest, UnlockWhileTheWokenWaiterIsOnItsWayWakesNobody) {
  struct sigaction action = {};
  struct sigaction saved;
  action.sa_handler = HoldingHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  handler_entered = false;
  handler_release = false;
  Mutex mu;
  std::vector<int> order;
  mu.Lock();
  std::thread first([&] {
    MutexLock lock(&mu);
    order.push_back(1);
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 1; });
  std::thread second([&] {
    MutexLock lock(&mu);
    order.push_back(2);
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 2; });
  // The first waiter is held in the handler, still queued.
  pthread_kill(first.native_handle(), SIGUSR1);
  WaitUntil([&] { return handler_entered.load(); });
  // Waking a writer marks it the designated waker (and says a writer
  // waits).
  mu.Unlock();
  EXPECT_EQ(mu.WordForTest() & 0xff, kDesig | kWrWait | kWait);
  EXPECT_EQ(MutexQueueLength(mu), 1);
  mu.Lock();
  EXPECT_EQ(mu.WordForTest() & 0xff, kDesig | kWrWait | kWait | kWriter);
  mu.Unlock();  // someone is on the way already: nobody else is woken
  EXPECT_EQ(mu.WordForTest() & 0xff, kDesig | kWait);
  EXPECT_EQ(MutexQueueLength(mu), 1);
  handler_release = true;
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(mu.WordForTest() & ~kDesig, 0u);
  sigaction(SIGUSR1, &saved, nullptr);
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

TEST(CondVarTest, SignalWithoutTheMutexWakesTheWaiterDirectlyWhenItIsFree) {
  Mutex mu;
  CondVar cv;
  // A writer's wait, the mutex free: the waiter is woken, not queued.
  std::atomic<bool> ready{false};
  std::thread writer_waiter([&] {
    MutexLock lock(&mu);
    while (!ready) cv.Wait(&mu);
  });
  WaitUntil([&] { return CondVarWaiters(cv) == 1; });
  ready = true;
  cv.Signal();
  EXPECT_EQ(cv.WordForTest(), 0u);
  EXPECT_EQ(mu.WordForTest() & kWait, 0u);
  writer_waiter.join();

  // A reader's wait while another reader holds the mutex: it is free for
  // the waiter, which takes it back beside the holder.
  std::atomic<bool> returned{false};
  bool go = false;
  std::thread reader_waiter([&] {
    mu.ReaderLock();
    while (!go) cv.Wait(&mu);
    returned = true;
    mu.ReaderUnlock();
  });
  WaitUntil([&] { return CondVarWaiters(cv) == 1; });
  {
    MutexLock lock(&mu);
    go = true;
  }
  mu.ReaderLock();
  cv.Signal();
  WaitUntil([&] { return returned.load(); });
  EXPECT_EQ(MutexQueueLength(mu), 0);
  mu.ReaderUnlock();
  reader_waiter.join();
  EXPECT_EQ(mu.WordForTest() & ~kDesig, 0u);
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
  const int kPerProducer = RaceTestOps(50000);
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
  const int kRounds = RaceTestOps(20000);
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
  const int generations = RaceTestOps(25000);
  Mutex mu;
  int generation = 0;
  std::atomic<int> seen{0};
  struct AtLeast {
    int* generation;
    int want;
    bool Reached() { return *generation >= want; }
  };
  // The writer starts with the readers and lets them run between
  // generations, so that they often find theirs not yet written.
  StartingGate gate(5);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      gate.ArriveAndWait();
      for (int g = 1; g <= generations; ++g) {
        AtLeast cond{&generation, g};
        mu.ReaderLockWhen(Condition(&cond, &AtLeast::Reached));
        EXPECT_GE(generation, g);
        mu.ReaderUnlock();
        ++seen;
      }
    });
  }
  std::thread writer([&] {
    gate.ArriveAndWait();
    for (int g = 1; g <= generations; ++g) {
      {
        MutexLock lock(&mu);
        generation = g;
      }
      std::this_thread::yield();
    }
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(seen.load(), 4 * generations);
}

TEST(MutexStressTest, ReadersAndWriterTakeTurnsByConditions) {
  // Lockstep: the writer publishes a generation only after every reader has
  // seen the last one, so each release must wake exactly the right side.
  constexpr int kReaders = 4;
  const int generations = RaceTestOps(25000);
  Mutex mu;
  int generation = 0;
  std::atomic<int> sightings{0};  // changed under reader holds
  struct AtLeast {
    int* generation;
    int want;
    bool Reached() { return *generation >= want; }
  };
  struct AllSeen {
    std::atomic<int>* sightings;
    int want;
    bool Reached() { return sightings->load() >= want; }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      for (int g = 1; g <= generations; ++g) {
        AtLeast cond{&generation, g};
        mu.ReaderLockWhen(Condition(&cond, &AtLeast::Reached));
        EXPECT_EQ(generation, g);
        sightings.fetch_add(1);
        mu.ReaderUnlock();
      }
    });
  }
  std::thread writer([&] {
    for (int g = 1; g <= generations; ++g) {
      AllSeen all{&sightings, kReaders * (g - 1)};
      mu.LockWhen(Condition(&all, &AllSeen::Reached));
      generation = g;
      mu.Unlock();
    }
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(sightings.load(), kReaders * generations);
  EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
}

TEST(MutexStressTest, TimedWaitsRaceWithSignalsAndUnlocks) {
  const int token_count = RaceTestOps(100000);
  const int deadline_locks = RaceTestOps(500);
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
      for (int k = 0; k < deadline_locks; ++k) {
        // Gives up after its deadline, then holds the lock briefly.
        mu.LockWhenWithDeadline(Condition(&never), MillisFromNow(1));
        mu.Unlock();
      }
    });
  }
  for (int k = 0; k < token_count; ++k) {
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
    return taken == token_count;
  });
  {
    MutexLock lock(&mu);
    stop = true;
    cv.SignalAll();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken, token_count);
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

// The raw-log lines written since the last call, without their
// "[file : line] RAW: " prefixes.
std::vector<std::string> EventLines(osvi_testing::StderrCapture* capture) {
  std::vector<std::string> lines;
  const std::string text = capture->Take();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const size_t body = line.find("] RAW: ");
    lines.push_back(body == std::string::npos ? line : line.substr(body + 7));
    start = end + 1;
  }
  return lines;
}

std::string EventLine(const char* text, const void* object, const char* name) {
  char line[200];
  std::snprintf(line, sizeof(line), "%s%p %s ", text, object, name);
  return line;
}

// A condition whose evaluation can be held up: once `hold_next` is set, the
// next evaluation says so in `held` and waits for `release`. Its value is
// `ready`, which the mutex guards.
struct SlowCondition {
  bool ready = false;
  std::atomic<bool> hold_next{false};
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};

  bool Ready() {
    if (hold_next.exchange(false)) {
      held = true;
      while (!release) std::this_thread::yield();
    }
    return ready;
  }
};

TEST(MutexTest, WaitersQueueWhileAnUnlockerEvaluatesConditions) {
  // The unlocker evaluates the waiting condition without the spin bit, so
  // new waiters can queue meanwhile; it then looks at them too and wakes
  // the writer that came in behind.
  Mutex mu;
  SlowCondition slow;
  std::vector<char> order;
  std::thread a([&] {
    mu.LockWhen(Condition(&slow, &SlowCondition::Ready));
    order.push_back('a');
    mu.Unlock();
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 1; });
  std::thread unlocker([&] {
    mu.Lock();
    slow.hold_next = true;
    mu.Unlock();
  });
  WaitUntil([&] { return slow.held.load(); });
  std::thread b([&] {
    MutexLock lock(&mu);
    order.push_back('b');
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 2; });
  std::thread c([&] {
    ReaderMutexLock lock(&mu);
    order.push_back('c');
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 3; });
  // The unlocker still holds the lock while it scans.
  EXPECT_EQ(mu.WordForTest() & (kWriter | kWait), kWriter | kWait);
  slow.release = true;
  unlocker.join();
  b.join();
  c.join();
  EXPECT_EQ(MutexQueueLength(mu), 1);
  {
    MutexLock lock(&mu);
    slow.ready = true;
  }
  a.join();
  EXPECT_EQ(order, (std::vector<char>{'b', 'c', 'a'}));
  EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
}

TEST(MutexTest, ReaderArrivingDuringTheLastReadersScanQueuesAndIsWoken) {
  // The last reader's release scans without the spin bit. A reader that
  // comes meanwhile must not join (the release gives the lock up when the
  // scan ends, and its hold would be lost): it queues, and the scan,
  // looking at the newcomers too, wakes it.
  Mutex mu;
  SlowCondition slow;
  mu.ReaderLock();
  std::atomic<bool> a_done{false};
  std::thread a([&] {
    mu.ReaderLockWhen(Condition(&slow, &SlowCondition::Ready));
    a_done = true;
    mu.ReaderUnlock();
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 1; });
  std::thread last_reader([&] {
    slow.hold_next = true;
    mu.ReaderUnlock();  // the main thread's hold, released here
  });
  WaitUntil([&] { return slow.held.load(); });
  std::atomic<bool> joined{false};
  std::atomic<bool> leave{false};
  std::thread newcomer([&] {
    mu.ReaderLock();
    joined = true;
    while (!leave) std::this_thread::yield();
    mu.ReaderUnlock();
  });
  WaitUntil([&] { return MutexQueueLength(mu) == 2; });
  EXPECT_FALSE(joined.load());
  slow.release = true;
  last_reader.join();
  WaitUntil([&] { return joined.load(); });
  // The newcomer holds the lock alone; the waiter is still queued.
  EXPECT_EQ(mu.WordForTest() & (kReader | kWait | kWriter), kReader | kWait);
  EXPECT_EQ(MutexQueueLength(mu), 1);
  leave = true;
  newcomer.join();
  EXPECT_FALSE(a_done.load());
  {
    MutexLock lock(&mu);
    slow.ready = true;
  }
  a.join();
  EXPECT_TRUE(a_done.load());
  EXPECT_EQ(mu.WordForTest() & ~uintptr_t{0x10}, 0u);
}

// Makes the calling thread outrank waiters of normal priority in a Mutex
// queue. The queue knows a thread's priority only from its record, which
// it refreshes from the scheduler when the record's next read time has
// passed; setting both there needs no real-time privileges.
// (HigherPriorityWaitersGoFirst covers the refresh from the scheduler.)
void OutrankNormalWaiters() {
  ThreadRecord* me = synchronization_internal::CurrentThreadRecord();
  me->priority = 1;
  me->next_priority_read_time = INT64_MAX;
}

TEST(MutexTest, HigherPriorityWriterQueuedDuringAScanGoesToTheFrontAndIsPickedUp) {
  // While an unlocker scans the queue without the spin bit, a writer
  // without a condition that outranks the waiters goes to the front, the
  // one place the scan does not walk. After the scan the unlocker looks at
  // the front: it wakes that writer when the scan chose nobody, and marks
  // it waiting when the scan chose a reader.
  const struct {
    const char* name;
    bool scanned_is_reader;
    bool scanned_ready;    // the scanned waiter's condition at the scan
    char first;            // who holds the lock first after the scan
    uintptr_t first_word;  // the word's low byte while it holds
  } cases[] = {
      {"the scan chooses nobody", false, false, 'w', kWriter | kWait | kWrWait},
      {"the scan chooses a reader", true, true, 'a', kReader | kWait | kWrWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mu;
    SlowCondition slow;
    std::vector<char> order;
    std::atomic<char> holder{0};
    std::atomic<bool> leave{false};
    auto hold = [&](char me) {
      order.push_back(me);
      holder = me;
      while (!leave) std::this_thread::yield();
    };
    std::thread a([&] {
      const Condition ready(&slow, &SlowCondition::Ready);
      if (c.scanned_is_reader) {
        mu.ReaderLockWhen(ready);
        hold('a');
        mu.ReaderUnlock();
      } else {
        mu.LockWhen(ready);
        hold('a');
        mu.Unlock();
      }
    });
    WaitUntil([&] { return MutexQueueLength(mu) == 1; });
    std::thread unlocker([&] {
      mu.Lock();
      slow.ready = c.scanned_ready;
      slow.hold_next = true;
      mu.Unlock();
    });
    WaitUntil([&] { return slow.held.load(); });
    std::atomic<const ThreadRecord*> w_record{nullptr};
    std::thread w([&] {
      OutrankNormalWaiters();
      w_record = synchronization_internal::CurrentThreadRecord();
      mu.Lock();
      hold('w');
      mu.Unlock();
    });
    WaitUntil([&] { return MutexQueueLength(mu) == 2; });
    EXPECT_EQ(mu.FrontWaiterForTest(), w_record.load());
    slow.release = true;
    WaitUntil([&] { return holder.load() == c.first; });
    EXPECT_EQ(mu.WordForTest() & 0xff, c.first_word);
    EXPECT_EQ(MutexQueueLength(mu), 1);
    leave = true;
    unlocker.join();
    {
      MutexLock lock(&mu);
      slow.ready = true;
    }
    a.join();
    w.join();
    const char second = c.first == 'w' ? 'a' : 'w';
    EXPECT_EQ(order, (std::vector<char>{c.first, second}));
    EXPECT_EQ(mu.WordForTest() & ~kDesig, 0u);
  }
}

TEST(MutexEventTest, TracedObjectsWriteALinePerEvent) {
  osvi_testing::StderrCapture capture;
  alignas(Mutex) unsigned char mu_place[sizeof(Mutex)];
  alignas(CondVar) unsigned char cv_place[sizeof(CondVar)];
  Mutex* mu = new (mu_place) Mutex;
  CondVar* cv = new (cv_place) CondVar;
  mu->EnableEventsForTest("counter_mu");
  cv->EnableEventsForTest("ready_cv");
  EXPECT_EQ(mu->WordForTest(), 0x02u);
  EXPECT_EQ(cv->WordForTest(), 0x02u);
  EXPECT_TRUE(synchronization_internal::HasSynchEventForTest(mu));
  // The fast paths step aside for a traced object.
  mu->Lock();
  EXPECT_EQ(mu->WordForTest(), 0x02u | kWriter);
  mu->Unlock();
  mu->ReaderLock();
  mu->ReaderUnlock();
  cv->Signal();
  cv->SignalAll();
  mu->Lock();
  EXPECT_TRUE(cv->WaitWithDeadline(mu, MillisFromNow(1)));
  mu->Unlock();
  EXPECT_EQ(EventLines(&capture),
            (std::vector<std::string>{
                EventLine("Lock returning ", mu, "counter_mu"),
                EventLine("Unlock ", mu, "counter_mu"),
                EventLine("ReaderLock returning ", mu, "counter_mu"),
                EventLine("ReaderUnlock ", mu, "counter_mu"),
                EventLine("Signal on ", cv, "ready_cv"),
                EventLine("SignalAll on ", cv, "ready_cv"),
                EventLine("Lock returning ", mu, "counter_mu"),
                EventLine("Wait on ", cv, "ready_cv"),
                EventLine("Unlock ", mu, "counter_mu"),
                EventLine("Wait unblocked ", cv, "ready_cv"),
                EventLine("Lock returning ", mu, "counter_mu"),
                EventLine("Unlock ", mu, "counter_mu"),
            }));
  EXPECT_EQ(mu->WordForTest(), 0x02u);
  EXPECT_EQ(cv->WordForTest(), 0x02u);

  // A contended lock blocks, and a signalled waiter is woken.
  bool ready = false;
  std::thread waiter([&] {
    MutexLock lock(mu);
    while (!ready) cv->Wait(mu);
  });
  WaitUntil([&] { return CondVarWaiters(*cv) == 1; });
  std::thread locker;
  {
    MutexLock lock(mu);
    locker = std::thread([&] { MutexLock inner(mu); });
    WaitUntil([&] { return MutexQueueLength(*mu) == 1; });
    ready = true;
    cv->Signal();
  }
  waiter.join();
  locker.join();
  const std::vector<std::string> lines = EventLines(&capture);
  for (const std::string& expected :
       {EventLine("Lock blocking ", mu, "counter_mu"), EventLine("Wait on ", cv, "ready_cv"),
        EventLine("Signal on ", cv, "ready_cv"), EventLine("Wait unblocked ", cv, "ready_cv")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }

  // Destroying the objects forgets their records and gives their memory
  // back; an untraced object at the same place has none.
  const int32_t allocations = base_internal::LowLevelAlloc::AllocationCountForTest(
      base_internal::LowLevelAlloc::DefaultArena());
  mu->~Mutex();
  cv->~CondVar();
  EXPECT_FALSE(synchronization_internal::HasSynchEventForTest(mu));
  EXPECT_FALSE(synchronization_internal::HasSynchEventForTest(cv));
  EXPECT_EQ(base_internal::LowLevelAlloc::AllocationCountForTest(
                base_internal::LowLevelAlloc::DefaultArena()),
            allocations - 2);
  mu = new (mu_place) Mutex;
  mu->Lock();
  mu->Unlock();
  EXPECT_TRUE(EventLines(&capture).empty());
  mu->~Mutex();
}

TEST(MutexDeathTest, UnlockWithoutHoldingAborts) {
  Mutex mu;
  EXPECT_DEATH(mu.Unlock(),
               "RAW: thread should hold at least a read lock on Mutex 0x[0-9a-f]+");
}

TEST(MutexDeathTest, CorruptWordsAbortWithTheirTexts) {
  // Words no sequence of operations can make: held shared and exclusive
  // at once, or a waiting writer with no queue. The fast paths do not look
  // at these bits; the slow paths of locking and unlocking do.
  constexpr uintptr_t kEvent = 0x02;
  const struct {
    uintptr_t word;
    bool lock;  // Lock, else Unlock
    const char* text;
  } cases[] = {
      {kReader | kWriter, true, "Lock: Mutex corrupt: both reader and writer lock held: "},
      {kWriter | kWrWait, true, "Lock: Mutex corrupt: waiting writer with no waiters: "},
      {kReader | kWriter | kEvent, false,
       "Unlock: Mutex corrupt: both reader and writer lock held: "},
      {kWriter | kWrWait | kEvent, false,
       "Unlock: Mutex corrupt: waiting writer with no waiters: "},
  };
  for (const auto& c : cases) {
    Mutex mu;
    EXPECT_DEATH(
        {
          mu.SetWordForTest(c.word);
          if (c.lock) {
            mu.Lock();
          } else {
            mu.Unlock();
          }
        },
        std::string("RAW: ") + c.text + "0x[0-9a-f]+")
        << c.word;
  }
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
