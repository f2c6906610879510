// An echo-canceller configuration at a sample rate, as
// EchoCancellingInputStream uses it: read, built, a dozen process calls on
// an echo (unconsumed input offered again, a small output room), then three
// flushes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/echo_canceller/config_reader.h"
#include "speech/osvi/echo_canceller/echo_canceller.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"
#include "speech/osvi/fuzz/fuzz_input.h"

namespace {

// Offers both signals in lockstep and keeps whatever a call leaves unconsumed at the front of the
// vectors, so the next call sees it again followed by new samples. The two consumed counts are
// separate, so the vectors can differ in length after the first call.
void Run(const osvi::EchoCancellerData* data, osvi::EchoCancellerState* state) {
  const osvi_fuzz::EchoScene& scene = osvi_fuzz::Echo();
  std::vector<int16_t> reference, mixed, output(300);
  size_t fed = 0;
  for (int call = 0; call < 12; ++call) {
    const size_t chunk = 300;
    // The mixed signal holds 3600 samples, which is exactly 12 chunks of 300. Testing its length
    // alone covers the reference too, because that one has 4000.
    if (fed + chunk <= scene.mixed.size()) {
      reference.insert(reference.end(), scene.reference.begin() + fed,
                       scene.reference.begin() + fed + chunk);
      mixed.insert(mixed.end(), scene.mixed.begin() + fed, scene.mixed.begin() + fed + chunk);
      fed += chunk;
    }
    int32_t reference_consumed = 0, mixed_consumed = 0;
    const int32_t written = osvi::EchoCancellerProcess(
        reference.data(), static_cast<int32_t>(reference.size()), mixed.data(),
        static_cast<int32_t>(mixed.size()), data, state, &reference_consumed, &mixed_consumed,
        output.data(), static_cast<int32_t>(output.size()));
    // The counts must be checked before the erases below, since a negative or too large count
    // would form an iterator outside the vector.
    if (written < 0 || written > static_cast<int32_t>(output.size()) || reference_consumed < 0 ||
        reference_consumed > static_cast<int32_t>(reference.size()) || mixed_consumed < 0 ||
        mixed_consumed > static_cast<int32_t>(mixed.size())) {
      __builtin_trap();
    }
    reference.erase(reference.begin(), reference.begin() + reference_consumed);
    mixed.erase(mixed.begin(), mixed.begin() + mixed_consumed);
  }
  // Flushing takes no input, so samples still held in the two vectors are dropped here. Repeated
  // flushes also cover the calls after the first has drained the state.
  for (int flush = 0; flush < 3; ++flush) {
    const int32_t written =
        osvi::EchoCancellerFlush(data, state, output.data(), static_cast<int32_t>(output.size()));
    if (written < 0 || written > static_cast<int32_t>(output.size())) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t rate = osvi_fuzz::TakeSampleRate(&data, &size);
  osvi_fuzz::AlignedCopy record(data, size);
  osvi::ReadBuffer reader = {record.data(), record.size(), 0};
  osvi::MemoryArena arena;
  osvi::InitHeapArena(&arena);
  int ok = 0;
  // The configuration, the data built from it and the state all come from one arena. A null at any
  // stage skips the later ones, and the single FreeArena below releases whatever was made.
  const osvi::EchoCancellerConfig* config =
      osvi::ReadEchoCancellerConfig(&reader, nullptr, &ok, &arena);
  if (config != nullptr) {
    // The JNI class passes a rate of zero or below on as 0.
    const osvi::EchoCancellerParams params = {rate > 0 ? static_cast<uint32_t>(rate) : 0u};
    osvi::EchoCancellerData* built =
        osvi::PopulateEchoCancellerData(&params, config, nullptr, &arena);
    osvi::EchoCancellerState* state =
        built != nullptr ? osvi::AllocEchoCancellerState(built, nullptr, &arena) : nullptr;
    if (state != nullptr) Run(built, state);
  }
  osvi::FreeArena(&arena);
  return 0;
}
