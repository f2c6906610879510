// The per-thread record of every thread that waits in a Mutex or CondVar:
// its place in wait queues and the semaphore it sleeps on. Records come
// from the low-level allocator, aligned to 256 bytes so that an address fits
// above the low byte of a Mutex word, are found through thread-local
// storage, and go to a free list when their thread exits.
#ifndef VORN_SYNCHRONIZATION_INTERNAL_THREAD_RECORD_H_
#define VORN_SYNCHRONIZATION_INTERNAL_THREAD_RECORD_H_

#include <atomic>
#include <cstdint>

#include "vorn/base/internal/spinlock.h"
#include "vorn/synchronization/internal/waiter.h"

namespace vorn {

struct MutexWaitArgs;

namespace synchronization_internal {

constexpr int kThreadRecordBytes = 224;
constexpr int kThreadRecordAlignment = 256;

struct ThreadRecord {
  enum State { kAvailable = 0, kQueued = 1 };

  // Wait-queue fields, changed by other threads while this one is queued.
  ThreadRecord* next;   // circular queue link
  ThreadRecord* skip;   // past a run of waiters with the same condition
  bool may_skip;        // whether an earlier waiter may skip to this one
  MutexWaitArgs* waitp;  // the wait in progress, null when not waiting
  bool suppress_fatal_errors;
  intptr_t readers;     // reader count in Mutex units, when the queue head
  int32_t priority;
  int64_t next_priority_read_time;
  std::atomic<int32_t> state;
  bool maybe_unlocking;  // an unlocker is scanning the queue (head only)
  bool wake;             // chosen to be woken by the current unlocker
  bool cond_waiter;      // waits with a real condition

  // A low-level block freed when the thread exits; nothing sets it.
  void* low_level_block;
  base_internal::SpinLock lock;  // constructed unlocked; not otherwise used
  FutexCounter sem;
  // Counts the threads blocked in a wait; nothing sets it.
  std::atomic<int32_t>* blocked_count;
  // Idle tracking: a waiting thread whose ticker has moved on far enough
  // from its wait start is marked idle and the allocator extension is told.
  // Nothing advances the ticker in this library; the words are atomic
  // because a ticking thread would read and write them while this one
  // waits.
  std::atomic<int32_t> ticker;
  std::atomic<int32_t> wait_start;
  std::atomic<bool> is_idle;
  ThreadRecord* next_free;
};
static_assert(sizeof(ThreadRecord) <= kThreadRecordBytes, "record too big");

// The calling thread's record, made on first use.
ThreadRecord* CurrentThreadRecord();
// The calling thread's record, or null when it has none yet.
ThreadRecord* LookupThreadRecord();
// Stores `record` for the calling thread; `destructor` runs at thread exit.
void RegisterThreadRecord(ThreadRecord* record, void (*destructor)(void*));
// The thread-exit destructor: the record goes to the free list.
void ReleaseThreadRecord(void* record);
// The number of records on the free list.
int FreeThreadRecordCountForTest();
// Whether the thread-local key exists (it is made with the first record).
bool ThreadRecordKeyExistsForTest();

}  // namespace synchronization_internal
}  // namespace vorn

#endif  // VORN_SYNCHRONIZATION_INTERNAL_THREAD_RECORD_H_
