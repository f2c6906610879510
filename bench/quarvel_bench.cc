// The matrix multiplication's blocked product next to its fast path and to
// XNNPACK's uint8 fully connected operator (its public API; linked here
// only), on square products of 256 to 1024, on one and on four threads.
// The blocked product is reached through the product entry with bit depth
// 1, which the fast path does not take, on the same dense layouts the fast
// path gets with bit depth 0. XNNPACK requantizes its int32 sums to bytes;
// the arithmetic is otherwise the same (byte products summed in 32 bits
// with zero points). After the timed runs a table gives giga-operations per
// second (2 m n k / time) and the blocked product's speed as a ratio to the
// other two.
#include <benchmark/benchmark.h>
#include <pthreadpool.h>
#include <xnnpack.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/allocation_counter.h"
#include "quarvel/quantized_gemm.h"


namespace {

const int32_t kSizes[] = {256, 512, 1024};
const int32_t kThreadCounts[] = {1, 4};

enum class Path { kBlocked, kFast, kXnnpack };

const char* PathName(Path path) {
  switch (path) {
    case Path::kBlocked:
      return "blocked";
    case Path::kFast:
      return "fast";
    case Path::kXnnpack:
      return "xnnpack";
  }
  return "";
}

std::string BenchName(Path path, int32_t size, int32_t threads) {
  return std::string(PathName(path)) + "/" + std::to_string(size) + "/threads:" +
         std::to_string(threads);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return v;
}

void SetOperations(benchmark::State& state, int32_t size) {
  state.counters["GOPS"] = benchmark::Counter(2.0 * size * size * size / 1e9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// A is m x k by rows, B k x n by columns (each column k bytes), C m x n by
// rows: the fast path's own layout.
void BM_Quarvel(benchmark::State& state, Path path, int32_t size, int32_t threads) {
  const std::vector<uint8_t> a = RandomBytes(size_t{1} * size * size, 1);
  const std::vector<uint8_t> b = RandomBytes(size_t{1} * size * size, 2);
  std::vector<float> c(size_t{1} * size * size);
  const int32_t bit_depth = path == Path::kBlocked ? 1 : 0;
  quarvel::SetGemmMaxThreads(threads);
  auto product = [&] {
    quarvel::QuantizedGemmToFloat(true, false, true, size, size, size, a.data(), -128, size,
                                  b.data(), -3, size, c.data(), 1e-6f, size, bit_depth);
  };
  product();  // warm-up: scratch, block memory and workers
  const uint64_t allocations_before = osvi_bench::AllocationCount();
  for (auto _ : state) {
    product();
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["allocs/call"] =
      static_cast<double>(osvi_bench::AllocationCount() - allocations_before) /
      static_cast<double>(state.iterations());
  SetOperations(state, size);
  quarvel::SetGemmMaxThreads(1);
}

// The same product as a fully connected layer: batch m, input channels k,
// output channels n, the weights one row of k bytes per output.
void BM_Xnnpack(benchmark::State& state, int32_t size, int32_t threads) {
  const std::vector<uint8_t> a = RandomBytes(size_t{1} * size * size, 1);
  const std::vector<uint8_t> b = RandomBytes(size_t{1} * size * size, 2);
  std::vector<uint8_t> c(size_t{1} * size * size);
  if (xnn_initialize(nullptr) != xnn_status_success) {
    state.SkipWithError("xnn_initialize failed");
    return;
  }
  xnn_operator_t op = nullptr;
  // Sum scale 1 over an output scale of 2^16: a requantization scale that
  // the operator accepts.
  if (xnn_create_fully_connected_nc_qu8(size, size, size, size, 128, 1.0f, 3, 1.0f, b.data(),
                                        nullptr, 0, 65536.0f, 0, 255, 0,
                                        &op) != xnn_status_success) {
    state.SkipWithError("xnn_create_fully_connected_nc_qu8 failed");
    return;
  }
  pthreadpool_t pool = threads > 1 ? pthreadpool_create(threads) : nullptr;
  if (xnn_setup_fully_connected_nc_qu8(op, size, a.data(), c.data(), pool) !=
      xnn_status_success) {
    state.SkipWithError("xnn_setup_fully_connected_nc_qu8 failed");
  } else {
    xnn_run_operator(op, pool);
    for (auto _ : state) {
      xnn_run_operator(op, pool);
      benchmark::DoNotOptimize(c.data());
    }
    SetOperations(state, size);
  }
  if (pool != nullptr) pthreadpool_destroy(pool);
  xnn_delete_operator(op);
}

// Keeps each benchmark's best rate (over --benchmark_repetitions, the one
// least disturbed by other load) for the table after the console output.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
      auto it = run.counters.find("GOPS");
      if (!usable || it == run.counters.end() || run.error_occurred) continue;
      double& best = rates[run.run_name.str()];
      if (it->second.value > best) best = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void PrintSummary(const std::map<std::string, double>& rates) {
  auto rate = [&](Path path, int32_t size, int32_t threads) {
    // Real-time benchmarks carry the suffix in their run names.
    const auto it = rates.find(BenchName(path, size, threads) + "/real_time");
    return it == rates.end() ? 0.0 : it->second;
  };
  std::printf("\n%-6s %-8s %10s %10s %10s %14s %17s\n", "size", "threads", "blocked", "fast",
              "xnnpack", "blocked/fast", "blocked/xnnpack");
  for (int32_t threads : kThreadCounts) {
    for (int32_t size : kSizes) {
      const double blocked = rate(Path::kBlocked, size, threads);
      const double fast = rate(Path::kFast, size, threads);
      const double xnnpack = rate(Path::kXnnpack, size, threads);
      std::printf("%-6d %-8d %10.2f %10.2f %10.2f %13.2fx %16.2fx\n", size, threads, blocked,
                  fast, xnnpack, fast > 0 ? blocked / fast : 0.0,
                  xnnpack > 0 ? blocked / xnnpack : 0.0);
    }
  }
  std::printf(
      "\nGOPS: 2 m n k per second / 1e9 (square m = n = k = size). A ratio above 1: the blocked "
      "product is faster.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int32_t threads : kThreadCounts) {
    for (int32_t size : kSizes) {
      for (Path path : {Path::kBlocked, Path::kFast}) {
        benchmark::RegisterBenchmark(BenchName(path, size, threads).c_str(), BM_Quarvel, path,
                                     size, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(BenchName(Path::kXnnpack, size, threads).c_str(), BM_Xnnpack,
                                   size, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter.rates);
  benchmark::Shutdown();
  return 0;
}
