// Steps per second of the small int8 networks at realistic sizes, next to
// the same arithmetic as plain scalar loops, and the dot-product kernels on
// their own. Native builds run the portable kernels. The counter
// mallocs_per_step shows that a step allocates nothing
// (allocation_counter.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/allocation_counter.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/nn/neon_choice.h"
#include "speech/osvi/nn/dot_product.h"
#include "speech/osvi/nn/neural_net_config.h"
#include "speech/osvi/nn/neural_net_data.h"
#include "speech/osvi/nn/neural_net_state.h"
#include "speech/osvi/nn/run_neural_net.h"

namespace {

// A dense network given as layer sizes; the first layer reads the int16
// stacked input, the rest int8 activations.
class DenseNetwork {
 public:
  // Builds n layers from n + 1 sizes, so {960, 128, 4} would give 960x128 and 128x4. The fixed
  // seed makes weights, biases and input the same on every run, and Step and ScalarStep work on
  // the same numbers.
  explicit DenseNetwork(const std::vector<int32_t>& sizes) : sizes_(sizes) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> weight(-128, 127), bias(-5000, 5000), feature(-3000, 3000);
    const size_t n = sizes.size() - 1;
    weights_.resize(n);
    biases_.resize(n);
    layers_.assign(n, LayerConfig{});
    for (size_t i = 0; i < n; ++i) {
      const int32_t in = sizes[i], out = sizes[i + 1];
      // Weights lie row by row, one row of `in` values per output; ScalarStep relies on this when
      // it starts row k at k * in.
      weights_[i].resize(static_cast<size_t>(in) * out);
      for (auto& w : weights_[i]) w = static_cast<int8_t>(weight(rng));
      for (int32_t k = 0; k < out; ++k) biases_[i].push_back(bias(rng));
      LayerConfig& l = layers_[i];
      l.weights_size = static_cast<uint32_t>(weights_[i].size());
      l.weights = weights_[i].data();
      l.biases_size = static_cast<uint32_t>(out);
      // Taken only after the pushes above, which may move the bias storage while it grows.
      l.biases = biases_[i].data();
      // The divisor grows with the number of inputs as the sums do: 960 inputs give 38400, 128
      // give 5120.
      l.output_scale = 40 * in;
      l.input_dimension = in;
      l.output_dimension = out;
      l.weights_stride = in;
      l.bytes_per_weight = 1;
      l.bytes_per_bias = 4;
    }
    // Clears whichever fields are not set below.
    std::memset(&config_, 0, sizeof(config_));
    config_.num_layers = static_cast<int32_t>(n);
    config_.layers = layers_.data();
    config_.qel_output_scale = 1.0f;
    config_.output_function = osvi::kOutputFixedSoftmax;
    osvi::InitHeapArena(&arena_);
    data_ = osvi::PopulateNeuralNetData(1, &config_, nullptr, &arena_);
    state_ = data_ ? osvi::AllocNeuralNetState(nullptr, data_, &arena_) : nullptr;
    // The network decides the buffer length; anything past sizes[0] stays zero. If the build
    // failed, sizes[0] still leaves room for the loop below.
    input_.assign(data_ ? osvi::NeuralNetInputBufferSize(data_) : sizes[0], 0);
    for (int32_t t = 0; t < sizes[0]; ++t) input_[t] = static_cast<int16_t>(feature(rng));
  }
  // Releases data_ and state_ with the arena. The body runs before the members are destroyed, so
  // the weight and bias vectors outlive both.
  ~DenseNetwork() { osvi::FreeArena(&arena_); }

  // Must hold before Step, which passes state_ on; ScalarStep reads only the vectors and does not
  // need it.
  bool ok() const { return state_ != nullptr; }
  const uint16_t* Step() { return osvi::RunNeuralNet(input_.data(), data_, state_); }
  // Sums inputs times outputs over the layers: kSmall gives 122880 + 16384 + 16384 + 512 = 156160.
  int64_t MultiplyAdds() const {
    int64_t total = 0;
    for (size_t i = 0; i + 1 < sizes_.size(); ++i) total += static_cast<int64_t>(sizes_[i]) * sizes_[i + 1];
    return total;
  }

  // The same dense arithmetic as plain scalar loops (not vectorised), for
  // the ratio: int16 first layer, int8 hidden layers with ReLU and scale,
  // raw last layer.
  __attribute__((noinline, optimize("no-tree-vectorize"))) int32_t ScalarStep() {
    const size_t n = sizes_.size() - 1;
    scalar_a_.assign(input_.begin(), input_.end());
    for (size_t i = 0; i < n; ++i) {
      const int32_t in = sizes_[i], out = sizes_[i + 1];
      scalar_b_.assign(out, 0);
      for (int32_t k = 0; k < out; ++k) {
        int32_t sum = biases_[i][k];
        const int8_t* row = weights_[i].data() + static_cast<size_t>(k) * in;
        // An int32 is wide enough: the largest first-layer sum here is about 960 * 3000 * 128 =
        // 368640000.
        for (int32_t t = 0; t < in; ++t) sum += scalar_a_[t] * row[t];
        if (i + 1 < n) {
          // Negative sums become 0, the rest divide with truncation and cap at 127: in a 960-input
          // layer 1000000 / 38400 gives 26.
          sum = sum < 0 ? 0 : sum / layers_[i].output_scale;
          sum = sum > 127 ? 127 : sum;
        }
        scalar_b_[k] = sum;
      }
      // This layer's output becomes the next one's input; swapping reuses both buffers instead of
      // copying.
      scalar_a_.swap(scalar_b_);
    }
    return scalar_a_[0];
  }

