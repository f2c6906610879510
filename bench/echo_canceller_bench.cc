// The echo canceller beside speexdsp's echo canceller on one synthetic echo:
// the reference (speech-like noise bursts) has a head start of 4000 samples,
// the mixed signal is the reference delayed by 1000 samples through a short
// FIR plus near-end noise, 12 s at 16 kHz. Each benchmark reports its
// real-time factor (processing time per second of audio, "rtf") and the echo
// return loss enhancement after 4 s ("erle_db": echo power over the power of
// the output less the near-end signal).
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/echo_canceller/config_reader.h"
#include "speech/osvi/echo_canceller/echo_canceller.h"
#include "speech/osvi/echo_canceller/eraser.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 12;
constexpr int kHeadStart = 4000;
constexpr int kDelay = 1000;
constexpr int kCall = 320;  // 20 ms per call
constexpr int kSettled = 4 * kRate;

struct Scene {
  std::vector<int16_t> reference;  // kHeadStart samples longer than the mixed signal
  std::vector<int16_t> echo;
  std::vector<int16_t> near_end;
  std::vector<int16_t> mixed;
};

const Scene& TheScene() {
  static const Scene scene = [] {
    Scene s;
    const int n = kSeconds * kRate;
    std::mt19937 rng(6);
    std::normal_distribution<double> g(0, 1);
    s.reference.resize(n + kHeadStart);
    double previous = 0;
    for (size_t i = 0; i < s.reference.size(); ++i) {
      const double level = (i % 4800) < 3200 ? 6000 : 300;
      const double now = level * g(rng);
      s.reference[i] = static_cast<int16_t>(std::lround(std::clamp((now + previous) / 1.41, -32000.0, 32000.0)));
      previous = now;
    }
    const double taps[] = {0.6, 0.25, -0.15, 0.08, 0.04};
    s.echo.resize(n);
    s.near_end.resize(n);
    s.mixed.resize(n);
    for (int q = 0; q < n; ++q) {
      double y = 0;
      for (int k = 0; k < 5; ++k) {
        const int p = q + kHeadStart - kDelay - k;
        if (p >= 0) y += taps[k] * s.reference[p];
      }
      s.echo[q] = static_cast<int16_t>(std::lround(y));
      s.near_end[q] = static_cast<int16_t>(std::lround(30 * g(rng)));
      s.mixed[q] = static_cast<int16_t>(s.echo[q] + s.near_end[q]);
    }
    return s;
  }();
  return scene;
}

double ErleDb(const Scene& scene, const std::vector<int16_t>& out) {
  double echo = 0, residual = 0;
  for (size_t i = kSettled; i < out.size(); ++i) {
    echo += static_cast<double>(scene.echo[i]) * scene.echo[i];
    const double r = static_cast<double>(out[i]) - scene.near_end[i];
    residual += r * r;
  }
  return 10 * std::log10(echo / std::max(residual, 1.0));
}

void ReportRates(benchmark::State& state, double erle_db) {
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["erle_db"] = erle_db;
}

// One echo-cancelling stream, fed the way the Java class's caller feeds it.
class OsviStream {
 public:
  OsviStream() {
    osvi::InitHeapArena(&arena_);
    osvi::ReadBuffer empty = {nullptr, 0, 0};
    int ok = 0;
    osvi::ReadEchoCancellerConfig(&empty, &config_, &ok, &arena_);
    const osvi::EchoCancellerParams params = {kRate};
    data_ = osvi::PopulateEchoCancellerData(&params, &config_, nullptr, &arena_);
    state_ = osvi::AllocEchoCancellerState(data_, nullptr, &arena_);
  }
  ~OsviStream() { osvi::FreeArena(&arena_); }

  // Runs the whole scene and returns the output.
  std::vector<int16_t> Run(const Scene& scene) {
    std::vector<int16_t> out;
    out.reserve(scene.mixed.size());
    reference_.assign(scene.reference.begin(), scene.reference.begin() + kHeadStart);
    mixed_.clear();
    Process(&out);
    for (size_t pos = 0; pos < scene.mixed.size(); pos += kCall) {
      reference_.insert(reference_.end(), scene.reference.begin() + kHeadStart + pos,
                        scene.reference.begin() + kHeadStart + pos + kCall);
      mixed_.insert(mixed_.end(), scene.mixed.begin() + pos, scene.mixed.begin() + pos + kCall);
      Process(&out);
    }
    return out;
  }

