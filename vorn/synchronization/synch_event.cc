#include "vorn/synchronization/synch_event.h"

#include <cstdio>
#include <cstring>

#include "vorn/base/internal/low_level_alloc.h"
#include "vorn/base/internal/raw_logging.h"
#include "vorn/base/internal/spinlock.h"
#include "vorn/base/internal/spinlock_wait.h"
#include "vorn/base/internal/sysinfo.h"

namespace vorn {
namespace synchronization_internal {
namespace {

// Records hold the object's address mixed with this, so that a heap
// checker does not take a record for a reference to the object.
constexpr uintptr_t kAddressMask = 0xf03a5f7b;
constexpr int kBuckets = 1031;

struct SynchEvent {
  int refcount;           // the table's reference and every user's, under the lock
  SynchEvent* next;       // the bucket's chain
  uintptr_t masked_addr;  // the object's address ^ kAddressMask
  bool log;               // whether events on the object are written
  char name[1];           // NUL-terminated, as long as the allocation allows
};

const char* const kEventTexts[] = {
    "Lock returning ", "Lock blocking ", "Unlock ",         "ReaderLock returning ",
    "ReaderLock blocking ", "ReaderUnlock ", "Wait on ", "Wait unblocked ",
    "Signal on ", "SignalAll on ",
};
static_assert(sizeof(kEventTexts) / sizeof(kEventTexts[0]) ==
                  static_cast<int>(SynchEventKind::kSignalAll) + 1,
              "one text per event kind");

// The table's lock and the table it guards.
base_internal::SpinLock synch_event_lock(base_internal::SCHEDULE_KERNEL_ONLY);
SynchEvent* synch_event[kBuckets];

uintptr_t Masked(const void* object) {
  return reinterpret_cast<uintptr_t>(object) ^ kAddressMask;
}

SynchEvent** Bucket(const void* object) {
  return &synch_event[reinterpret_cast<uintptr_t>(object) % kBuckets];
}

// Sets or clears `bits` in the word with one compare-and-swap, made while
// `wait_until_clear` is clear (the holder of a spin bit stores the word
// whole). Nobody posts an event while holding a spin bit, so waiting here
// with the table locked cannot deadlock.
void ChangeBits(std::atomic<intptr_t>* word, intptr_t bits, bool set,
                intptr_t wait_until_clear) {
  intptr_t v = word->load(std::memory_order_relaxed);
  int loop = 0;
  for (;;) {
    const intptr_t nv = set ? (v | bits) : (v & ~bits);
    if (nv == v) return;
    if ((v & wait_until_clear) == 0) {
      if (word->compare_exchange_weak(v, nv, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    base_internal::BackoffDelay(nullptr, ++loop, base_internal::SCHEDULE_KERNEL_ONLY);
    v = word->load(std::memory_order_relaxed);
  }
}

// Takes a reference to the object's record; null when it has none.
SynchEvent* GetSynchEvent(const void* object) {
  base_internal::SpinLockGuard guard(&synch_event_lock);
  for (SynchEvent* e = *Bucket(object); e != nullptr; e = e->next) {
    if (e->masked_addr == Masked(object)) {
      e->refcount++;
      return e;
    }
  }
  return nullptr;
}

void UnrefSynchEvent(SynchEvent* e) {
  if (e == nullptr) return;
  synch_event_lock.Lock();
  const bool last = --e->refcount == 0;
  synch_event_lock.Unlock();
  if (last) base_internal::LowLevelAlloc::Free(e);
}

// " 0x..." for each frame the stack-trace hook gives, into a fixed buffer.
void StackText(char* out, size_t room) {
  void* frames[40];
  const int n = base_internal::GetStackTrace(frames, 40, 2);
  out[0] = '\0';
  size_t used = 0;
  for (int i = 0; i < n && used + 1 < room; ++i) {
    const int wrote = std::snprintf(out + used, room - used, " %p", frames[i]);
    if (wrote < 0) break;
    used += static_cast<size_t>(wrote);
  }
}

}  // namespace

const char* SynchEventText(SynchEventKind kind) {
  return kEventTexts[static_cast<int>(kind)];
}

void EnsureSynchEvent(std::atomic<intptr_t>* word, const char* name,
                      intptr_t bits, intptr_t lock_bit) {
  if (name == nullptr) name = "";
  base_internal::SpinLockGuard guard(&synch_event_lock);
  SynchEvent** bucket = Bucket(word);
  for (SynchEvent* e = *bucket; e != nullptr; e = e->next) {
    if (e->masked_addr == Masked(word)) return;
  }
  const size_t length = std::strlen(name);
  SynchEvent* e = static_cast<SynchEvent*>(
      base_internal::LowLevelAlloc::Allocate(sizeof(SynchEvent) + length));
  e->refcount = 1;  // the table's
  e->masked_addr = Masked(word);
  e->log = true;
  std::memcpy(e->name, name, length + 1);
  e->next = *bucket;
  *bucket = e;
  ChangeBits(word, bits, true, lock_bit);
}

void ForgetSynchEvent(std::atomic<intptr_t>* word, intptr_t bits,
                      intptr_t lock_bit) {
  SynchEvent* found = nullptr;
  {
    base_internal::SpinLockGuard guard(&synch_event_lock);
    for (SynchEvent** p = Bucket(word); *p != nullptr; p = &(*p)->next) {
      if ((*p)->masked_addr == Masked(word)) {
        found = *p;
        *p = found->next;
        break;
      }
    }
    ChangeBits(word, bits, false, lock_bit);
  }
  UnrefSynchEvent(found);
}

void PostSynchEvent(const void* object, SynchEventKind kind) {
  SynchEvent* e = GetSynchEvent(object);
  if (e == nullptr || e->log) {
    char stack[40 * 20];
    StackText(stack, sizeof(stack));
    raw_logging_internal::LogRaw(raw_logging_internal::kRawInfo, __FILE__,
                                 __LINE__, "%s%p %s %s", SynchEventText(kind),
                                 object, e == nullptr ? "" : e->name, stack);
  }
  UnrefSynchEvent(e);
}

bool HasSynchEventForTest(const void* object) {
  SynchEvent* e = GetSynchEvent(object);
  UnrefSynchEvent(e);
  return e != nullptr;
}

}  // namespace synchronization_internal
}  // namespace vorn
