// Endpointer steps per second with the tests' energy-keyed model (10 ms
// frames, four channels, a two-layer int8 network): each iteration feeds one
// ideal buffer, so it runs the front end, the network and the state machine
// once. The real-time factor is seconds of audio endpointed per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "speech/osvi/endpointer/dnn_endpointer.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"
#include "speech/osvi/data/testing/record_writer.h"

namespace {

void BM_EndpointerStep(benchmark::State& bench) {
  const osvi_testing::AlignedBytes model(osvi_testing::EnergyEndpointerModel());
  osvi::EndpointerDataHolder* data = osvi::LoadDnnEndpointerData(model.data(), model.size(), 16000);
  osvi::EndpointerStateHolder* endpointer = osvi::NewEndpointerState(data);
  if (endpointer == nullptr) {
    bench.SkipWithError("the model did not load");
    return;
  }
  const int32_t chunk = static_cast<int32_t>(osvi::IdealBufferSamples(data));
  // Alternating seconds of tone and silence, so every state of the machine runs.
  std::vector<int16_t> audio = osvi_testing::Tone(16000);
  const std::vector<int16_t> silence = osvi_testing::Silence(16000);
  audio.insert(audio.end(), silence.begin(), silence.end());
  size_t at = 0;
  osvi::EndpointerEvent event = {0, 0};
  for (auto _ : bench) {
    int32_t consumed = 0;
    benchmark::DoNotOptimize(
        osvi::DnnEndpointerProcess(endpointer, audio.data() + at, chunk, &consumed, &event));
    at += static_cast<size_t>(chunk);
    if (at + static_cast<size_t>(chunk) > audio.size()) at = 0;
  }
  bench.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(bench.iterations()) * chunk / 16000.0, benchmark::Counter::kIsRate);
  osvi::FreeEndpointerHolder(endpointer);
  osvi::FreeEndpointerHolder(data);
}
BENCHMARK(BM_EndpointerStep);

}  // namespace

BENCHMARK_MAIN();
