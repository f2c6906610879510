// The uint8 layers' per-step work outside the product's library hand-off:
// PercentileRange (one min/max pass and one quantize pass per call) and the
// uint8 matrix-times-vector product, next to plain loops that compute the
// same values. Native builds run the portable bodies.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "speech/qel/utils/quantization_utils.h"
#include "speech/qel/utils/uint8_products.h"

namespace {

std::vector<float> RandomFloats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = value(rng);
  return v;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// One active batch entry of n values, percentile 100, as the layers call it.
void BM_PercentileRange(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> data = RandomFloats(n, 1);
  std::vector<uint8_t> out(n);
  const int32_t active = 1;
  float lo, hi;
  for (auto _ : state) {
    qel::PercentileRange(data.data(), n, 100.0f, 1, &active, out.data(), &lo, &hi);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PercentileRange)->Arg(40)->Arg(256)->Arg(2048);

// The same range and bytes as two plain loops.
void BM_PlainLoopPercentileRange(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> data = RandomFloats(n, 1);
  std::vector<uint8_t> out(n);
  for (auto _ : state) {
    float lo = 3.4e38f, hi = -3.4e38f;
    for (int i = 0; i < n; ++i) {
      lo = data[i] < lo ? data[i] : lo;
      hi = data[i] > hi ? data[i] : hi;
    }
    const float scale = 255.0f / (hi - lo);
    const float offset = roundf(lo * scale);
    for (int i = 0; i < n; ++i) {
      const float t = roundf(data[i] * scale) - offset;
      out[i] = static_cast<uint8_t>(t <= 0 ? 0 : (t >= 255 ? 255 : t));
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainLoopPercentileRange)->Arg(40)->Arg(256)->Arg(2048);

// A layer step: outputs x depth weights times one quantized input vector,
// by rows (weights stored one row per output) or by columns. Items are
// multiply-adds.
void BM_Uint8MatrixTimesVector(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const bool by_rows = state.range(2) != 0;
  const std::vector<uint8_t> weights = RandomBytes(size_t(outputs) * depth, 2);
  const std::vector<uint8_t> input = RandomBytes(depth, 3);
  std::vector<float> out(outputs);
  for (auto _ : state) {
    if (by_rows) {
      qel::Uint8MatrixTimesVector(weights.data(), depth, outputs, -128, true, input.data(), -120,
                                  1234.5f, out.data());
    } else {
      qel::Uint8MatrixTimesVector(weights.data(), outputs, depth, -128, false, input.data(), -120,
                                  1234.5f, out.data());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(outputs) * depth);
}
BENCHMARK(BM_Uint8MatrixTimesVector)->ArgsProduct({{64, 256}, {64, 512}, {0, 1}});

void BM_PlainLoopUint8MatrixTimesVector(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const bool by_rows = state.range(2) != 0;
  const std::vector<uint8_t> weights = RandomBytes(size_t(outputs) * depth, 2);
  const std::vector<uint8_t> input = RandomBytes(depth, 3);
  std::vector<float> out(outputs);
  std::vector<uint32_t> sums(outputs);
  for (auto _ : state) {
    if (by_rows) {
      for (int r = 0; r < outputs; ++r) {
        uint32_t sum = 0;
        for (int j = 0; j < depth; ++j) {
          sum += (weights[r * depth + j] - 128u) * (input[j] - 120u);
        }
        out[r] = static_cast<float>(static_cast<int32_t>(sum)) / 1234.5f;
      }
    } else {
      for (int c = 0; c < outputs; ++c) sums[c] = 0;
      for (int j = 0; j < depth; ++j) {
        const uint32_t x = input[j] - 120u;
        for (int c = 0; c < outputs; ++c) sums[c] += (weights[j * outputs + c] - 128u) * x;
      }
      for (int c = 0; c < outputs; ++c) {
        out[c] = static_cast<float>(static_cast<int32_t>(sums[c])) / 1234.5f;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(outputs) * depth);
}
BENCHMARK(BM_PlainLoopUint8MatrixTimesVector)->ArgsProduct({{64, 256}, {64, 512}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
