// The base runtime's reader-writer mutex and condition variable, each one
// pointer-sized word: 32 bits on ARMv7, 64 on x86_64, since a word with
// waiters holds the address of the newest waiter's record above its low
// byte. Uncontended locking is one compare-and-swap; contended threads
// spin a bounded number of times, then queue themselves in a list threaded
// through their per-thread records and sleep on their own semaphores.
// Condition-variable waiters are moved onto the mutex's queue when
// signalled rather than woken into contention.
#ifndef VORN_SYNCHRONIZATION_MUTEX_H_
#define VORN_SYNCHRONIZATION_MUTEX_H_

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vorn/synchronization/internal/kernel_timeout.h"

namespace vorn {

namespace synchronization_internal {
struct ThreadRecord;
}  // namespace synchronization_internal

class Condition;
struct MutexWaitArgs;
struct MutexLockKind;
struct WakeChoice;

class Mutex {
 public:
  constexpr Mutex() : mu_(0) {}
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Exclusive (writer) hold.
  void Lock();
  void Unlock();
  // Shared (reader) hold.
  void ReaderLock();
  void ReaderUnlock();
  // Blocks until the lock is held and `cond` is true.
  void LockWhen(const Condition& cond);
  void ReaderLockWhen(const Condition& cond);
  // As LockWhen, giving up at the deadline: the lock is then held but the
  // condition may be false; returns whether it holds.
  bool LockWhenWithDeadline(const Condition& cond, KernelTimeout deadline);

  // Reads made while a writer holds the lock before queueing: 1500 on a
  // machine with more than one processor (set at start-up), else 0.
  static void SetSpinCount(int count);
  static int SpinCount();

  // Sets the event bit with a trace record named `name`: from then on every
  // slow-path operation writes a line to the raw log.
  void EnableEventsForTest(const char* name);
  uintptr_t WordForTest() const { return static_cast<uintptr_t>(mu_.load(std::memory_order_relaxed)); }
  // Overwrites the word, for tests of what a damaged word does.
  void SetWordForTest(uintptr_t word) {
    mu_.store(static_cast<intptr_t>(word), std::memory_order_relaxed);
  }
  // The number of queued waiters, counted under the spin bit so that the
  // queue cannot change while it is walked.
  int QueueLengthForTest();
  // The record of the oldest queued waiter, the one at the front of the
  // queue (null when none), read under the spin bit.
  const synchronization_internal::ThreadRecord* FrontWaiterForTest();

 private:
  friend class CondVar;

  void LockSlow(const MutexLockKind* how, const Condition* cond, int flags);
  bool LockSlowWithDeadline(const MutexLockKind* how, const Condition* cond,
                            KernelTimeout t, int flags);
  void LockSlowLoop(MutexWaitArgs* waitp, int flags);
  void UnlockSlow(MutexWaitArgs* waitp);
  intptr_t ScanQueueWithoutSpin(intptr_t v, WakeChoice* choice);
  void Fer(synchronization_internal::ThreadRecord* w);
  void UnqueueTimedOutWaiter(synchronization_internal::ThreadRecord* s);
  void SleepUntilWoken(MutexWaitArgs* waitp);

  std::atomic<intptr_t> mu_;
};

static_assert(sizeof(Mutex) == sizeof(void*), "a Mutex is one pointer-sized word");
#if defined(__arm__)
static_assert(sizeof(Mutex) == 4, "a Mutex is one 32-bit word on ARMv7");
#endif

// Holds a Mutex exclusively for a scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds a Mutex shared for a scope.
class ReaderMutexLock {
 public:
  explicit ReaderMutexLock(Mutex* mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A predicate that a waiter in a Mutex's queue waits for: a function with an
// argument, a member function of an object, or a bool to read. A condition
// without an evaluation function is always true.
class Condition {
 public:
  Condition() = default;
  Condition(bool (*func)(void*), void* arg)
      : eval_(&CallVoidPtrFunction), function_(func), arg_(arg) {}
  template <typename T>
  Condition(bool (*func)(T*), T* arg)
      : eval_(&CastAndCallFunction<T>),
        function_(reinterpret_cast<bool (*)(void*)>(func)),
        arg_(const_cast<void*>(static_cast<const void*>(arg))) {}
  template <typename T>
  Condition(T* object, bool (T::*method)())
      : eval_(&CastAndCallMethod<T>), arg_(object) {
    static_assert(sizeof(method) <= sizeof(method_), "method pointer too big");
    std::memcpy(method_, &method, sizeof(method));
  }
  explicit Condition(const bool* cond)
      : eval_(&CallVoidPtrFunction),
        function_(&Dereference),
        arg_(const_cast<bool*>(cond)) {}

  bool Eval() const { return eval_ == nullptr ? true : eval_(this); }
  // True when both are sure to give the same answer (the same parts); false
  // says nothing.
  static bool GuaranteedEqual(const Condition* a, const Condition* b);

 private:
  using MethodPtr = bool (Condition::*)();

  static bool CallVoidPtrFunction(const Condition* c) {
    return c->function_(c->arg_);
  }
  template <typename T>
  static bool CastAndCallFunction(const Condition* c) {
    auto f = reinterpret_cast<bool (*)(T*)>(c->function_);
    return f(static_cast<T*>(c->arg_));
  }
  template <typename T>
  static bool CastAndCallMethod(const Condition* c) {
    bool (T::*method)();
    std::memcpy(&method, c->method_, sizeof(method));
    return (static_cast<T*>(c->arg_)->*method)();
  }
  static bool Dereference(void* arg) { return *static_cast<bool*>(arg); }

  bool (*eval_)(const Condition*) = nullptr;
  bool (*function_)(void*) = nullptr;
  char method_[sizeof(MethodPtr)] = {};
  void* arg_ = nullptr;
};

// Used with a Mutex held; Wait releases it while waiting and holds it again
// on return.
class CondVar {
 public:
  constexpr CondVar() : cv_(0) {}
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu);
  // Returns true when the deadline passed before a signal came.
  bool WaitWithDeadline(Mutex* mu, KernelTimeout deadline);
  // Wakes the oldest waiter / every waiter, oldest first.
  void Signal();
  void SignalAll();

  // As Mutex::EnableEventsForTest.
  void EnableEventsForTest(const char* name);
  uintptr_t WordForTest() const { return cv_.load(std::memory_order_relaxed); }
  // The number of waiters on the list, counted under the spin bit.
  int WaitersForTest();

 private:
  bool WaitCommon(Mutex* mutex, KernelTimeout t);
  // Takes `s` off the list; false when a signaller took it first.
  bool Remove(synchronization_internal::ThreadRecord* s);
  static void WakeWaiter(synchronization_internal::ThreadRecord* w);

  std::atomic<intptr_t> cv_;
};

static_assert(sizeof(CondVar) == sizeof(void*), "a CondVar is one pointer-sized word");
#if defined(__arm__)
static_assert(sizeof(CondVar) == 4, "a CondVar is one 32-bit word on ARMv7");
#endif

}  // namespace vorn

#endif  // VORN_SYNCHRONIZATION_MUTEX_H_
