#include "vorn/synchronization/internal/thread_record.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <new>

#include "vorn/base/internal/call_once.h"
#include "vorn/base/internal/low_level_alloc.h"
#include "vorn/base/internal/raw_logging.h"

namespace vorn {
namespace synchronization_internal {
namespace {

base_internal::SpinLock free_list_lock(base_internal::SCHEDULE_KERNEL_ONLY);
ThreadRecord* free_list = nullptr;

std::atomic<uint32_t> key_once{base_internal::kOnceInit};
pthread_key_t record_key;
std::atomic<bool> key_created{false};

void CreateKey(void (*destructor)(void*)) {
  const int err = pthread_key_create(&record_key, destructor);
  VORN_RAW_CHECK(err == 0, "pthread_key_create failed");
  key_created.store(true, std::memory_order_release);
}

// A fresh block: no other thread can know its address yet.
ThreadRecord* ConstructRecord(void* place) {
  std::memset(place, 0, kThreadRecordBytes);
  return new (place) ThreadRecord();
}

// A record from the free list. A waker of its previous thread may still be
// posting to its semaphore: a timed waiter that a signaller has taken off a
// list can see its state change, leave and exit before the signaller's post
// lands. So the record is not rewritten wholesale; every field goes back to
// its starting value, the ones other threads touch by atomic stores. A late
// post then leaves at most one spare count, which the wait loops tolerate:
// they sleep again while their state says queued.
void ResetRecord(ThreadRecord* record) {
  record->next = nullptr;
  record->skip = nullptr;
  record->may_skip = false;
  record->waitp = nullptr;
  record->suppress_fatal_errors = false;
  record->readers = 0;
  record->priority = 0;
  record->next_priority_read_time = 0;
  record->state.store(ThreadRecord::kAvailable, std::memory_order_relaxed);
  record->maybe_unlocking = false;
  record->wake = false;
  record->cond_waiter = false;
  record->low_level_block = nullptr;
  record->sem.Reset();
  record->blocked_count = nullptr;
  record->ticker.store(0, std::memory_order_relaxed);
  record->wait_start.store(0, std::memory_order_relaxed);
  record->is_idle.store(false, std::memory_order_relaxed);
  record->next_free = nullptr;
}

ThreadRecord* NewThreadRecord() {
  ThreadRecord* record = nullptr;
  {
    base_internal::SpinLockGuard guard(&free_list_lock);
    if (free_list != nullptr) {
      record = free_list;
      free_list = free_list->next_free;
    }
  }
  if (record != nullptr) {
    ResetRecord(record);
  } else {
    // Over-allocate so that the record can start on a 256-byte boundary;
    // records are never given back.
    void* block = base_internal::LowLevelAlloc::Allocate(
        kThreadRecordBytes + kThreadRecordAlignment - 1);
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    record = ConstructRecord(reinterpret_cast<void*>(
        (address + kThreadRecordAlignment - 1) &
        ~static_cast<uintptr_t>(kThreadRecordAlignment - 1)));
  }
  RegisterThreadRecord(record, ReleaseThreadRecord);
  return record;
}

}  // namespace

ThreadRecord* LookupThreadRecord() {
  if (!key_created.load(std::memory_order_acquire)) return nullptr;
  return static_cast<ThreadRecord*>(pthread_getspecific(record_key));
}

ThreadRecord* CurrentThreadRecord() {
  ThreadRecord* record = LookupThreadRecord();
  return record != nullptr ? record : NewThreadRecord();
}

void RegisterThreadRecord(ThreadRecord* record, void (*destructor)(void*)) {
  base_internal::CallOnce(&key_once, [destructor] { CreateKey(destructor); });
  // A signal handler must never see a half-stored record.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_setspecific(record_key, record);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void ReleaseThreadRecord(void* v) {
  ThreadRecord* record = static_cast<ThreadRecord*>(v);
  base_internal::LowLevelAlloc::Free(record->low_level_block);
  record->low_level_block = nullptr;
  base_internal::SpinLockGuard guard(&free_list_lock);
  record->next_free = free_list;
  free_list = record;
}

bool ThreadRecordKeyExistsForTest() { return key_created.load(std::memory_order_acquire); }

int FreeThreadRecordCountForTest() {
  base_internal::SpinLockGuard guard(&free_list_lock);
  int n = 0;
  for (ThreadRecord* r = free_list; r != nullptr; r = r->next_free) ++n;
  return n;
}

}  // namespace synchronization_internal
}  // namespace vorn
