// One echo canceller made from a configuration record, as the Java stream
// keeps it: the record's copy, the configuration read from it, the data
// derived for a sample rate and the stream's state, all in one heap arena
// that also holds the holder.
//
//   EchoCancellerHolder* ec = NewEchoCancellerHolder(length);
//   std::memcpy(ec->config_bytes, record, length);
//   if (BuildEchoCanceller(ec, 16000) != kEchoCancellerReady) { ... }
//   EchoCancellerProcess(..., ec->data, ec->state, ...);
//   FreeEchoCancellerHolder(ec);
#ifndef OSVI_ECHO_CANCELLER_ECHO_CANCELLER_HOLDER_H_
#define OSVI_ECHO_CANCELLER_ECHO_CANCELLER_HOLDER_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/echo_canceller/structs.h"

namespace osvi {

struct EchoCancellerHolder {
  uint8_t* config_bytes;  // 16-byte aligned; null for an empty record
  size_t config_length;
  EchoCancellerData* data;    // null until built
  EchoCancellerState* state;  // null until built
  MemoryArena alloc;          // everything above, the holder included
};

// What BuildEchoCanceller made of the holder, in the order of its steps.
enum EchoCancellerBuildResult : int32_t {
  kEchoCancellerReady = 0,
  kEchoCancellerConfigUnreadable,  // the record does not parse
  // The data or the state could not be made: an unusable rate or setting
  // (a line on standard error), a stream above the memory cap, or no memory.
  kEchoCancellerNoData,
  kEchoCancellerNoState,
};

// A holder with room for a configuration record of `config_length` bytes at
// config_bytes, which the caller fills before BuildEchoCanceller (an empty
// record reads as every default and needs no room). Null when memory is
// exhausted.
EchoCancellerHolder* NewEchoCancellerHolder(size_t config_length);

// Reads the record, then derives the data for `sample_rate` (a rate of 0 or
// below is refused) and makes the state.
EchoCancellerBuildResult BuildEchoCanceller(EchoCancellerHolder* holder, int32_t sample_rate);

// Releases the arena with the holder in it. Null is ignored.
void FreeEchoCancellerHolder(EchoCancellerHolder* holder);

// What the stream reports after each call of a built holder: 1 once the
// aligner has latched onto a lag (else 0), and the alignment index.
int32_t EchoCancellerLatched(const EchoCancellerHolder* holder);
int32_t EchoCancellerAlignmentIndex(const EchoCancellerHolder* holder);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_ECHO_CANCELLER_HOLDER_H_
