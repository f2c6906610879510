/*
 * Keeps one echo canceller and what it is built from in a single heap arena, so one free ends them
 * all. The caller makes a holder, fills config_bytes and then builds; each build step draws on
 * that arena and feeds the next, from configuration to data to state. The queries at the end read
 * that state.
 */
#include "speech/osvi/echo_canceller/echo_canceller_holder.h"

#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/echo_canceller/aligner.h"
#include "speech/osvi/echo_canceller/config_reader.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"

namespace osvi {

EchoCancellerHolder* NewEchoCancellerHolder(size_t config_length) {
  EchoCancellerHolder* holder = NewSelfHoldingArena<EchoCancellerHolder>();
  if (holder == nullptr) return nullptr;
  holder->config_length = config_length;
  if (config_length == 0) return holder;
  holder->config_bytes = static_cast<uint8_t*>(ArenaAlloc(&holder->alloc, 16, config_length, 0));
  if (holder->config_bytes == nullptr) {
    // The holder lives in this arena, so this releases the holder too and nothing may touch it
    // afterwards.
    FreeArena(&holder->alloc);
    return nullptr;
  }
  return holder;
}

EchoCancellerBuildResult BuildEchoCanceller(EchoCancellerHolder* holder, int32_t sample_rate) {
  ReadBuffer reader = {holder->config_bytes, holder->config_length, 0};
  int ok = 0;
  const EchoCancellerConfig* config =
      ReadEchoCancellerConfig(&reader, nullptr, &ok, &holder->alloc);
  if (config == nullptr || !ok) return kEchoCancellerConfigUnreadable;
  // A rate of 0 is refused by the data's build; a negative one is too.
  const EchoCancellerParams params = {sample_rate > 0 ? static_cast<uint32_t>(sample_rate) : 0u};
  holder->data = PopulateEchoCancellerData(&params, config, nullptr, &holder->alloc);
  if (holder->data == nullptr) return kEchoCancellerNoData;
  // Made from the data, hence last; an earlier return leaves state null and the holder still the
  // caller's to free.
  holder->state = AllocEchoCancellerState(holder->data, nullptr, &holder->alloc);
  if (holder->state == nullptr) return kEchoCancellerNoState;
  return kEchoCancellerReady;
}

void FreeEchoCancellerHolder(EchoCancellerHolder* holder) {
  if (holder != nullptr) FreeArena(&holder->alloc);
}

// Needs the state, so call it only after the build returned kEchoCancellerReady.
int32_t EchoCancellerLatched(const EchoCancellerHolder* holder) {
  return holder->state->aligner_result.latched != 0 ? 1 : 0;
}

int32_t EchoCancellerAlignmentIndex(const EchoCancellerHolder* holder) {
  return AlignmentIndex(&holder->state->aligner_state, &holder->state->aligner_result);
}

}  // namespace osvi
