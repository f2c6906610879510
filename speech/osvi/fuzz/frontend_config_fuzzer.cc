// A front-end configuration at a sample rate, as a hotword or endpointer
// model carries it: read, built, sized against the caps a recognizer or an
// endpointer applies to it, then run over a fixed signal with its rewinds
// and powers, reset and run again.
#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/frontend/frontend_budget.h"
#include "speech/osvi/frontend/frontend_config_reader.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/fuzz/fuzz_input.h"

namespace {

// Frames of history beyond the stacked window, as a recognizer keeps them.
constexpr int32_t kExtraFrames = 8;

void Run(const osvi::FrontendData* data, osvi::FrontendState* state) {
  const std::vector<int16_t>& signal = osvi_fuzz::ToneRun();
  size_t at = 0;
  for (int round = 0; round < 64 && at < signal.size(); ++round) {
    at += osvi::FrontendAddSamples(signal.data() + at, static_cast<int32_t>(signal.size() - at),
                                   data, state);
    while (osvi::FrontendProcessFrames(data, state)) osvi::FrontendAdvance(data, state);
  }
  float hotword = 0.0f, background = 0.0f;
  osvi::FrontendComputePowers(20, data, state, &hotword, &background);
  osvi::FrontendRewind(data, state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t rate = osvi_fuzz::TakeSampleRate(&data, &size);
  osvi_fuzz::AlignedCopy record(data, size);
  osvi::ReadBuffer reader = {record.data(), record.size(), 0};
  osvi::MemoryArena arena;
  osvi::InitHeapArena(&arena);
  osvi::FrontendConfig config;
  int ok = 0;
  if (osvi::ReadFrontendConfig(&reader, &config, &ok, &arena) != nullptr) {
    const osvi::FrontendParams params = {static_cast<uint32_t>(rate)};
    const osvi::FrontendData* built =
        osvi::PopulateFrontendData(&config, &params, -1, -1, nullptr, &arena);
    if (built != nullptr) {
      const osvi::ResourceBudget budget = {osvi::FrontendStateBytes(built, kExtraFrames),
                                           osvi::FrontendWorkPerSample(built),
                                           osvi::FrontendFirstFrameWork(built)};
      if (osvi::BudgetWithinCaps("Front end", &budget, osvi::kMaxStateBytes)) {
        osvi::SetArenaLimit(&arena, arena.used + static_cast<size_t>(osvi::kMaxStateBytes) + 4096);
        osvi::FrontendState* state = osvi::AllocFrontendState(kExtraFrames, built, nullptr, &arena);
        if (state != nullptr) {
          Run(built, state);
          osvi::ResetFrontendState(state);
          Run(built, state);
        }
      }
    }
  }
  osvi::FreeArena(&arena);
  return 0;
}
