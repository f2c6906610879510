// Trace events of mutexes and condition variables. An object whose word has
// its event bit set has a record in a process-wide table, found by the
// object's address; each operation on it then writes one line to the raw
// log. Records are reference-counted and live in the low-level allocator,
// so tracing never calls the heap. Nothing in this library sets an event
// bit; tests do.
#ifndef VORN_SYNCHRONIZATION_SYNCH_EVENT_H_
#define VORN_SYNCHRONIZATION_SYNCH_EVENT_H_

#include <atomic>
#include <cstdint>

namespace vorn {
namespace synchronization_internal {

enum class SynchEventKind {
  kLock,
  kLockBlocking,
  kUnlock,
  kReaderLock,
  kReaderLockBlocking,
  kReaderUnlock,
  kWait,
  kWaitUnblocked,
  kSignal,
  kSignalAll,
};

// The text that starts the event's line ("Wait on ", ...).
const char* SynchEventText(SynchEventKind kind);

// Gives the object whose word is `word` a record named `name` (kept when it
// has one), then sets `bits` in the word once `lock_bit` is clear.
void EnsureSynchEvent(std::atomic<intptr_t>* word, const char* name,
                      intptr_t bits, intptr_t lock_bit);

// Drops the object's record from the table and clears `bits` in its word
// once `lock_bit` is clear; the record itself goes when its last user lets
// it go. Destructors call this when the event bit is set.
void ForgetSynchEvent(std::atomic<intptr_t>* word, intptr_t bits,
                      intptr_t lock_bit);

// Writes "<text><object> <name> <stack>" for the event to the raw log: the
// record's name (empty when the object has none) and the frames the
// stack-trace hook reports (none by default).
void PostSynchEvent(const void* object, SynchEventKind kind);

// Whether the object has a record in the table.
bool HasSynchEventForTest(const void* object);

}  // namespace synchronization_internal
}  // namespace vorn

#endif  // VORN_SYNCHRONIZATION_SYNCH_EVENT_H_
