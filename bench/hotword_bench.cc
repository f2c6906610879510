// Real-time factor of the hotword recognizer (processing seconds per second
// of audio) on 60 s of 16 kHz audio: low noise with ten half-second tone
// bursts. The front end has 40 channels of 25 ms frames every 10 ms, 3
// frames a step; the fine network reads 20 stacked frames (800 values)
// through about 150k int8 weights (800-160-128-2). With the coarse stage,
// a small loudness-keyed network gates the fine one, which then runs only
// around the bursts (its catch-up replays 10 steps when the gate opens);
// without it the fine network runs every step. The fine network also runs
// as a float network of the same shape in the engine's format (model type
// 1; its layers divide by the int8 layers' output scales, so it computes
// about the same posteriors), and as the same engine network of uint8
// layers (weights stored one row per output, the shape the NEON build hands
// to the matrix multiplication), against which the int8 network is
// compared: the ratio of their real-time factors is the figure.
// Native builds run the portable kernels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/data/testing/record_writer.h"

namespace {

constexpr int32_t kSampleRate = 16000;
constexpr size_t kSeconds = 60;

// How the fine network is stored.
enum class Fine { kInt8, kEngineFloat, kEngineUint8 };

// The float twin of the int8 layers: weights and biases as floats, each
// layer divided by its output scale, except the last (the output function
// divides by it); for kEngineUint8 the same as uint8 layers.
osvi_testing::Record EngineFineNetwork(const std::vector<osvi_nn_testing::TestLayer>& layers,
                                       Fine fine) {
  std::vector<osvi_nn_testing::EngineDnnLayer> engine;
  for (size_t i = 0; i < layers.size(); ++i) {
    const osvi_nn_testing::TestLayer& own = layers[i];
    const bool last = i + 1 == layers.size();
    const float scale = last ? 1.0f : static_cast<float>(own.output_scale);
    osvi_nn_testing::EngineDnnLayer layer;
    layer.n_inputs = own.input_dimension;
    layer.n_outputs = own.output_dimension;
    layer.activation = last ? 0 : 1;
    if (fine == Fine::kEngineUint8) {
      layer.weight_type = 1;
      layer.layout = 1;
    }
    layer.weights.resize(static_cast<size_t>(layer.n_inputs) * layer.n_outputs);
    for (int32_t k = 0; k < layer.n_inputs; ++k) {
      for (int32_t j = 0; j < layer.n_outputs; ++j) {
        layer.weights[static_cast<size_t>(k) * layer.n_outputs + j] =
            own.weights[static_cast<size_t>(j) * own.weights_stride + k] / scale;
      }
    }
    for (int32_t b : own.biases) layer.biases.push_back(static_cast<float>(b) / scale);
    engine.push_back(layer);
  }
  return osvi_nn_testing::EngineNetwork(osvi_nn_testing::EngineChainModel(engine), 1,
                                        layers.back().output_scale, /*output_function=*/1)
      .ToRecord();
}

osvi_testing::HotwordModelOptions BenchModelOptions(bool with_coarse, Fine fine) {
  osvi_testing::HotwordModelOptions options;
  options.channels = 40;
  options.lower_band_hz = 125.0f;
  options.upper_band_hz = 7500.0f;
  options.frame_size_ms = 25;
  options.left_context = 15;
  options.right_context = 4;
  options.stacker_step = 3;
  options.rewind_frames = 30;
  options.coarse_pad_frames = 10;
  options.fine.phrases[0].threshold = 0.95f;
  options.fine.sliding_window_frames = 90;
  const int32_t window = osvi_testing::FrontendWindowValues(options);
  std::vector<osvi_nn_testing::TestLayer> layers = {
      osvi_nn_testing::DenseLayer(1, window, 160, window, true, 6000),
      osvi_nn_testing::DenseLayer(2, 160, 128, 160, true, 2000),
      osvi_nn_testing::DenseLayer(3, 128, 2, 128, true, 3000)};
  layers[2].activation_type = 1;
  options.fine_network_record = fine == Fine::kInt8
                                     ? osvi_testing::NetworkOfLayers(layers, /*output_function=*/1)
                                     : EngineFineNetwork(layers, fine);
  options.with_coarse = with_coarse;
  // Loud enough to pass the knee only in the bursts.
  options.coarse_network.loudness_divisor = 1000;
  return options;
}

// A fixed pseudo-random noise floor (amplitude 16) with a 1 kHz tone burst
// of 0.5 s every 6 s.
std::vector<int16_t> BenchAudio() {
  std::vector<osvi_testing::ToneBurst> bursts;
  for (size_t s = 3; s < kSeconds; s += 6) {
    bursts.push_back({s * kSampleRate, kSampleRate / 2, 6000, 16});
  }
  std::vector<int16_t> audio = osvi_testing::ToneBursts(kSeconds * kSampleRate, bursts);
  uint32_t seed = 12345;
  for (int16_t& sample : audio) {
    seed = seed * 1664525u + 1013904223u;
    sample = static_cast<int16_t>(sample + static_cast<int32_t>(seed >> 27) - 16);
  }
  return audio;
}

void BM_HotwordRealTimeFactor(benchmark::State& bench, bool with_coarse, Fine fine) {
  const osvi_testing::AlignedBytes model(
      osvi_testing::HotwordModel(BenchModelOptions(with_coarse, fine)));
  osvi::ZelvarHotwordData* data =
      osvi::NewZelvarHotwordData(model.data(), model.size(), kSampleRate);
  osvi::ZelvarHotwordState* recognizer = data ? osvi::NewZelvarHotwordState(data, 0) : nullptr;
  if (recognizer == nullptr) {
    bench.SkipWithError("the model did not load");
    osvi::FreeZelvarHotwordData(data);
    return;
  }
  osvi::OsviHotwordState* state = recognizer->osvi_hotword_state;
  const std::vector<int16_t> audio = BenchAudio();
  const int32_t chunk = static_cast<int32_t>(osvi::IdealBufferSamples(data));
  int64_t steps = 0;
  int64_t fine_steps = 0;
  int64_t firings = 0;
  for (auto _ : bench) {
    osvi::ResetOsviHotwordState(state);
    size_t at = 0;
    while (at < audio.size()) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, audio.size() - at));
      osvi::HotwordProcessResult result;
      int32_t consumed = 0;
      const int64_t frame_before = state->frontend_state.frame_index;
      osvi::HotwordProcessBuffer(state, audio.data() + at, n, &consumed, &result);
      steps += (state->frontend_state.frame_index - frame_before) / 3;
      fine_steps += result.num_hotword_results > 0 ? 1 : 0;
      firings += result.hotword_detected;
      at += static_cast<size_t>(consumed > 0 ? consumed : n);
    }
  }
  const double runs = static_cast<double>(bench.iterations());
  bench.counters["realtime_factor"] = benchmark::Counter(
      runs * kSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  bench.counters["steps"] = benchmark::Counter(static_cast<double>(steps) / runs);
  bench.counters["calls_running_fine"] = benchmark::Counter(static_cast<double>(fine_steps) / runs);
  bench.counters["firings"] = benchmark::Counter(static_cast<double>(firings) / runs);
  osvi::FreeZelvarHotwordState(recognizer);
  osvi::FreeZelvarHotwordData(data);
}
BENCHMARK_CAPTURE(BM_HotwordRealTimeFactor, fine_only, false, Fine::kInt8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HotwordRealTimeFactor, with_coarse, true, Fine::kInt8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HotwordRealTimeFactor, fine_only_engine_float, false, Fine::kEngineFloat)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HotwordRealTimeFactor, with_coarse_engine_float, true, Fine::kEngineFloat)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HotwordRealTimeFactor, fine_only_engine_uint8, false, Fine::kEngineUint8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HotwordRealTimeFactor, with_coarse_engine_uint8, true, Fine::kEngineUint8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