 private:
  void Process(std::vector<int16_t>* out) {
    int16_t buffer[4096];
    int32_t rc = 0, mc = 0;
    const int32_t n = osvi::EchoCancellerProcess(reference_.data(), static_cast<int32_t>(reference_.size()),
                                                 mixed_.data(), static_cast<int32_t>(mixed_.size()), data_,
                                                 state_, &rc, &mc, buffer, 4096);
    out->insert(out->end(), buffer, buffer + n);
    reference_.erase(reference_.begin(), reference_.begin() + rc);
    mixed_.erase(mixed_.begin(), mixed_.begin() + mc);
  }

  osvi::MemoryArena arena_;
  osvi::EchoCancellerConfig config_;
  osvi::EchoCancellerData* data_ = nullptr;
  osvi::EchoCancellerState* state_ = nullptr;
  std::vector<int16_t> reference_, mixed_;
};

// The whole stream: aligning (a correlation every 100 ms) until it latches,
// then erasing.
void BM_OsviEchoCanceller(benchmark::State& state) {
  const Scene& scene = TheScene();
  double erle = 0;
  {
    OsviStream stream;
    erle = ErleDb(scene, stream.Run(scene));
  }
  for (auto _ : state) {
    OsviStream stream;
    benchmark::DoNotOptimize(stream.Run(scene));
  }
  ReportRates(state, erle);
}
BENCHMARK(BM_OsviEchoCanceller)->Unit(benchmark::kMillisecond);

// The eraser alone on the aligned pairs (the steady state after the latch).
void BM_OsviEraser(benchmark::State& state) {
  const Scene& scene = TheScene();
  const int eraser_type = static_cast<int>(state.range(0));
  auto run = [&](std::vector<int16_t>* out) {
    osvi::MemoryArena arena;
    osvi::InitHeapArena(&arena);
    osvi::ReadBuffer empty = {nullptr, 0, 0};
    int ok = 0;
    osvi::EchoCancellerConfig config;
    osvi::ReadEchoCancellerConfig(&empty, &config, &ok, &arena);
    if (eraser_type == osvi::kLpcEraser) {
      config.eraser_config.eraser_type = osvi::kLpcEraser;
      osvi::ReadBuffer none = {nullptr, 0, 0};
      osvi::ReadSubbandEraserConfig(&none, &config.eraser_config.additional_config.lpc_eraser_config
                                                 .subband_eraser_config,
                                    &ok, &arena);
    }
    const osvi::EchoCancellerParams params = {kRate};
    osvi::EchoCancellerData* data = osvi::PopulateEchoCancellerData(&params, &config, nullptr, &arena);
    osvi::EchoCancellerState* st = osvi::AllocEchoCancellerState(data, nullptr, &arena);
    int16_t buffer[4096];
    const int32_t n = static_cast<int32_t>(scene.mixed.size());
    for (int32_t pos = 0; pos < n;) {
      int32_t taken = 0;
      const int32_t written = osvi::EraserStep(
          scene.reference.data() + kHeadStart - kDelay + pos, scene.mixed.data() + pos,
          std::min(kCall, n - pos), &data->eraser_data, &st->eraser_state, buffer, 4096, &taken);
      if (out != nullptr) out->insert(out->end(), buffer, buffer + written);
      pos += taken;
    }
    osvi::FreeArena(&arena);
  };
  std::vector<int16_t> out;
  run(&out);
  const double erle = ErleDb(scene, out);
  for (auto _ : state) run(nullptr);
  ReportRates(state, erle);
}
BENCHMARK(BM_OsviEraser)->Arg(osvi::kProjectionEraser)->Arg(osvi::kLpcEraser)->Unit(benchmark::kMillisecond);

// speexdsp's echo canceller on the same signals, its far end given in step
// with the microphone (the reference as played), with a filter of 4096
// samples (256 ms) covering the 1000-sample delay, in 20 ms frames.
void BM_SpeexEchoCanceller(benchmark::State& state) {
  const Scene& scene = TheScene();
  const int filter_length = static_cast<int>(state.range(0));
  auto run = [&](std::vector<int16_t>* out) {
    SpeexEchoState* echo = speex_echo_state_init(kCall, filter_length);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<spx_int16_t> frame(kCall);
    for (size_t pos = 0; pos + kCall <= scene.mixed.size(); pos += kCall) {
      speex_echo_cancellation(echo, scene.mixed.data() + pos, scene.reference.data() + kHeadStart + pos,
                              frame.data());
      if (out != nullptr) out->insert(out->end(), frame.begin(), frame.end());
    }
    speex_echo_state_destroy(echo);
  };
  std::vector<int16_t> out;
  run(&out);
  const double erle = ErleDb(scene, out);
  for (auto _ : state) run(nullptr);
  ReportRates(state, erle);
}
BENCHMARK(BM_SpeexEchoCanceller)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
