#include "vorn/synchronization/mutex.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>

#include "vorn/base/internal/raw_logging.h"
#include "vorn/base/internal/sysinfo.h"
#include "vorn/synchronization/internal/thread_record.h"
#include "vorn/synchronization/internal/waiter.h"
#include "vorn/synchronization/synch_event.h"

namespace vorn {

using synchronization_internal::ThreadRecord;
using synchronization_internal::PostSynchEvent;
using synchronization_internal::SynchEventKind;
using synchronization_internal::ThreadSemaphore;

// One waiting call, on the waiter's stack.
struct MutexWaitArgs {
  const MutexLockKind* how;
  const Condition* cond;
  KernelTimeout timeout;
  Mutex* cvmu;                      // the mutex to requeue on (CondVar waits)
  ThreadRecord* thread;
  std::atomic<intptr_t>* cv_word;   // set while still to be queued on a CondVar
  int64_t contention_start;
};

// The masks that make one code path serve both kinds of hold.
struct MutexLockKind {
  intptr_t fast_need_zero;
  intptr_t fast_or;
  intptr_t fast_add;
  intptr_t slow_need_zero;
  intptr_t slow_inc_need_zero;
};

// What an unlocker's scan of the queue has chosen so far.
struct WakeChoice {
  const MutexLockKind* kind = nullptr;  // of the first waiter chosen
  bool wr_wait = false;                 // a writer was chosen or passed over
  bool complete = false;                // a writer was chosen: nobody after it
  // The last condition evaluated, for runs of waiters that share it.
  const MutexLockKind* last_how = nullptr;
  const Condition* last_cond = nullptr;
  bool last_result = false;
};

namespace {

// Mutex word bits.
constexpr intptr_t kMuSpin = 0x0001;
constexpr intptr_t kMuEvent = 0x0002;
constexpr intptr_t kMuWait = 0x0004;
constexpr intptr_t kMuWriter = 0x0008;
constexpr intptr_t kMuDesig = 0x0010;
constexpr intptr_t kMuWrWait = 0x0020;
constexpr intptr_t kMuReader = 0x0080;
constexpr intptr_t kMuOne = 0x0100;
constexpr intptr_t kMuLow = 0x00ff;
constexpr intptr_t kMuHigh = ~kMuLow;

// CondVar word bits.
constexpr intptr_t kCvSpin = 0x0001;
constexpr intptr_t kCvEvent = 0x0002;
constexpr intptr_t kCvLow = 0x0003;

// Lock-slow flags: bit 0, the thread has been woken once; bit 1, it waits
// with a real condition (or for a CondVar).
constexpr int kMuHasBlocked = 0x01;
constexpr int kMuIsCond = 0x02;

const MutexLockKind kShared = {kMuWriter | kMuWait | kMuEvent, kMuReader, kMuOne,
                               kMuWriter | kMuWait,
                               kMuSpin | kMuWriter | kMuWrWait};
const MutexLockKind kExclusive = {kMuReader | kMuWriter | kMuEvent, kMuWriter, 0,
                                  kMuWriter | kMuReader, ~static_cast<intptr_t>(0)};

std::atomic<int> mutex_spin_count{0};

// The CondVar tracer hook: nothing installs one.
void NoOpCondVarTracer(const char*, const void*) {}
void (*const cond_var_tracer)(const char*, const void*) = NoOpCondVarTracer;

// The contention hook: nothing installs one.
void NoOpContentionHook(const char*, const void*, int64_t) {}
void (*const contention_hook)(const char*, const void*, int64_t) = NoOpContentionHook;

intptr_t ClearDesignatedWakerMask(int flag) {
  return flag != 0 ? ~kMuDesig : ~static_cast<intptr_t>(0);
}
intptr_t IgnoreWaitingWritersMask(int flag) {
  return flag != 0 ? ~kMuWrWait : ~static_cast<intptr_t>(0);
}

ThreadRecord* GetHead(intptr_t v) {
  return reinterpret_cast<ThreadRecord*>(v & kMuHigh);
}

bool EvalCondition(const Condition* cond) {
  return cond == nullptr || cond->Eval();
}

bool ConditionsEqual(const Condition* a, const Condition* b) {
  return Condition::GuaranteedEqual(a, b);
}

// Whether two waiters may share a run of skip links. Besides the kind and
// the condition they must have the same priority: Enqueue's walk by
// priority steps over a run as one waiter, judged by the run's last one,
// and would put a newcomer ahead of an older waiter of its own priority
// inside a run of mixed ones. Only that walk follows the links, so
// shorter runs change nobody's turn.
bool MuSameCondition(ThreadRecord* x, ThreadRecord* y) {
  return x->waitp->how == y->waitp->how && x->priority == y->priority &&
         ConditionsEqual(x->waitp->cond, y->waitp->cond);
}

// Spins below the limit, yields at it, then sleeps 10 us and starts over.
int MutexBackoff(int c, bool gentle) {
  const int limit =
      base_internal::CountCpus() > 1 ? (gentle ? 250 : 5000) : 0;
  if (c < limit) return c + 1;
  if (c == limit) {
    sched_yield();
    return c + 1;
  }
  struct timespec span = {0, 10000};
  nanosleep(&span, nullptr);
  return 0;
}

void CheckForMutexCorruption(intptr_t v, const char* label, const void* mu) {
  if ((v & (kMuReader | kMuWriter)) == (kMuReader | kMuWriter)) {
    raw_logging_internal::LogRaw(
        raw_logging_internal::kRawFatal, __FILE__, __LINE__,
        "%s: Mutex corrupt: both reader and writer lock held: %p", label, mu);
  }
  if ((v & (kMuWait | kMuWrWait)) == kMuWrWait) {
    raw_logging_internal::LogRaw(
        raw_logging_internal::kRawFatal, __FILE__, __LINE__,
        "%s: Mutex corrupt: waiting writer with no waiters: %p", label, mu);
  }
}

// Follows skip links from x to the end of its run, shortening the chain.
ThreadRecord* Skip(ThreadRecord* x) {
  ThreadRecord* x0 = nullptr;
  ThreadRecord* x1 = x;
  ThreadRecord* x2 = x->skip;
  if (x2 != nullptr) {
    while ((x0 = x1, x1 = x2, x2 = x2->skip) != nullptr) x0->skip = x2;
    x->skip = x1;
  }
  return x1;
}

// Inserts the waiter as the newest of the CondVar's circular list.
void CondVarEnqueue(MutexWaitArgs* waitp) {
  std::atomic<intptr_t>* cv_word = waitp->cv_word;
  waitp->cv_word = nullptr;
  intptr_t v = cv_word->load(std::memory_order_relaxed);
  int c = 0;
  while ((v & kCvSpin) != 0 ||
         !cv_word->compare_exchange_weak(v, v | kCvSpin, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    c = MutexBackoff(c, true);
    v = cv_word->load(std::memory_order_relaxed);
  }
  ThreadRecord* h = reinterpret_cast<ThreadRecord*>(v & ~kCvLow);
  ThreadRecord* s = waitp->thread;
  s->waitp = waitp;
  if (h == nullptr) {
    s->next = s;
  } else {
    s->next = h->next;
    h->next = s;
  }
  s->state.store(ThreadRecord::kQueued, std::memory_order_relaxed);
  cv_word->store((v & kCvEvent) | reinterpret_cast<intptr_t>(s),
                 std::memory_order_release);
}

// Queues the waiter of `waitp` on the queue whose newest element is `head`
// (null for an empty queue) and returns the new newest element. `mu` is the
// mutex word seen by the caller, who holds the queue.
ThreadRecord* Enqueue(ThreadRecord* head, MutexWaitArgs* waitp, intptr_t mu,
                      int flags) {
  if (waitp->cv_word != nullptr) {
    CondVarEnqueue(waitp);
    return head;
  }
  ThreadRecord* s = waitp->thread;
  s->waitp = waitp;
  s->skip = nullptr;
  s->may_skip = true;
  s->wake = false;
  s->cond_waiter = (flags & kMuIsCond) != 0;
  if (head == nullptr) {
    s->next = s;
    s->readers = mu & kMuHigh;
    s->maybe_unlocking = false;
    head = s;
  } else {
    ThreadRecord* enqueue_after = nullptr;
    const int64_t now = base_internal::ClockNow();
    if (s->next_priority_read_time < now) {
      int policy;
      struct sched_param param;
      if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) {
        s->priority = param.sched_priority;
      }
      s->next_priority_read_time = now + 1000000000;
    }
    if (s->priority > head->priority) {
      if (!head->maybe_unlocking) {
        // Behind the last waiter whose priority is at least ours.
        ThreadRecord* advance_to = head;
        do {
          enqueue_after = advance_to;
          advance_to = Skip(enqueue_after->next);
        } while (s->priority <= advance_to->priority);
      } else if (waitp->how == &kExclusive && waitp->cond == nullptr) {
        // An unlocker is scanning; the front is the one safe place.
        enqueue_after = head;
      }
    }
    if (enqueue_after != nullptr) {
      s->next = enqueue_after->next;
      enqueue_after->next = s;
      VORN_RAW_CHECK(enqueue_after->skip == nullptr || MuSameCondition(enqueue_after, s),
                     "Mutex Enqueue failure");
      if (enqueue_after != head && enqueue_after->may_skip &&
          MuSameCondition(enqueue_after, enqueue_after->next)) {
        enqueue_after->skip = enqueue_after->next;
      }
      if (MuSameCondition(s, s->next)) s->skip = s->next;
    } else {
      // The newest waiter: it carries the queue's shared fields.
      s->next = head->next;
      head->next = s;
      s->readers = head->readers;
      s->maybe_unlocking = head->maybe_unlocking;
      head = s;
    }
  }
  s->state.store(ThreadRecord::kQueued, std::memory_order_relaxed);
  return head;
}

// Removes pw->next from the queue whose newest element is `head`; returns
// the new newest element (null when the queue is empty).
ThreadRecord* DequeueWaiter(ThreadRecord* head, ThreadRecord* pw) {
  ThreadRecord* w = pw->next;
  pw->next = w->next;
  if (head == w) {
    head = (pw == w) ? nullptr : pw;
    // The new head carries the queue's scan mark.
    if (head != nullptr) head->maybe_unlocking = w->maybe_unlocking;
  }
  // No skip link may lead to the removed waiter.
  if (head != nullptr) {
    ThreadRecord* x = head;
    do {
      if (x->skip == w) x->skip = nullptr;
      x = x->next;
    } while (x != head);
  }
  w->skip = nullptr;
  return head;
}

// Sets the spin bit of `word` (waiting while someone else has it) and
// returns the word as it was.
intptr_t TakeSpinBit(std::atomic<intptr_t>* word, intptr_t spin) {
  int c = 0;
  intptr_t v = word->load(std::memory_order_relaxed);
  while ((v & spin) != 0 ||
         !word->compare_exchange_weak(v, v | spin, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    c = MutexBackoff(c, false);
    v = word->load(std::memory_order_relaxed);
  }
  return v;
}

int RingLength(const ThreadRecord* head) {
  if (head == nullptr) return 0;
  int n = 1;
  for (const ThreadRecord* x = head->next; x != head; x = x->next) ++n;
  return n;
}

bool WaiterCanRun(ThreadRecord* w, WakeChoice* choice) {
  const Condition* cond = w->waitp->cond;
  if (cond == nullptr) return true;
  if (choice->last_how == w->waitp->how && ConditionsEqual(choice->last_cond, cond)) {
    return choice->last_result;
  }
  choice->last_how = w->waitp->how;
  choice->last_cond = cond;
  choice->last_result = cond->Eval();
  return choice->last_result;
}

// Marks the waiters from `first` to `last`, in queue order, that the
// release lets run: the first that can run, and after a reader every later
// reader that can run. Runs without the spin bit while the lock is still
// held, so conditions see the state the mutex guards; meanwhile only this
// thread changes the marks and the links of these waiters (new waiters go
// in after `last`).
void MarkWaitersToWake(ThreadRecord* first, ThreadRecord* last, WakeChoice* choice) {
  for (ThreadRecord* w = first; !choice->complete; w = w->next) {
    if (WaiterCanRun(w, choice)) {
      if (choice->kind == nullptr) {
        w->wake = true;
        choice->kind = w->waitp->how;
        if (choice->kind == &kExclusive) {
          choice->wr_wait = true;
          choice->complete = true;
        }
      } else if (w->waitp->how == &kShared) {
        w->wake = true;
      } else {
        choice->wr_wait = true;  // a writer that could run is passed over
      }
    }
    if (w == last) break;
  }
}

// Gives `read` the queue's newest waiter (null when none) under the spin
// bit, so that the queue cannot change while it is walked.
template <typename Read>
auto ReadQueueUnderSpinBit(std::atomic<intptr_t>* mu, Read read) {
  const intptr_t v = TakeSpinBit(mu, kMuSpin);
  const auto result = read((v & kMuWait) != 0 ? GetHead(v) : nullptr);
  // Fast-path lockers may change other bits meanwhile.
  mu->fetch_and(~kMuSpin, std::memory_order_release);
  return result;
}

}  // namespace

int Mutex::QueueLengthForTest() { return ReadQueueUnderSpinBit(&mu_, RingLength); }

const ThreadRecord* Mutex::FrontWaiterForTest() {
  return ReadQueueUnderSpinBit(&mu_, [](const ThreadRecord* head) {
    return head != nullptr ? static_cast<const ThreadRecord*>(head->next) : nullptr;
  });
}

int CondVar::WaitersForTest() {
  const intptr_t v = TakeSpinBit(&cv_, kCvSpin);
  const int n = RingLength(reinterpret_cast<const ThreadRecord*>(v & ~kCvLow));
  cv_.fetch_and(~kCvSpin, std::memory_order_release);
  return n;
}

bool Condition::GuaranteedEqual(const Condition* a, const Condition* b) {
  if (a == nullptr) return b == nullptr || b->eval_ == nullptr;
  if (b == nullptr) return a->eval_ == nullptr;
  return a->eval_ == b->eval_ && a->function_ == b->function_ &&
         a->arg_ == b->arg_ &&
         std::memcmp(a->method_, b->method_, sizeof(a->method_)) == 0;
}

Mutex::~Mutex() {
  if ((mu_.load(std::memory_order_relaxed) & kMuEvent) != 0) {
    synchronization_internal::ForgetSynchEvent(&mu_, kMuEvent, kMuSpin);
  }
}

CondVar::~CondVar() {
  if ((cv_.load(std::memory_order_relaxed) & kCvEvent) != 0) {
    synchronization_internal::ForgetSynchEvent(&cv_, kCvEvent, kCvSpin);
  }
}

void Mutex::EnableEventsForTest(const char* name) {
  synchronization_internal::EnsureSynchEvent(&mu_, name, kMuEvent, kMuSpin);
}

void CondVar::EnableEventsForTest(const char* name) {
  synchronization_internal::EnsureSynchEvent(&cv_, name, kCvEvent, kCvSpin);
}

void Mutex::SetSpinCount(int count) {
  mutex_spin_count.store(count, std::memory_order_relaxed);
}
int Mutex::SpinCount() { return mutex_spin_count.load(std::memory_order_relaxed); }

void Mutex::Lock() {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & (kMuWriter | kMuReader | kMuEvent)) == 0 &&
      mu_.compare_exchange_strong(v, v | kMuWriter, std::memory_order_acquire,
                                  std::memory_order_relaxed)) {
    return;
  }
  int c = std::max(SpinCount(), 1);
  do {
    v = mu_.load(std::memory_order_relaxed);
    if ((v & (kMuReader | kMuEvent)) != 0) break;
    if ((v & kMuWriter) == 0 &&
        mu_.compare_exchange_strong(v, v | kMuWriter, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
  } while (--c > 0);
  LockSlow(&kExclusive, nullptr, 0);
}

void Mutex::ReaderLock() {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & (kMuWriter | kMuWait | kMuEvent)) == 0 &&
      mu_.compare_exchange_strong(v, (kMuReader | v) + kMuOne,
                                  std::memory_order_acquire,
                                  std::memory_order_relaxed)) {
    return;
  }
  LockSlow(&kShared, nullptr, 0);
}

