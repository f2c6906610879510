// The uint8 layers' product on layer shapes: QuantizedMatMul of the plain
// build (the engine's own uint8 products) and of the NEON build (which hands
// weights stored by rows, depth 8 to 2048, to the matrix library), next to
// the float product of the same shape. Arguments: outputs, depth, batch
// entries, weight layout (1: stored one row per output, the shape that is
// handed off). Items are multiply-adds. Native builds run the portable
// bodies of both libraries; device figures need an ARMv7 run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "speech/qel/utils/matrix_ops.h"
#include "speech/qel/utils/quantized_matmul.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<float> RandomFloats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = value(rng);
  return v;
}

struct LayerShape {
  int outputs, depth, batch;
  bool weights_by_rows;
  explicit LayerShape(const benchmark::State& state)
      : outputs(static_cast<int>(state.range(0))),
        depth(static_cast<int>(state.range(1))),
        batch(static_cast<int>(state.range(2))),
        weights_by_rows(state.range(3) != 0) {}
  int64_t MultiplyAdds() const { return int64_t{outputs} * depth * batch; }
};

// The layers' call: m = outputs, n = batch entries, k = depth; the input is
// one row of k bytes per entry, the product one row of m floats per entry.
template <decltype(&qel::QuantizedMatMul) kMatMul>
void BM_QuantizedMatMul(benchmark::State& state) {
  const LayerShape shape(state);
  const std::vector<uint8_t> weights = RandomBytes(size_t(shape.outputs) * shape.depth, 1);
  const std::vector<uint8_t> input = RandomBytes(size_t(shape.batch) * shape.depth, 2);
  std::vector<float> product(size_t(shape.batch) * shape.outputs);
  for (auto _ : state) {
    kMatMul(shape.weights_by_rows, false, false, shape.outputs, shape.batch, shape.depth,
            weights.data(), -0.5f, 0.5f, input.data(), -2.0f, 3.0f, product.data());
    benchmark::DoNotOptimize(product.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * shape.MultiplyAdds());
}

// The float layers' product of the same shape (C = B x A).
void BM_FloatMatMul(benchmark::State& state) {
  const LayerShape shape(state);
  std::vector<float> weights = RandomFloats(size_t(shape.outputs) * shape.depth, 1);
  std::vector<float> input = RandomFloats(size_t(shape.batch) * shape.depth, 2);
  std::vector<float> product(size_t(shape.batch) * shape.outputs);
  // Logically depth x outputs; by rows, one stored row of depth floats per
  // output.
  const int stride = shape.weights_by_rows ? shape.depth : shape.outputs;
  qel::MatrixView a{weights.data(), stride, shape.depth, 0, 0, shape.outputs, shape.depth};
  qel::MatrixView b{input.data(), shape.depth, shape.batch, 0, 0, shape.depth, shape.batch};
  qel::MatrixView c{product.data(), shape.outputs, shape.batch, 0, 0, shape.outputs, shape.batch};
  for (auto _ : state) {
    qel::MatMul(shape.weights_by_rows, &a, &b, &c);
    benchmark::DoNotOptimize(product.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * shape.MultiplyAdds());
}

void LayerShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"outputs", "depth", "batch", "by_rows"});
  for (int by_rows : {1, 0}) {
    b->Args({128, 40, 1, by_rows});
    b->Args({256, 256, 1, by_rows});
    b->Args({512, 512, 1, by_rows});
    b->Args({256, 256, 8, by_rows});
    b->Args({128, 2049, 1, by_rows});
  }
}

void BM_PlainBuild(benchmark::State& state) { BM_QuantizedMatMul<qel::QuantizedMatMul>(state); }
void BM_NeonBuild(benchmark::State& state) {
  BM_QuantizedMatMul<qel::neon::QuantizedMatMul>(state);
}
BENCHMARK(BM_PlainBuild)->Apply(LayerShapes);
BENCHMARK(BM_NeonBuild)->Apply(LayerShapes);
BENCHMARK(BM_FloatMatMul)->Apply(LayerShapes);

}  // namespace

BENCHMARK_MAIN();