 private:
  using LayerConfig = osvi::LayerConfig;
  std::vector<int32_t> sizes_;
  std::vector<std::vector<int8_t>> weights_;
  std::vector<std::vector<int32_t>> biases_;
  // Entries point into weights_ and biases_, and config_ points at this array, so none of the
  // three may be resized once the constructor is done.
  std::vector<LayerConfig> layers_;
  osvi::NeuralNetConfig config_;
  osvi::MemoryArena arena_;
  osvi::NeuralNetData* data_ = nullptr;
  osvi::NeuralNetState* state_ = nullptr;
  std::vector<int16_t> input_;
  std::vector<int32_t> scalar_a_, scalar_b_;
};

// 40 channels x 24 stacked frames into three layers of 128 units, and into
// layers of 512; four outputs.
const std::vector<int32_t> kSmall = {960, 128, 128, 128, 4};
const std::vector<int32_t> kLarge = {960, 512, 512, 4};

// Building stays outside the timed loop, and the allocation count is read after it, so
// mallocs_per_step covers the steps alone.
void RunNetwork(benchmark::State& state, const std::vector<int32_t>& sizes) {
  DenseNetwork net(sizes);
  if (!net.ok()) {
    state.SkipWithError("network build failed");
    return;
  }
  const uint64_t allocations_before = osvi_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(net.Step());
  const uint64_t allocations = osvi_bench::AllocationCount() - allocations_before;
  // One item is one whole step, so the items rate reads as steps per second.
  state.SetItemsProcessed(state.iterations());
  state.counters["MACs/step"] = static_cast<double>(net.MultiplyAdds());
  state.counters["neon"] = osvi::CpuHasNeon() ? 1 : 0;
  state.counters["mallocs_per_step"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void ScalarNetwork(benchmark::State& state, const std::vector<int32_t>& sizes) {
  DenseNetwork net(sizes);
  for (auto _ : state) benchmark::DoNotOptimize(net.ScalarStep());
  state.SetItemsProcessed(state.iterations());
}

void BM_RunNeuralNet_960x128x128x128(benchmark::State& s) { RunNetwork(s, kSmall); }
void BM_ScalarLoops_960x128x128x128(benchmark::State& s) { ScalarNetwork(s, kSmall); }
void BM_RunNeuralNet_960x512x512(benchmark::State& s) { RunNetwork(s, kLarge); }
void BM_ScalarLoops_960x512x512(benchmark::State& s) { ScalarNetwork(s, kLarge); }
BENCHMARK(BM_RunNeuralNet_960x128x128x128);
BENCHMARK(BM_ScalarLoops_960x128x128x128);
BENCHMARK(BM_RunNeuralNet_960x512x512);
BENCHMARK(BM_ScalarLoops_960x512x512);

// Bounds are inclusive and must fit A. Drawing as int avoids instantiating the distribution for
// int8_t, which the standard does not support. Each call reseeds, so equal arguments give equal
// vectors.
template <typename A>
std::vector<A> RandomVector(size_t n, int lo, int hi) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<A> v(n);
  for (auto& x : v) x = static_cast<A>(d(rng));
  return v;
}

// Keeping it out of line and unvectorised makes it a true scalar baseline, called through a
// pointer like the kernels.
__attribute__((noinline, optimize("no-tree-vectorize"))) int32_t ScalarDot16(
    const int16_t* x, const int8_t* w, int32_t n) {
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += x[i] * w[i];
  return sum;
}

__attribute__((noinline, optimize("no-tree-vectorize"))) int32_t ScalarDot8(
    const int8_t* a, const int8_t* b, int32_t n) {
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// One dot-product form over `range(0)` random operands, the first drawn
// from lo .. hi.
template <typename A>
void DotProduct(benchmark::State& state, int32_t (*dot)(const A*, const int8_t*, int32_t),
                int lo, int hi) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const auto a = RandomVector<A>(n, lo, hi);
  const auto b = RandomVector<int8_t>(n, -128, 127);
  for (auto _ : state) benchmark::DoNotOptimize(dot(a.data(), b.data(), n));
  // Here an item is one multiply-add, not one call, so different lengths compare directly.
  state.SetItemsProcessed(state.iterations() * n);
}
void Dot16(benchmark::State& state, int32_t (*dot)(const int16_t*, const int8_t*, int32_t)) {
  DotProduct(state, dot, -3000, 3000);
}
void Dot8(benchmark::State& state, int32_t (*dot)(const int8_t*, const int8_t*, int32_t)) {
  DotProduct(state, dot, -128, 127);
}
// 960 is the input width of both networks; 128 and 512 below are their hidden widths.
BENCHMARK_CAPTURE(Dot16, Int16Int8DotProduct, osvi::Int16Int8DotProduct)->Arg(960);
BENCHMARK_CAPTURE(Dot16, ScalarDot16, ScalarDot16)->Arg(960);
BENCHMARK_CAPTURE(Dot8, Int8DotProduct, osvi::Int8DotProduct)->Arg(128)->Arg(512);
BENCHMARK_CAPTURE(Dot8, ScalarDot8, ScalarDot8)->Arg(128)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
