// The engine's float matrix operations next to plain loops that compute the
// same values, at layer sizes (one batch entry, as the speech library runs
// them). Native builds run the portable forms; the ratio of each operation
// to its plain loop shows what the window arithmetic, the scratch rows and
// the dispatch cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "speech/qel/utils/matrix_ops.h"

namespace {

std::vector<float> RandomValues(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = value(rng);
  return v;
}

// One input row times an inner x cols weight matrix, square layers.
struct Layer {
  explicit Layer(int n)
      : size(n),
        weights(RandomValues(size_t(n) * n, 1)),
        input(RandomValues(n, 2)),
        output(n, 0.0f) {}
  int size;
  std::vector<float> weights, input, output;
};

void BM_MatMulAccumulate(benchmark::State& state) {
  const bool transposed = state.range(1) != 0;
  Layer l(static_cast<int>(state.range(0)));
  const int n = l.size;
  const qel::MatrixView a = {l.weights.data(), n, n, 0, 0, n, n};
  const qel::MatrixView b = qel::VectorView(l.input.data(), n);
  qel::MatrixView c = qel::VectorView(l.output.data(), n);
  for (auto _ : state) {
    qel::MatMulAccumulate(transposed, &a, &b, &c);
    benchmark::DoNotOptimize(l.output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n);
}
BENCHMARK(BM_MatMulAccumulate)->ArgsProduct({{64, 256, 1024}, {0, 1}});

// The same products as plain loops: rows of the weights accumulated into the
// output (stored layout), or one dot product per stored column (transposed).
void BM_PlainLoopMatMulAccumulate(benchmark::State& state) {
  const bool transposed = state.range(1) != 0;
  Layer l(static_cast<int>(state.range(0)));
  const int n = l.size;
  const float* w = l.weights.data();
  const float* x = l.input.data();
  float* y = l.output.data();
  for (auto _ : state) {
    if (transposed) {
      for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < n; ++k) sum += x[k] * w[i * n + k];
        y[i] += sum;
      }
    } else {
      for (int j = 0; j < n; ++j) {
        for (int k = 0; k < n; ++k) y[k] += x[j] * w[j * n + k];
      }
    }
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n);
}
BENCHMARK(BM_PlainLoopMatMulAccumulate)->ArgsProduct({{64, 256, 1024}, {0, 1}});

enum Op { kAdd, kSigmoid, kTanh, kMax, kSum };

void BM_VectorOp(benchmark::State& state) {
  const Op op = static_cast<Op>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  std::vector<float> x = RandomValues(n, 3), y = RandomValues(n, 4), out(n);
  const qel::MatrixView xv = qel::VectorView(x.data(), n), yv = qel::VectorView(y.data(), n);
  qel::MatrixView ov = qel::VectorView(out.data(), n);
  float result = 0.0f;
  for (auto _ : state) {
    switch (op) {
      case kAdd:
        qel::MatrixAdd(&xv, &yv, &ov);
        break;
      case kSigmoid:
        qel::MatrixSigmoid(&xv, &ov);
        break;
      case kTanh:
        qel::MatrixTanh(&xv, &ov);
        break;
      case kMax:
        result = qel::MatrixMax(&xv);
        break;
      case kSum:
        result = qel::MatrixSum(&xv);
        break;
    }
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PlainLoopVectorOp(benchmark::State& state) {
  const Op op = static_cast<Op>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  std::vector<float> x = RandomValues(n, 3), y = RandomValues(n, 4), out(n);
  float result = 0.0f;
  for (auto _ : state) {
    switch (op) {
      case kAdd:
        for (int i = 0; i < n; ++i) out[i] = x[i] + y[i];
        break;
      case kSigmoid:
        for (int i = 0; i < n; ++i) {
          const float v = x[i] > 30.0f ? 30.0f : (x[i] < -30.0f ? -30.0f : x[i]);
          out[i] = 1.0f / (1.0f + expf(-v));
        }
        break;
      case kTanh:
        for (int i = 0; i < n; ++i) {
          const float v = x[i] > 30.0f ? 30.0f : (x[i] < -30.0f ? -30.0f : x[i]);
          const float e = expf(2.0f * v);
          out[i] = (e - 1.0f) / (e + 1.0f);
        }
        break;
      case kMax:
        result = -3.4e38f;
        for (int i = 0; i < n; ++i) result = x[i] > result ? x[i] : result;
        break;
      case kSum:
        result = 0.0f;
        for (int i = 0; i < n; ++i) result += x[i];
        break;
    }
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Arguments: operation (add, sigmoid, tanh, max, sum), length.
BENCHMARK(BM_VectorOp)->ArgsProduct({{kAdd, kSigmoid, kTanh, kMax, kSum}, {64, 1024}});
BENCHMARK(BM_PlainLoopVectorOp)->ArgsProduct({{kAdd, kSigmoid, kTanh, kMax, kSum}, {64, 1024}});

}  // namespace

BENCHMARK_MAIN();
