// The decimating stream's parameters as DecimatingInputStream takes them
// (input rate, output rate, samples per pass: three little-endian 32-bit
// values), refused in the JNI class's order or built, then fed a tone run in
// the calls the rest of the input describes: each byte a chunk size and an
// output room, every call repeated until nothing moves.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/decimation/decimator.h"
#include "speech/osvi/decimation/structs_alloc.h"
#include "speech/osvi/fuzz/fuzz_input.h"

namespace {

void Run(const osvi::DecimatorData* data, osvi::DecimatorState* state, const uint8_t* pattern,
         size_t calls) {
  const std::vector<int16_t>& signal = osvi_fuzz::ToneRun();
  std::vector<int16_t> held;
  std::vector<int16_t> output;
  size_t fed = 0;
  for (size_t call = 0; call < calls && call < 32; ++call) {
    const size_t chunk = static_cast<size_t>(pattern[call] & 0x0f) * 40;
    const uint32_t room = static_cast<uint32_t>(pattern[call] >> 4) * 30;
    const size_t take = fed + chunk <= signal.size() ? chunk : signal.size() - fed;
    held.insert(held.end(), signal.begin() + fed, signal.begin() + fed + take);
    fed += take;
    output.assign(room + 1, 0);
    uint32_t consumed = 0, produced = 0;
    for (int pass = 0; pass < 100000; ++pass) {
      uint32_t c = 0, p = 0;
      osvi::DecimatorProcess(held.data() + consumed, static_cast<uint32_t>(held.size()) - consumed,
                             data, state, &c, output.data() + produced, room - produced, &p);
      if (c > held.size() - consumed || p > room - produced) __builtin_trap();
      if (c == 0 && p == 0) break;
      consumed += c;
      produced += p;
    }
    held.erase(held.begin(), held.begin() + consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t input_rate = osvi_fuzz::TakeInt32(&data, &size);
  const int32_t output_rate = osvi_fuzz::TakeInt32(&data, &size);
  const int32_t ideal = osvi_fuzz::TakeInt32(&data, &size);
  // Refused by nativeNew before anything is built.
  if (input_rate <= 0 || output_rate >= input_rate || output_rate <= 0 || ideal < 1) return 0;
  osvi::MemoryArena arena;
  osvi::InitHeapArena(&arena);
  osvi::DecimatorParams params;
  osvi::DecimatorData decimator_data;
  osvi::DecimatorState state;
  if (osvi::ComputeDecimatorParams(input_rate, output_rate, 4, &params) &&
      osvi::PopulateDecimatorData(&params, &decimator_data, &arena) != nullptr &&
      osvi::AllocDecimatorState(ideal, &decimator_data, &state, &arena) != nullptr) {
    Run(&decimator_data, &state, data, size);
  }
  osvi::FreeArena(&arena);
  return 0;
}