void Mutex::LockWhen(const Condition& cond) { LockSlow(&kExclusive, &cond, 0); }
void Mutex::ReaderLockWhen(const Condition& cond) { LockSlow(&kShared, &cond, 0); }
bool Mutex::LockWhenWithDeadline(const Condition& cond, KernelTimeout deadline) {
  return LockSlowWithDeadline(&kExclusive, &cond, deadline, 0);
}

void Mutex::Unlock() {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  // Fast only when no waiter needs waking: none queued, or one already on
  // its way (the designated waker).
  const bool waiters_without_waker = (v & (kMuWait | kMuDesig)) == kMuWait;
  if ((v & (kMuWriter | kMuEvent)) == kMuWriter && !waiters_without_waker &&
      mu_.compare_exchange_strong(v, v & ~(kMuWrWait | kMuWriter),
                                  std::memory_order_release,
                                  std::memory_order_relaxed)) {
    return;
  }
  UnlockSlow(nullptr);
}

void Mutex::ReaderUnlock() {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & (kMuReader | kMuWait | kMuEvent)) == kMuReader) {
    // The last reader also clears the reader bit.
    const intptr_t clear = (v & kMuHigh) == kMuOne ? kMuReader | kMuOne : kMuOne;
    if (mu_.compare_exchange_strong(v, v - clear, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
  UnlockSlow(nullptr);
}

void Mutex::LockSlow(const MutexLockKind* how, const Condition* cond, int flags) {
  VORN_RAW_CHECK(this->LockSlowWithDeadline(how, cond, KernelTimeout::Never(), flags),
                 "condition untrue on return from LockSlow");
}

bool Mutex::LockSlowWithDeadline(const MutexLockKind* how, const Condition* cond,
                                 KernelTimeout t, int flags) {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  bool unlock = false;
  if ((v & how->fast_need_zero) == 0 &&
      mu_.compare_exchange_strong(
          v, (how->fast_or | (v & ClearDesignatedWakerMask(flags & kMuHasBlocked))) +
                 how->fast_add,
          std::memory_order_acquire, std::memory_order_relaxed)) {
    if (EvalCondition(cond)) return true;
    unlock = true;
  }
  MutexWaitArgs waitp = {how,     cond,    t, nullptr, synchronization_internal::CurrentThreadRecord(),
                         nullptr, base_internal::ClockNow()};
  if (cond != nullptr) flags |= kMuIsCond;
  if (unlock) {
    this->UnlockSlow(&waitp);
    this->SleepUntilWoken(&waitp);
    flags |= kMuHasBlocked;
  }
  this->LockSlowLoop(&waitp, flags);
  if ((mu_.load(std::memory_order_relaxed) & kMuEvent) != 0) {
    PostSynchEvent(this, how == &kExclusive ? SynchEventKind::kLock
                                            : SynchEventKind::kReaderLock);
  }
  return waitp.cond != nullptr || EvalCondition(cond);
}

void Mutex::LockSlowLoop(MutexWaitArgs* waitp, int flags) {
  int c = 0;
  for (;;) {
    intptr_t v = mu_.load(std::memory_order_relaxed);
    CheckForMutexCorruption(v, "Lock", this);
    const intptr_t keep = ClearDesignatedWakerMask(flags & kMuHasBlocked);
    if ((v & waitp->how->slow_need_zero) == 0) {
      if (mu_.compare_exchange_strong(
              v, (waitp->how->fast_or | (v & keep)) + waitp->how->fast_add,
              std::memory_order_acquire, std::memory_order_relaxed)) {
        if (EvalCondition(waitp->cond)) break;
        this->UnlockSlow(waitp);
        this->SleepUntilWoken(waitp);
        flags |= kMuHasBlocked;
        c = 0;
      }
    } else {
      bool dowait = false;
      if ((v & (kMuSpin | kMuWait)) == 0) {
        // Become the only waiter.
        ThreadRecord* new_h = Enqueue(nullptr, waitp, v, flags);
        intptr_t nv = (v & keep & kMuLow) | kMuWait;
        if (waitp->how == &kExclusive && (v & kMuReader) != 0) nv |= kMuWrWait;
        if (mu_.compare_exchange_strong(v, reinterpret_cast<intptr_t>(new_h) | nv,
                                        std::memory_order_release,
                                        std::memory_order_relaxed)) {
          dowait = true;
        } else {
          waitp->thread->waitp = nullptr;
          waitp->thread->state.store(ThreadRecord::kAvailable, std::memory_order_relaxed);
        }
      } else if ((v & waitp->how->slow_inc_need_zero &
                  IgnoreWaitingWritersMask(flags & kMuHasBlocked)) == 0) {
        // A reader joins the readers that hold the lock while others wait.
        if (mu_.compare_exchange_strong(v, (v & keep) | kMuSpin | kMuReader,
                                        std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          ThreadRecord* h = GetHead(v);
          if (h->maybe_unlocking) {
            // The last reader is scanning without the spin bit and will
            // store a word that gives the lock up (perhaps to a writer)
            // and zeroes the reader count; a hold taken now would be lost.
            // Queue behind the scanned waiters instead: the scan's next
            // pass looks at them, so this reader is woken by that release.
            ThreadRecord* new_h = Enqueue(h, waitp, v, flags);
            do {
              v = mu_.load(std::memory_order_relaxed);
            } while (!mu_.compare_exchange_weak(
                v, (v & (kMuLow & ~kMuSpin)) | reinterpret_cast<intptr_t>(new_h),
                std::memory_order_release, std::memory_order_relaxed));
            dowait = true;
          } else {
            h->readers += kMuOne;
            do {
              v = mu_.load(std::memory_order_relaxed);
            } while (!mu_.compare_exchange_weak(v, (v & ~kMuSpin) | kMuReader,
                                                std::memory_order_release,
                                                std::memory_order_relaxed));
            if (EvalCondition(waitp->cond)) break;
            this->UnlockSlow(waitp);
            this->SleepUntilWoken(waitp);
            flags |= kMuHasBlocked;
            c = 0;
          }
        }
      } else if ((v & kMuSpin) == 0 &&
                 mu_.compare_exchange_strong(v, (v & keep) | kMuSpin | kMuWait,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        // Join the queue behind the others.
        ThreadRecord* new_h = Enqueue(GetHead(v), waitp, v, flags);
        const intptr_t wr_wait =
            (waitp->how == &kExclusive && (v & kMuReader) != 0) ? kMuWrWait : 0;
        do {
          v = mu_.load(std::memory_order_relaxed);
        } while (!mu_.compare_exchange_weak(
            v, (v & (kMuLow & ~kMuSpin)) | reinterpret_cast<intptr_t>(new_h) | wr_wait,
            std::memory_order_release, std::memory_order_relaxed));
        dowait = true;
      }
      if (dowait) {
        this->SleepUntilWoken(waitp);
        flags |= kMuHasBlocked;
        c = 0;
      }
    }
    c = MutexBackoff(c, true);
  }
}

// The queue's conditions are evaluated without the spin bit, so that
// threads can queue while user code runs. The head is marked
// `maybe_unlocking`: new waiters then go in behind the newest waiter (a
// writer without a condition that outranks it goes to the front instead),
// never between the waiters being scanned. When waiters came in behind the
// scanned ones, they are scanned in turn. Called and returns with the spin
// bit held; returns the word as it is then.
intptr_t Mutex::ScanQueueWithoutSpin(intptr_t v, WakeChoice* choice) {
  ThreadRecord* scanned_head = GetHead(v);
  ThreadRecord* from = scanned_head->next;
  scanned_head->maybe_unlocking = true;
  for (;;) {
    mu_.store(v & ~kMuSpin, std::memory_order_release);
    MarkWaitersToWake(from, scanned_head, choice);
    v = TakeSpinBit(&mu_, kMuSpin) | kMuSpin;
    ThreadRecord* h = GetHead(v);
    // Only this thread clears the mark and new heads inherit it; readers
    // that come meanwhile queue instead of joining, so this thread still
    // holds the lock alone.
    const bool as_it_was =
        h->maybe_unlocking && ((v & kMuReader) == 0 || h->readers <= kMuOne);
    VORN_RAW_CHECK(as_it_was, "Mutex queue changed beneath us");
    if (choice->complete || h == scanned_head) return v;
    from = scanned_head->next;
    scanned_head = h;
  }
}

void Mutex::UnlockSlow(MutexWaitArgs* waitp) {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & (kMuWriter | kMuReader)) == 0) {
    raw_logging_internal::LogRaw(
        raw_logging_internal::kRawFatal, __FILE__, __LINE__,
        "thread should hold at least a read lock on Mutex %p %s",
        static_cast<const void*>(this), "");
  }
  CheckForMutexCorruption(v, "Unlock", this);
  if ((v & kMuEvent) != 0) {
    PostSynchEvent(this, (v & kMuWriter) != 0 ? SynchEventKind::kUnlock
                                              : SynchEventKind::kReaderUnlock);
  }
  if (waitp != nullptr && waitp->cv_word != nullptr) {
    // A CondVar waiter joins the CondVar's list while it still holds the
    // mutex, so that no signal sent after the release below can miss it;
    // the release itself is then an ordinary one.
    CondVarEnqueue(waitp);
    waitp = nullptr;
  }
  const int enqueue_flags = (waitp != nullptr && waitp->cond != nullptr) ? kMuIsCond : 0;
  ThreadRecord* wake_list = nullptr;
  int c = 0;
  for (;;) {
    v = mu_.load(std::memory_order_relaxed);
    if ((v & kMuWriter) != 0 && (v & (kMuWait | kMuDesig)) != kMuWait &&
        waitp == nullptr) {
      if (mu_.compare_exchange_strong(v, v & ~(kMuWrWait | kMuWriter),
                                      std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
    } else if ((v & (kMuReader | kMuWait)) == kMuReader && waitp == nullptr) {
      const intptr_t clear = (v & kMuHigh) == kMuOne ? kMuReader | kMuOne : kMuOne;
      if (mu_.compare_exchange_strong(v, v - clear, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
    } else if ((v & (kMuSpin | kMuWait)) == 0) {
      // No waiters: queue the caller's wait alone and release its hold in
      // one compare-and-swap. (Readers may still join through their fast
      // path meanwhile, so this must not be a store under the spin bit.)
      VORN_RAW_CHECK(waitp != nullptr, "UnlockSlow is confused");
      ThreadRecord* new_h = Enqueue(nullptr, waitp, v, enqueue_flags);
      intptr_t low = v & kMuLow;
      intptr_t readers = 0;
      if ((v & kMuReader) != 0) {
        readers = (v & kMuHigh) - kMuOne;
        if (readers == 0) low &= ~(kMuReader | kMuWrWait);
      } else {
        low &= ~(kMuWriter | kMuWrWait);
      }
      new_h->readers = readers;
      if (mu_.compare_exchange_strong(v, reinterpret_cast<intptr_t>(new_h) | low | kMuWait,
                                      std::memory_order_release,
                                      std::memory_order_relaxed)) {
        break;
      }
      waitp->thread->waitp = nullptr;
      waitp->thread->state.store(ThreadRecord::kAvailable, std::memory_order_relaxed);
    } else if ((v & (kMuSpin | kMuWait)) == kMuWait &&
               mu_.compare_exchange_strong(v, v | kMuSpin, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      // Waiters are queued: with the spin bit the queue is ours, and no
      // other thread can change the word until we store it.
      ThreadRecord* h = GetHead(v);
      if ((v & kMuReader) != 0 && h->readers > kMuOne) {
        // Other readers still hold the lock.
        h->readers -= kMuOne;
        intptr_t nv = v;
        if (waitp != nullptr) {
          ThreadRecord* new_h = Enqueue(h, waitp, v, enqueue_flags);
          nv = (v & kMuLow) | reinterpret_cast<intptr_t>(new_h);
        }
        mu_.store(nv & ~kMuSpin, std::memory_order_release);
        break;
      }
      // The lock becomes free: choose whom to wake.
      WakeChoice choice;
      ThreadRecord* oldest = h->next;
      if (oldest->waitp->how == &kExclusive && oldest->waitp->cond == nullptr) {
        // A writer without a condition can always run: it alone is woken.
        oldest->wake = true;
        choice.kind = &kExclusive;
        choice.wr_wait = true;
      } else {
        v = ScanQueueWithoutSpin(v, &choice);
        h = GetHead(v);
        h->maybe_unlocking = false;
        ThreadRecord* front = h->next;
        if (front->waitp->how == &kExclusive && front->waitp->cond == nullptr &&
            !front->wake) {
          // A writer that came to the front during the scan.
          if (choice.kind == nullptr) {
            front->wake = true;
            choice.kind = &kExclusive;
          }
          choice.wr_wait = true;
        }
      }
      if (choice.kind != nullptr) {
        // Take the marked waiters out, stopping after a writer.
        ThreadRecord** wake_tail = &wake_list;
        ThreadRecord* pw = h;
        for (;;) {
          ThreadRecord* x = pw->next;
          const bool last = (x == h);
          if (x->wake) {
            x->wake = false;
            h = DequeueWaiter(h, pw);
            x->next = nullptr;
            *wake_tail = x;
            wake_tail = &x->next;
            if (x->waitp->how == &kExclusive) break;
          } else {
            pw = x;
          }
          if (last || h == nullptr) break;
        }
      }
      if (waitp != nullptr) h = Enqueue(h, waitp, v, enqueue_flags);
      intptr_t nv;
      if (wake_list != nullptr) {
        nv = kMuDesig | (v & kMuEvent);
        if (h != nullptr) {
          nv |= reinterpret_cast<intptr_t>(h) | kMuWait | (choice.wr_wait ? kMuWrWait : 0);
        }
      } else {
        // Nobody can run: keep the queue, drop the holds.
        nv = v & kMuLow & ~(kMuSpin | kMuWriter | kMuReader | kMuWrWait);
        if (h != nullptr) {
          nv |= reinterpret_cast<intptr_t>(h) | kMuWait;
        } else {
          nv &= ~kMuWait;
        }
      }
      if (h != nullptr) h->readers = 0;
      mu_.store(nv, std::memory_order_release);
      break;
    }
    c = MutexBackoff(c, false);
  }
  // Wake the chosen waiters, reading each one's fields before it can run.
  while (wake_list != nullptr) {
    ThreadRecord* w = wake_list;
    wake_list = w->next;
    w->next = nullptr;
    const bool cond_waiter = w->cond_waiter;
    const int64_t start = w->waitp->contention_start;
    w->state.store(ThreadRecord::kAvailable, std::memory_order_release);
    ThreadSemaphore::Post(w);
    if (!cond_waiter) contention_hook("slow release", this, base_internal::ClockNow() - start);
  }
}

void Mutex::SleepUntilWoken(MutexWaitArgs* waitp) {
  if ((mu_.load(std::memory_order_relaxed) & kMuEvent) != 0) {
    PostSynchEvent(this, waitp->how == &kExclusive ? SynchEventKind::kLockBlocking
                                                   : SynchEventKind::kReaderLockBlocking);
  }
  while (waitp->thread->state.load(std::memory_order_acquire) == ThreadRecord::kQueued) {
    if (!ThreadSemaphore::Wait(waitp->timeout)) {
      // Timed out: leave the queue, then wait as an untimed, condition-less
      // waiter.
      int c = 0;
      while (waitp->thread->state.load(std::memory_order_acquire) ==
             ThreadRecord::kQueued) {
        this->UnqueueTimedOutWaiter(waitp->thread);
        c = MutexBackoff(c, false);
      }
      waitp->timeout = KernelTimeout::Never();
      waitp->cond = nullptr;
    }
  }
  VORN_RAW_CHECK(waitp->thread->waitp != nullptr,
                 "detected illegal recursion in Mutex code");
  waitp->thread->waitp = nullptr;
}

void Mutex::UnqueueTimedOutWaiter(ThreadRecord* s) {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & (kMuWait | kMuSpin | kMuWriter | kMuReader)) != kMuWait) return;
  if (!mu_.compare_exchange_strong(v, v | kMuSpin | kMuWriter, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
    return;
  }
  ThreadRecord* h = GetHead(v);
  ThreadRecord* pw = h;
  do {
    if (pw->next == s) {
      h = DequeueWaiter(h, pw);
      s->next = nullptr;
      s->state.store(ThreadRecord::kAvailable, std::memory_order_release);
      break;
    }
    pw = pw->next;
  } while (pw != h);
  intptr_t nv;
  do {
    v = mu_.load(std::memory_order_relaxed);
    nv = v & (kMuDesig | kMuEvent);
    if (h != nullptr) {
      nv |= kMuWait | reinterpret_cast<intptr_t>(h);
      h->readers = 0;
    }
  } while (!mu_.compare_exchange_weak(v, nv, std::memory_order_release,
                                      std::memory_order_relaxed));
}

void Mutex::Fer(ThreadRecord* w) {
  VORN_RAW_CHECK(w->waitp->cond == nullptr, "Mutex::Fer while waiting on Condition");
  VORN_RAW_CHECK(!w->waitp->timeout.has_timeout(), "Mutex::Fer while in timed wait");
  VORN_RAW_CHECK(w->waitp->cv_word == nullptr, "Mutex::Fer with pending CondVar queueing");
  int c = 0;
  for (;;) {
    intptr_t v = mu_.load(std::memory_order_relaxed);
    const intptr_t conflicting =
        w->waitp->how == &kExclusive ? kMuWriter | kMuReader : kMuWriter;
    if ((v & conflicting) == 0) {
      // Free for this waiter: wake it to take the lock itself.
      w->next = nullptr;
      w->state.store(ThreadRecord::kAvailable, std::memory_order_release);
      ThreadSemaphore::Post(w);
      return;
    }
    if ((v & (kMuSpin | kMuWait)) == 0) {
      ThreadRecord* new_h = Enqueue(nullptr, w->waitp, v, kMuIsCond);
      if (mu_.compare_exchange_strong(
              v, reinterpret_cast<intptr_t>(new_h) | (v & kMuLow) | kMuWait,
              std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    } else if ((v & kMuSpin) == 0 &&
               mu_.compare_exchange_strong(v, v | kMuSpin | kMuWait,
                                           std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      ThreadRecord* new_h = Enqueue(GetHead(v), w->waitp, v, kMuIsCond);
      do {
        v = mu_.load(std::memory_order_relaxed);
      } while (!mu_.compare_exchange_weak(
          v, (v & kMuLow & ~kMuSpin) | reinterpret_cast<intptr_t>(new_h),
          std::memory_order_release, std::memory_order_relaxed));
      return;
    }
    c = MutexBackoff(c, true);
  }
}

void CondVar::Wait(Mutex* mu) { WaitCommon(mu, KernelTimeout::Never()); }

bool CondVar::WaitWithDeadline(Mutex* mu, KernelTimeout deadline) {
  return WaitCommon(mu, deadline);
}

bool CondVar::WaitCommon(Mutex* mutex, KernelTimeout t) {
  bool timed_out = false;
  const intptr_t mutex_v = mutex->mu_.load(std::memory_order_relaxed);
  const MutexLockKind* how = (mutex_v & kMuWriter) != 0 ? &kExclusive : &kShared;
  MutexWaitArgs waitp = {how,  nullptr, t, mutex, synchronization_internal::CurrentThreadRecord(),
                         &cv_, base_internal::ClockNow()};
  cond_var_tracer("Wait", this);
  const bool traced = (cv_.load(std::memory_order_relaxed) & kCvEvent) != 0;
  if (traced) PostSynchEvent(this, SynchEventKind::kWait);
  // Queues this thread on the CondVar and releases the mutex.
  mutex->UnlockSlow(&waitp);
  while (waitp.thread->state.load(std::memory_order_acquire) == ThreadRecord::kQueued) {
    if (!ThreadSemaphore::Wait(t)) {
      // Expired only if we were still listed; a signaller that took us off
      // first has woken us.
      if (this->Remove(waitp.thread)) timed_out = true;
      // A signaller that took us first wakes us directly; wait for it.
      t = KernelTimeout::Never();
    }
  }
  VORN_RAW_CHECK(waitp.thread->waitp != nullptr, "not waiting when should be");
  waitp.thread->waitp = nullptr;
  cond_var_tracer("Unwait", this);
  if (traced) PostSynchEvent(this, SynchEventKind::kWaitUnblocked);
  mutex->LockSlow(how, nullptr, kMuHasBlocked | kMuIsCond);
  return timed_out;
}

bool CondVar::Remove(ThreadRecord* s) {
  bool removed = false;
  intptr_t v;
  int c = 0;
  for (v = cv_.load(std::memory_order_relaxed);;
       v = cv_.load(std::memory_order_relaxed)) {
    if ((v & kCvSpin) == 0 &&
        cv_.compare_exchange_strong(v, v | kCvSpin, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      ThreadRecord* h = reinterpret_cast<ThreadRecord*>(v & ~kCvLow);
      if (h != nullptr) {
        ThreadRecord* w = h;
        while (w->next != s && w->next != h) w = w->next;
        if (w->next == s) {
          w->next = s->next;
          if (h == s) h = (w == s) ? nullptr : w;
          s->next = nullptr;
          s->state.store(ThreadRecord::kAvailable, std::memory_order_release);
          removed = true;
        }
      }
      cv_.store((v & kCvEvent) | reinterpret_cast<intptr_t>(h), std::memory_order_release);
      return removed;
    }
    c = MutexBackoff(c, false);
  }
}

void CondVar::WakeWaiter(ThreadRecord* w) {
  Mutex* mu = nullptr;
  if (!w->waitp->timeout.has_timeout()) mu = w->waitp->cvmu;
  if (mu != nullptr) {
    // Move it onto the mutex's queue instead of waking it into contention.
    mu->Fer(w);
  } else {
    w->next = nullptr;
    w->state.store(ThreadRecord::kAvailable, std::memory_order_release);
    ThreadSemaphore::Post(w);
  }
}

void CondVar::Signal() {
  int c = 0;
  for (intptr_t v = cv_.load(std::memory_order_relaxed); v != 0;
       v = cv_.load(std::memory_order_relaxed)) {
    if ((v & kCvSpin) == 0 &&
        cv_.compare_exchange_strong(v, v | kCvSpin, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      ThreadRecord* h = reinterpret_cast<ThreadRecord*>(v & ~kCvLow);
      ThreadRecord* w = nullptr;
      if (h != nullptr) {
        w = h->next;  // the oldest
        if (w == h) {
          h = nullptr;
        } else {
          h->next = w->next;
        }
      }
      cv_.store((v & kCvEvent) | reinterpret_cast<intptr_t>(h), std::memory_order_release);
      if (w != nullptr) {
        CondVar::WakeWaiter(w);
        cond_var_tracer("Signal wakeup", this);
      }
      if ((v & kCvEvent) != 0) PostSynchEvent(this, SynchEventKind::kSignal);
      return;
    }
    c = MutexBackoff(c, false);
  }
}

void CondVar::SignalAll() {
  int c = 0;
  for (intptr_t v = cv_.load(std::memory_order_relaxed); v != 0;
       v = cv_.load(std::memory_order_relaxed)) {
    if ((v & kCvSpin) == 0 &&
        cv_.compare_exchange_strong(v, v & kCvEvent, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      ThreadRecord* h = reinterpret_cast<ThreadRecord*>(v & ~kCvLow);
      if (h != nullptr) {
        ThreadRecord* n = h->next;
        ThreadRecord* w;
        do {
          w = n;
          n = n->next;  // read before the waiter moves on
          CondVar::WakeWaiter(w);
        } while (w != h);
        cond_var_tracer("SignalAll wakeup", this);
      }
      if ((v & kCvEvent) != 0) PostSynchEvent(this, SynchEventKind::kSignalAll);
      return;
    }
    c = MutexBackoff(c, false);
  }
}

}  // namespace vorn
