// Front-end frames per second at 16 kHz (25 ms frames every 10 ms, 40
// channels), and the real-time factor they imply: seconds of audio turned
// into features per second of processing. Audio is fed in 10 ms chunks, as
// a recognizer would, and each frame is consumed at once. Native builds are
// the portable code (the front end has no vector form).
//
// The counter mallocs_per_frame shows that producing frames allocates
// nothing: every heap allocation of the process is counted while frames run
// (allocation_counter.h).
#include <benchmark/benchmark.h>
#include <math.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/allocation_counter.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/frontend/frontend_config.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"

namespace {

constexpr uint32_t kSampleRate = 16000;
constexpr int32_t kChunk = 160;  // 10 ms

std::vector<int16_t> SpeechLikeAudio(size_t samples) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<int16_t> out(samples);
  for (size_t n = 0; n < samples; ++n) {
    const double t = static_cast<double>(n) / kSampleRate;
    const double envelope = 0.5 + 0.5 * sin(2 * M_PI * 3.0 * t);
    const double v = envelope * (6000.0 * sin(2 * M_PI * 220.0 * t) +
                                 2500.0 * sin(2 * M_PI * 1330.0 * t)) + noise(rng);
    out[n] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
  }
  return out;
}

void RunFrontend(benchmark::State& bench, const osvi::FrontendConfig& config) {
  const uint64_t allocations_at_start = osvi_bench::AllocationCount();
  osvi::MemoryArena arena;
  osvi::InitHeapArena(&arena);
  const osvi::FrontendParams params = {kSampleRate};
  const osvi::FrontendData* data =
      osvi::PopulateFrontendData(&config, &params, -1, -1, nullptr, &arena);
  osvi::FrontendState* state =
      data ? osvi::AllocFrontendState(0, data, nullptr, &arena) : nullptr;
  if (state == nullptr) {
    bench.SkipWithError("front end could not be built");
    osvi::FreeArena(&arena);
    return;
  }
  const std::vector<int16_t> audio = SpeechLikeAudio(kSampleRate * 10);
  size_t pos = 0;
  int64_t frames = 0;
  const uint64_t allocations_before = osvi_bench::AllocationCount();
  // The build allocates (arena blocks): proof that the counter counts.
  const uint64_t build_allocations = allocations_before - allocations_at_start;
  for (auto _ : bench) {
    if (pos + kChunk > audio.size()) pos = 0;
    pos += osvi::FrontendAddSamples(audio.data() + pos, kChunk, data, state);
    while (osvi::FrontendProcessFrames(data, state)) {
      benchmark::DoNotOptimize(state->stacker_cb->data[state->stacker_cb->read]);
      osvi::FrontendAdvance(data, state);
      ++frames;
    }
  }
  const uint64_t allocations = osvi_bench::AllocationCount() - allocations_before;
  bench.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  // Each frame stands for one 10 ms step of audio.
  bench.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(frames) * config.frame_step_ms / 1000.0, benchmark::Counter::kIsRate);
  bench.counters["mallocs_per_frame"] =
      frames > 0 ? static_cast<double>(allocations) / static_cast<double>(frames) : 0.0;
  bench.counters["build_mallocs"] = static_cast<double>(build_allocations);
  osvi::FreeArena(&arena);
}

void BM_FrontendDefault(benchmark::State& bench) {
  RunFrontend(bench, osvi_testing::DefaultFrontendConfig());
}
BENCHMARK(BM_FrontendDefault);

// Gain control, table PCAN and auto-scaled input on top.
void BM_FrontendAllOptions(benchmark::State& bench) {
  osvi::FrontendConfig config = osvi_testing::DefaultFrontendConfig();
  config.auto_gain_control_config.enabled = 1;
  config.pcan_auto_gain_control_config.mode = 2;
  config.auto_scale_fft_input = 1;
  RunFrontend(bench, config);
}
BENCHMARK(BM_FrontendAllOptions);

// PCAN in float, the one per-frame float path.
void BM_FrontendFloatPcan(benchmark::State& bench) {
  osvi::FrontendConfig config = osvi_testing::DefaultFrontendConfig();
  config.pcan_auto_gain_control_config.mode = 1;
  RunFrontend(bench, config);
}
BENCHMARK(BM_FrontendFloatPcan);

}  // namespace

BENCHMARK_MAIN();
