// The fast path of the matrix multiplication on the shapes the engine uses:
// one-row products (GEMV: n outputs of depth k, the uint8 layers at batch 1)
// and the convolution layers' products of 2 to 32 rows. Native builds run
// the portable kernels. Beside each: the same product as a plain loop, and
// XNNPACK's uint8 fully connected operator on the same shape (single
// thread; it packs its weights once when the operator is made and writes
// requantized bytes instead of floats). Counters: GOPS = 2 m n k per
// second / 1e9; weight_bytes_per_second for the GEMVs (the packer streams
// the whole weight matrix every call); allocs_per_call after warm-up.
#include <benchmark/benchmark.h>
#include <xnnpack.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bench/allocation_counter.h"
#include "quarvel/fast_gemm.h"
#include "quarvel/fast_gemm_scratch.h"

namespace {

struct Operands {
  Operands(int64_t rows, int64_t cols, int64_t depth)
      : lhs(static_cast<size_t>(rows * depth)),
        rhs(static_cast<size_t>(cols * depth)),
        result(static_cast<size_t>(rows * cols)) {
    std::mt19937 rng(7);
    for (auto& b : lhs) b = static_cast<uint8_t>(rng());
    for (auto& b : rhs) b = static_cast<uint8_t>(rng());
  }
  std::vector<uint8_t> lhs, rhs;
  std::vector<float> result;
};

constexpr int32_t kLhsOffset = -128, kRhsOffset = -121;
constexpr float kScale = 1.0f / 4096;

void SetCounters(benchmark::State& state, int64_t rows, int64_t cols, int64_t depth,
                 uint64_t allocations) {
  state.counters["GOPS"] = benchmark::Counter(2e-9 * static_cast<double>(rows * cols * depth),
                                              benchmark::Counter::kIsIterationInvariantRate);
  if (rows == 1) {
    state.counters["weight_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(cols * depth), benchmark::Counter::kIsIterationInvariantRate);
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void RunFast(benchmark::State& state, int32_t rows, int32_t cols, int32_t depth) {
  Operands ops(rows, cols, depth);
  const int32_t bytes = quarvel::FastPathThreadScratchBytes(rows, cols, depth);
  std::unique_ptr<uint8_t, decltype(&std::free)> scratch(
      static_cast<uint8_t*>(std::aligned_alloc(32, static_cast<size_t>(bytes))), &std::free);
  const auto call = [&] {
    quarvel::FastGemmEntry(nullptr, 1, scratch.get(), ops.lhs.data(), ops.rhs.data(), rows, cols,
                           depth, kLhsOffset, kRhsOffset, kScale, ops.result.data());
  };
  call();  // warm-up
  const uint64_t before = osvi_bench::AllocationCount();
  for (auto _ : state) {
    call();
    benchmark::DoNotOptimize(ops.result.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, rows, cols, depth, osvi_bench::AllocationCount() - before);
}

// The same product as a plain loop: wrapping 32-bit sums, one conversion.
void RunNaive(benchmark::State& state, int32_t rows, int32_t cols, int32_t depth) {
  Operands ops(rows, cols, depth);
  const uint64_t before = osvi_bench::AllocationCount();
  for (auto _ : state) {
    for (int32_t r = 0; r < rows; ++r) {
      const uint8_t* a = ops.lhs.data() + static_cast<size_t>(r) * depth;
      for (int32_t c = 0; c < cols; ++c) {
        const uint8_t* b = ops.rhs.data() + static_cast<size_t>(c) * depth;
        uint32_t sum = 0;
        for (int32_t d = 0; d < depth; ++d) {
          sum += (a[d] + static_cast<uint32_t>(kLhsOffset)) * (b[d] + static_cast<uint32_t>(kRhsOffset));
        }
        ops.result[static_cast<size_t>(r) * cols + c] =
            static_cast<float>(static_cast<int32_t>(sum)) * kScale;
      }
    }
    benchmark::DoNotOptimize(ops.result.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, rows, cols, depth, osvi_bench::AllocationCount() - before);
}

// XNNPACK's quantized fully connected operator: batch = rows, input
// channels = depth, output channels = cols, weights cols x depth.
void RunXnnpack(benchmark::State& state, int32_t rows, int32_t cols, int32_t depth) {
  static const bool initialized = xnn_initialize(nullptr) == xnn_status_success;
  if (!initialized) {
    state.SkipWithError("xnn_initialize failed");
    return;
  }
  Operands ops(rows, cols, depth);
  std::vector<uint8_t> output(static_cast<size_t>(rows) * cols);
  const float input_scale = 0.5f, kernel_scale = 0.5f;
  const float output_scale = input_scale * kernel_scale * static_cast<float>(depth) * 256.0f;
  xnn_operator_t op = nullptr;
  if (xnn_create_fully_connected_nc_qu8(depth, cols, depth, cols, 128, input_scale, 121,
                                        kernel_scale, ops.rhs.data(), nullptr, 128, output_scale,
                                        0, 255, 0, &op) != xnn_status_success ||
      xnn_setup_fully_connected_nc_qu8(op, rows, ops.lhs.data(), output.data(), nullptr) !=
          xnn_status_success) {
    state.SkipWithError("XNNPACK operator could not be made");
    if (op) xnn_delete_operator(op);
    return;
  }
  xnn_run_operator(op, nullptr);  // warm-up
  const uint64_t before = osvi_bench::AllocationCount();
  for (auto _ : state) {
    xnn_run_operator(op, nullptr);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, rows, cols, depth, osvi_bench::AllocationCount() - before);
  xnn_delete_operator(op);
}

template <void (*Run)(benchmark::State&, int32_t, int32_t, int32_t)>
void Gemv(benchmark::State& state) {
  Run(state, 1, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
}

template <void (*Run)(benchmark::State&, int32_t, int32_t, int32_t)>
void Gemm(benchmark::State& state) {
  Run(state, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
      static_cast<int32_t>(state.range(2)));
}

// n outputs x depth k of the uint8 layers at batch 1.
void GemvShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "k"});
  for (int64_t n : {64, 128, 256, 512, 1024}) {
    for (int64_t k : {40, 64, 200, 256, 640, 1024, 1663, 1664, 2048}) b->Args({n, k});
  }
}

// rows (convolutions) x cols (filters) x depth of the convolution layers.
void GemmShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"m", "n", "k"});
  for (int64_t m : {2, 8, 32}) {
    for (int64_t n : {64, 256}) {
      for (int64_t k : {72, 360, 1024}) b->Args({m, n, k});
    }
  }
}

BENCHMARK(Gemv<RunFast>)->Name("FastGemv")->Apply(GemvShapes);
BENCHMARK(Gemv<RunNaive>)->Name("NaiveGemv")->Apply(GemvShapes);
BENCHMARK(Gemv<RunXnnpack>)->Name("XnnpackGemv")->Apply(GemvShapes);
BENCHMARK(Gemm<RunFast>)->Name("FastGemm")->Apply(GemmShapes);
BENCHMARK(Gemm<RunNaive>)->Name("NaiveGemm")->Apply(GemmShapes);
BENCHMARK(Gemm<RunXnnpack>)->Name("XnnpackGemm")->Apply(GemmShapes);

}  // namespace

BENCHMARK_MAIN();
