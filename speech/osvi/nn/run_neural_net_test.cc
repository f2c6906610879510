// RunNeuralNet against a plain evaluator written from the formulas: int64
// sums over the true lengths (no padded groups), its own delay counters and
// output histories, on random networks of every filter type and output
// function, over many steps, on every kernel set this process can run.
#include "speech/osvi/nn/run_neural_net.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/math/int_arith.h"
#include "speech/osvi/nn/testing/kernel_paths_test_util.h"
#include "speech/osvi/nn/output_functions.h"
#include "speech/osvi/nn/testing/test_network.h"

namespace osvi {
namespace {

using osvi_nn_testing::AvailableKernelSets;
using osvi_nn_testing::BuiltNetwork;
using osvi_nn_testing::ScopedKernelSet;
using osvi_nn_testing::TestLayer;
using osvi_nn_testing::TestNetwork;

// Rounds v up to a multiple of m, for v of zero or more: Up(37, 8) is 40 and Up(40, 8) stays 40.
int64_t Up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }
// Keeps the low 32 bits, so 2^31 becomes -2^31. The evaluator sums in 64 bits and wraps once at
// the end, which gives the same result as wrapping at each addition.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int32_t Clamp8(int64_t v) { return v > 127 ? 127 : (v < -128 ? -128 : static_cast<int32_t>(v)); }

// A layer as the evaluator sees it: the record plus its geometry, derived
// here from the formulas.
struct RefLayer {
  // This record is what the network under test is built from; the other fields are for the
  // evaluator and the chaining alone.
  TestLayer cfg;
  // Can differ from cfg.filter_type: SquareAndPartial records a dense type that the build turns
  // into patches, and the evaluator goes by this field.
  int kind = 0;           // filter type after the build
  // For the patch types the outputs number np * pnd and each dot product covers ps values. Max
  // pooling uses pnd for its depth and ps for its columns.
  int np = 0, pnd = 0, ps = 0;
  int input_stride = 0;   // first layer: values between patches in the input
  int fresh = 0;          // streaming convolution: new positions per step
  int Outputs() const { return cfg.output_dimension; }
};

struct RefNetwork {
  std::vector<RefLayer> layers;
  // Handed to the build. The streaming convolution shapes set it to the same number as the layer's
  // fresh positions.
  int frames_per_step = 1;
  int16_t left = 2, right = 1;  // the window: 4 frames
};

class Random {
 public:
  // A fixed seed makes a failure repeatable. Networks are built by drawing in sequence, so adding
  // or moving one draw changes all the values after it.
  explicit Random(uint32_t seed) : rng_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

// Rows of `length` random weights, `stride` apart, zeros between.
void FillRows(Random* r, int rows, int length, int stride, TestLayer* l) {
  // The stride must be at least the length, or rows overlap and the last one writes past the
  // vector. With length 37 and stride 40 each row ends in three zeros.
  l->weights_stride = stride;
  l->weights.assign(static_cast<size_t>(rows) * stride, 0);
  for (int k = 0; k < rows; ++k) {
    for (int t = 0; t < length; ++t) l->weights[k * stride + t] = static_cast<int8_t>(r->Int(-128, 127));
  }
}

void FillBiases(Random* r, int count, TestLayer* l) {
  l->biases.clear();
  for (int k = 0; k < count; ++k) l->biases.push_back(r->Int(-60000, 60000));
}

RefLayer Dense(Random* r, int in, int out, bool tight, bool biases, int group) {
  RefLayer L;
  L.kind = kFilterDense;
  L.cfg.input_dimension = in;
  L.cfg.output_dimension = out;
  // A tight layer has no gap between rows: 13 inputs take a stride of 13, where the padded form
  // takes 16.
  FillRows(r, out, in, tight ? in : static_cast<int>(Up(in, 8)), &L.cfg);
  if (biases) FillBiases(r, out, &L.cfg);
  // The scale grows with the input length because the sum does too; otherwise long rows would
  // mostly end at the int8 limits and hide differences.
  L.cfg.output_scale = 20 * in + r->Int(1, 400);
  (void)group;
  return L;
}

// Patch layers: own rows per patch (local) or shared rows.
RefLayer Patches(Random* r, uint8_t type, int rows, int cols, int srows, int scols, int pnd,
                 int np, bool first, bool give_depth) {
  RefLayer L;
  L.kind = type;
  L.cfg.filter_type = type;
  L.ps = rows * cols;
  L.np = np;
  L.pnd = pnd;
  L.cfg.patch = {static_cast<int8_t>(rows), static_cast<int8_t>(cols), static_cast<int8_t>(srows),
                 static_cast<int8_t>(scols), static_cast<int16_t>(give_depth ? pnd : 0)};
  // Without the depth in the record, the input size np * ps and the output size are there for the
  // build to derive it from. A later layer's input size is overwritten by ChainInputs.
  L.cfg.output_dimension = np * pnd;
  L.cfg.input_dimension = give_depth ? 0 : np * L.ps;
  if (first) {
    // Overlapping patches start a whole number of padded columns apart: 8 rows and a column stride
    // of 2 give 16. Otherwise each patch is padded on its own, so 9 values take 16.
    L.input_stride = scols < cols ? static_cast<int>(Up(rows, 8)) * scols : static_cast<int>(Up(L.ps, 8));
  }
  // Four local patches with 3 outputs each need 12 rows; the shared and streaming kinds reuse pnd
  // rows at every position.
  const int weight_rows = type == kFilterLocalPatches ? np * pnd : pnd;
  FillRows(r, weight_rows, L.ps, static_cast<int>(Up(L.ps, 8)), &L.cfg);
  FillBiases(r, weight_rows, &L.cfg);
  L.cfg.output_scale = 15 * L.ps + r->Int(1, 300);
  return L;
}

RefLayer Temporal(Random* r, int channels, int taps, bool biases) {
  RefLayer L;
  L.kind = kFilterTemporal;
  L.cfg.filter_type = kFilterTemporal;
  L.cfg.output_dimension = channels;
  L.cfg.input_dimension = channels * taps;
  // Here the stride field holds the number of taps. The weight of channel k at tap t lies at k + t
  // * channels, the same order as the history it is multiplied with.
  L.cfg.weights_stride = taps;
  L.cfg.weights.resize(static_cast<size_t>(channels) * taps);
  for (auto& w : L.cfg.weights) w = static_cast<int8_t>(r->Int(-128, 127));
  if (biases) FillBiases(r, channels, &L.cfg);
  L.cfg.output_scale = 40 * taps + r->Int(1, 100);
  return L;
}

RefLayer MaxPool(int depth, int cols, int scols, int np) {
  RefLayer L;
  L.kind = kFilterMaxPool;
  L.cfg.filter_type = kFilterMaxPool;
  L.np = np;
  L.pnd = depth;
  // Pooling has no weights or biases, and its input size stays unset until ChainInputs fills it
  // in.
  L.ps = cols;
  L.cfg.patch = {1, static_cast<int8_t>(cols), 1, static_cast<int8_t>(scols),
                 static_cast<int16_t>(depth)};
  L.cfg.output_dimension = np * depth;
  L.cfg.output_scale = 1;
  return L;
}

// Values the layer reads from its input, from the first.
int64_t InputExtent(const RefLayer& L, bool first) {
  // Kinds without a case give 0, so ChainInputs falls back to the recorded size or to one whole
  // output. In the shapes below, shared patches and streaming convolutions stand only in the first
  // place.
  switch (L.kind) {
    case kFilterDense: return L.cfg.input_dimension;
    case kFilterLocalPatches:
      return first ? static_cast<int64_t>(L.np - 1) * L.input_stride + L.ps
                   : (L.np - 1) * Up(L.ps, 16) + L.ps;
    case kFilterMaxPool: return static_cast<int64_t>(L.np - 1) * L.pnd * L.cfg.patch.stride_cols + L.ps * L.pnd;
    case kFilterTemporal: return static_cast<int64_t>(L.cfg.weights_stride) * L.Outputs();
  }
  return 0;
}

// Later layers read a history of whole outputs of the layer before, long
// enough for what they read.
void ChainInputs(Random* r, RefNetwork* net) {
  for (size_t i = 1; i < net->layers.size(); ++i) {
    RefLayer& L = net->layers[i];
    const int previous = net->layers[i - 1].Outputs();
    const int64_t need = std::max<int64_t>(InputExtent(L, false), L.cfg.input_dimension);
    // Rounded up to whole outputs, since ComputeDelays refuses a remainder. A need of 38 after a
    // layer of 12 outputs gives k = 4 and an input of 48; a need of 0 still gives one output.
    int k = static_cast<int>(std::max<int64_t>(1, (need + previous - 1) / previous));
    // Up to two further outputs make the layer read a deeper history.
    if (L.kind == kFilterDense && L.cfg.use_partial_input == 0) k += r->Int(0, 2);
    // Partial input is exempt from the whole-multiple rule, but it still may not be smaller than
    // the outputs before it.
    const int in = L.cfg.use_partial_input ? std::max<int>(previous, static_cast<int>(need) + r->Int(0, 5))
                                           : k * previous;
    if (L.kind == kFilterDense) {
      const bool biases = true;
      // The weights depend on the input length, so a dense layer is built anew. What a shape set
      // earlier survives only through the three copies below; a scale or weights set before
      // chaining are lost.
      RefLayer dense = Dense(r, in, L.Outputs(), r->Int(0, 1) == 1, biases, 8);
      dense.cfg.activation_type = L.cfg.activation_type;
      dense.cfg.delay_before_output = L.cfg.delay_before_output;
      dense.cfg.use_partial_input = L.cfg.use_partial_input;
      L = dense;
    } else {
      L.cfg.input_dimension = in;
    }
  }
}

// ---- The evaluator.

struct Evaluator {
  // Held by reference, so the network must outlive the evaluator.
  const RefNetwork& net;
  // Selects the rounding rule of the blocked temporal channels; nothing else in the evaluator
  // depends on it.
  bool neon;
  std::vector<int32_t> counters;
  std::vector<std::vector<int32_t>> history;  // input of layer i + 1
  std::vector<int32_t> last;                  // raw last-layer values
  std::vector<uint16_t> out;

  Evaluator(const RefNetwork& n, bool neon_blocks) : net(n), neon(neon_blocks) {
    const int count = static_cast<int>(net.layers.size());
    // The same starting counters as ComputeDelays, written out again so that an error there shows
    // up as a result on the wrong step. Sizes are not checked here: the tests first assert that
    // the build accepted them.
    for (int i = 0; i < count; ++i) {
      const TestLayer& c = net.layers[i].cfg;
      int32_t start = 0;
      if (i == 0) {
        if (c.delay_before_output != 0 && c.use_partial_input != 1) {
          start = c.delay_before_output - (net.left + net.right + 1);
        }
      } else {
        const int prev = net.layers[i - 1].Outputs();
        if (prev != 0 && c.use_partial_input != 1) start = c.delay_before_output - c.input_dimension / prev;
      }
      counters.push_back(start);
      if (i + 1 < count) history.emplace_back(Up(net.layers[i + 1].cfg.input_dimension, 8), 0);
    }
    out.assign(net.layers.back().Outputs(), 0);
  }

  static int32_t Activate(int64_t sum, const TestLayer& c) {
    // The order matters: wrap to 32 bits, drop negatives for activation type 0, divide toward
    // zero, then clamp. With scale 2 a sum of -7 gives 0 for type 0 and -3 for the others.
    int32_t a = Wrap(sum);
    if (c.activation_type == 0 && a < 0) a = 0;
    // Scale -1 is negated in 64 bits because INT32_MIN / -1 overflows an int32.
    return Clamp8(c.output_scale == -1 ? -static_cast<int64_t>(a) : a / c.output_scale);
  }

  int32_t Bias(const TestLayer& c, int k) const { return c.biases.empty() ? 0 : c.biases[k]; }

  // Temporal filter, integer rule or (NEON blocks) the reciprocal rule.
  template <typename X>
  std::vector<int32_t> TemporalFilter(const RefLayer& L, const X& x, bool int8_input) const {
    const TestLayer& c = L.cfg;
    const int channels = c.output_dimension, taps = c.weights_stride;
    // Only whole groups of 8 channels follow the reciprocal rule: of 13 channels, 0 to 7 do and 8
    // to 12 use the integer division. A first layer reads int16 and has no such groups.
    const int blocked = neon && int8_input ? (channels & ~7) : 0;
    std::vector<int32_t> y(channels);
    for (int k = 0; k < channels; ++k) {
      int64_t sum = 0;
      for (int t = 0; t < taps; ++t) sum += static_cast<int64_t>(c.weights[k + t * channels]) * x[k + t * channels];
      const int32_t s = Wrap(sum + Bias(c, k));
      if (k < blocked) {
        const float reciprocal = static_cast<float>(1.0 / c.output_scale);
        // Multiplying by a rounded float reciprocal can land on the other side of a whole number
        // than the integer division does, so the rule is copied operation by operation.
        int32_t v = Clamp8(SaturatingToInt32(static_cast<float>(s) * reciprocal));
        // The blocks keep negatives only for type 1, while the other channels drop them only for
        // type 0. A layer of type 2 can therefore have negative outputs in its last channels but
        // not in its blocks.
        if (c.activation_type != 1 && v < 0) v = 0;
        y[k] = v;
      } else {
        int32_t v = Clamp8(s / c.output_scale);
        if (c.activation_type == 0 && v < 0) v = 0;
        y[k] = v;
      }
    }
    return y;
  }

  // One dot product over the true length.
  template <typename X>
  static int64_t Dot(const X& x, int64_t x0, const TestLayer& c, int64_t w0, int length) {
    int64_t sum = 0;
    for (int t = 0; t < length; ++t) sum += static_cast<int64_t>(x[x0 + t]) * c.weights[w0 + t];
    return sum;
  }

  template <typename X>
  std::vector<int32_t> Layer(const RefLayer& L, const X& x, bool first, std::vector<int32_t>* conv) {
    const TestLayer& c = L.cfg;
    const int64_t rs = c.weights_stride;
    std::vector<int32_t> y(c.output_dimension, 0);
    switch (L.kind) {
      case kFilterDense:
        for (int k = 0; k < c.output_dimension; ++k) {
          y[k] = Activate(Dot(x, 0, c, k * rs, c.input_dimension) + Bias(c, k), c);
        }
        break;
      case kFilterLocalPatches:
      case kFilterSharedPatches: {
        const int64_t xstride = first ? L.input_stride : Up(L.ps, 16);
        for (int p = 0; p < L.np; ++p) {
          for (int j = 0; j < L.pnd; ++j) {
            const int unit = p * L.pnd + j;
            // Shared patches pick the row by output alone, so output j uses the same weights and
            // bias in each patch; local ones have a row per unit.
            const int row = L.kind == kFilterSharedPatches ? j : unit;
            y[unit] = Activate(Dot(x, p * xstride, c, row * rs, L.ps) + c.biases[row], c);
          }
        }
        break;
      }
      case kFilterStreamingConv: {
        std::vector<int32_t>& h = *conv;  // [j][p]
        for (int j = 0; j < L.pnd; ++j) {
          // With 5 positions and 2 fresh ones, positions 2 to 4 move to 0 to 2, and 3 and 4 are
          // computed from the input. The older positions are not recomputed even though the window
          // holds their input.
          for (int p = 0; p + L.fresh < L.np; ++p) h[j * L.np + p] = h[j * L.np + p + L.fresh];
          for (int p = L.np - L.fresh; p < L.np; ++p) {
            h[j * L.np + p] = Activate(Dot(x, static_cast<int64_t>(p) * L.input_stride, c, j * rs, L.ps) + c.biases[j], c);
          }
        }
        // The whole history is the layer's output, with the positions of one filter side by side;
        // the patch layers instead keep the outputs of one patch together.
        std::copy(h.begin(), h.end(), y.begin());
        break;
      }
      case kFilterMaxPool:
        for (int p = 0; p < L.np; ++p) {
          for (int v = 0; v < L.pnd; ++v) {
            // Lower than any int8 value, so the first column read replaces it.
            int32_t m = -1000;
            for (int col = 0; col < c.patch.patch_cols; ++col) {
              m = std::max<int32_t>(m, x[static_cast<int64_t>(p) * L.pnd * c.patch.stride_cols + col * L.pnd + v]);
            }
            y[p * L.pnd + v] = m;
          }
        }
        break;
      case kFilterTemporal:
        y = TemporalFilter(L, x, !first);
        break;
    }
    return y;
  }

  // Sized on the first step and zero at that point, so a new evaluator matches a network that has
  // just been reset. Layers without patches get an empty entry.
  std::vector<std::vector<int32_t>> conv_state;

  bool Step(const std::vector<int16_t>& input) {
    const int n = static_cast<int>(net.layers.size());
    if (conv_state.empty()) {
      for (const RefLayer& L : net.layers) conv_state.emplace_back(static_cast<size_t>(L.np) * L.pnd, 0);
    }
    for (int i = 0; i < n; ++i) {
      const RefLayer& L = net.layers[i];
      counters[i] = static_cast<int16_t>(counters[i] + 1);
      // Later layers must not count this step, so the return comes before their counters are
      // touched.
      if (counters[i] < L.cfg.delay_before_output) return false;
      counters[i] = 0;
      if (i == n - 1) {
        const std::vector<int32_t>& x = history[n - 2];
        last.assign(L.Outputs(), 0);
        for (int k = 0; k < L.Outputs(); ++k) {
          // The last layer is neither divided nor clamped to int8; its scale is applied in
          // OutputFunction. Its biases are indexed directly and must be present, as Last provides.
          const int32_t t = Wrap(Dot(x, 0, L.cfg, k * static_cast<int64_t>(L.cfg.weights_stride), L.cfg.input_dimension) + L.cfg.biases[k]);
          last[k] = (L.cfg.activation_type != 0 || t >= 0) ? t : 0;
        }
        break;
      }
      const std::vector<int32_t> y = i == 0 ? Layer(L, input, true, &conv_state[0])
                                            : Layer(L, history[i - 1], false, &conv_state[i]);
      std::vector<int32_t>& h = history[i];
      const int length = net.layers[i + 1].cfg.input_dimension, o = L.Outputs();
      // The streaming convolution already delivers its complete history, so moving the old values
      // first would be wasted.
      if (L.kind != kFilterStreamingConv) {
        for (int t = 0; t + o < length; ++t) h[t] = h[t + o];
      }
      for (int t = 0; t < o; ++t) h[length - o + t] = y[t];
    }
    OutputFunction();
    return true;
  }

  void OutputFunction() {
    // The scale is cast to unsigned below and must be positive; Finish picks it from 300 to 6000.
    const int32_t s = net.layers.back().cfg.output_scale;
    const int count = static_cast<int>(last.size());
    switch (outputs_kind) {
      case kOutputFloatSoftmax: {
        std::vector<float> f(count), e(count);
        float m = -INFINITY, sum = 0;
        for (int i = 0; i < count; ++i) m = std::max(m, f[i] = static_cast<float>(last[i]) / static_cast<float>(s));
        for (int i = 0; i < count; ++i) sum += (e[i] = expf(f[i] - m));
        for (int i = 0; i < count; ++i) {
          const uint32_t v = static_cast<uint32_t>(e[i] / sum * 32768.0f);
          out[i] = static_cast<uint16_t>(v >= 32768 ? 32767 : v);
        }
        break;
      }
      case kOutputFixedSoftmax: {
        const int32_t m = *std::max_element(last.begin(), last.end());
        std::vector<uint64_t> g(count);
        uint64_t sum = 0;
        for (int i = 0; i < count; ++i) {
          // Taken in 64 bits, because two int32 values can lie almost 2^32 apart.
          const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(m) - last[i]);
          const uint64_t x = std::min<uint64_t>((d << 16) / static_cast<uint64_t>(s), 0xFFFFFFFFu);
          // The table itself is shared with the code under test, so this case checks the argument,
          // the sum and the normalisation, not the tabulated values.
          sum += g[i] = static_cast<uint32_t>(FixedExp2p25(static_cast<uint32_t>(x)));
        }
        // The maximum contributes 2^25, so the shifted sum is at least 1024 and the division
        // cannot be by zero.
        for (int i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(std::min<uint64_t>(g[i] / (sum >> 15), 32767));
        break;
      }
      case kOutputClippedInt8:
        for (int i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(static_cast<int16_t>(Clamp8(last[i] / s)));
        break;
      case kOutputFixedSigmoid:
        for (int i = 0; i < count; ++i) {
          // Widened before taking the magnitude, so INT32_MIN gives 2^31 rather than overflowing.
          const uint64_t magnitude = static_cast<uint64_t>(std::llabs(static_cast<long long>(last[i])));
          const uint64_t x = std::min<uint64_t>((magnitude << 16) / static_cast<uint64_t>(s), 0xFFFFFFFFu);
          const uint32_t y = static_cast<uint32_t>(last[i] < 0 ? FixedSigmoidNegativeTable(static_cast<uint32_t>(x))
                                                               : FixedSigmoidPositiveTable(static_cast<uint32_t>(x)));
          out[i] = static_cast<uint16_t>(std::min<uint32_t>(y >> 10, 32767));
        }
        break;
    }
  }

  // Set it before the first step. A number without a case leaves the outputs at zero.
  int outputs_kind = 0;
};

// ---- The networks.

struct Shape {
  const char* name;
  RefNetwork (*make)(Random*);
};

RefLayer Last(Random* r, int out) {
  RefLayer L = Dense(r, 0, out, false, true, 8);  // inputs chained later
  return L;
}

void Finish(Random* r, RefNetwork* net) {
  // Must come before the scale is set, since chaining replaces a dense last layer and its scale
  // with it. Call this once all layers are in place.
  ChainInputs(r, net);
  RefLayer& last = net->layers.back();
  last.cfg.output_scale = r->Int(300, 6000);
}

RefNetwork DenseNet(Random* r) {
  RefNetwork n;
  n.layers.push_back(Dense(r, 37, 12, false, true, 4));
  n.layers.push_back(Last(r, 5));
  Finish(r, &n);
  return n;
}

RefNetwork TightDenseNoBiases(Random* r) {
  RefNetwork n;
  RefLayer first = Dense(r, 13, 10, /*tight=*/true, /*biases=*/false, 4);
  // Type 1 in all three layers keeps negative values alive through the network, where the default
  // would cut them to zero.
  first.cfg.activation_type = 1;
  n.layers.push_back(first);
  RefLayer middle = Dense(r, 0, 9, false, true, 8);
  middle.cfg.activation_type = 1;
  n.layers.push_back(middle);
  n.layers.push_back(Last(r, 4));
  n.layers.back().cfg.activation_type = 1;
  Finish(r, &n);
  return n;
}

RefNetwork LocalPatchesNet(Random* r) {
  RefNetwork n;
  n.layers.push_back(Patches(r, kFilterLocalPatches, 2, 4, 2, 4, 3, 4, true, true));
  // Reads 38 values from a layer of 12 outputs, so its history holds four of them and it first
  // runs on the fourth step.
  n.layers.push_back(Patches(r, kFilterLocalPatches, 2, 3, 2, 3, 2, 3, false, true));
  n.layers.push_back(Last(r, 6));
  Finish(r, &n);
  return n;
}

RefNetwork SharedOverlapThenPool(Random* r) {
  RefNetwork n;
  // Column stride 2 under a width of 3: patches 16 input values apart.
  n.layers.push_back(Patches(r, kFilterSharedPatches, 8, 3, 1, 2, 2, 4, true, true));
  // Pools 2 columns of depth 4 at 3 positions and reads 2 * 4 + 8 = 16 values, which is two steps
  // of the 8 outputs before it.
  n.layers.push_back(MaxPool(4, 2, 1, 3));
  n.layers.push_back(Last(r, 3));
  Finish(r, &n);
  return n;
}

RefNetwork StreamingConv(Random* r, int fresh) {
  RefNetwork n;
  n.frames_per_step = fresh;
  RefLayer conv = Patches(r, kFilterStreamingConv, 2, 4, 2, 4, 3, 5, true, true);
  conv.fresh = fresh;
  n.layers.push_back(conv);
  n.layers.push_back(Last(r, 4));
  Finish(r, &n);
  return n;
}
RefNetwork StreamingConvOne(Random* r) { return StreamingConv(r, 1); }
RefNetwork StreamingConvTwo(Random* r) { return StreamingConv(r, 2); }

RefNetwork TemporalNet(Random* r) {
  RefNetwork n;
  n.layers.push_back(Temporal(r, 6, 4, true));
  RefLayer t = Temporal(r, 13, 2, true);  // one NEON block of 8 and 5 more channels
  // Type 2 is among the draws because the blocked and the remaining channels treat it differently.
  t.cfg.activation_type = static_cast<uint8_t>(r->Int(0, 2));
  n.layers.push_back(t);
  n.layers.push_back(Last(r, 5));
  Finish(r, &n);
  return n;
}

RefNetwork SquareAndPartial(Random* r) {
  RefNetwork n;
  RefLayer square = Patches(r, kFilterLocalPatches, 3, 3, 3, 3, 2, 3, true, true);
  square.cfg.filter_type = kFilterDense;  // the square size makes it a patch layer
  square.cfg.patch = {0, 0, 0, 0, 2};
  square.cfg.patch_dimension = 3;
  n.layers.push_back(square);
  RefLayer partial = Dense(r, 0, 7, false, true, 8);
  // The counter then starts at 0 and the layer runs at once, over a history that may still be
  // partly zero.
  partial.cfg.use_partial_input = 1;
  n.layers.push_back(partial);
  n.layers.push_back(Last(r, 3));
  Finish(r, &n);
  return n;
}

RefNetwork DerivedDepthAndTemporal(Random* r) {
  RefNetwork n;
  // No outputs per patch in the record: 5 patches of 6 from 30 inputs, 4 each.
  n.layers.push_back(Patches(r, kFilterLocalPatches, 2, 3, 2, 3, 4, 5, true, false));
  // Twenty channels make two blocks of 8 and 4 left over, this time without biases.
  RefLayer t = Temporal(r, 20, 3, false);
  t.cfg.activation_type = static_cast<uint8_t>(r->Int(0, 3));
  n.layers.push_back(t);
  n.layers.push_back(Last(r, 4));
  Finish(r, &n);
  return n;
}

RefNetwork Delays(Random* r) {
  RefNetwork n;
  RefLayer first = Dense(r, 24, 8, false, true, 4);
  first.cfg.delay_before_output = 2;  // over a 4-frame window: starts at -2
  n.layers.push_back(first);
  RefLayer middle = Dense(r, 0, 6, false, true, 8);
  // Delays multiply down the chain. Once running, the first layer fires on every 2nd call, this
  // one on every 3rd of those and the last on every 2nd of its own turns, so a result comes every
  // 2 * 3 * 2 = 12 calls.
  middle.cfg.delay_before_output = 3;
  n.layers.push_back(middle);
  RefLayer second = Dense(r, 0, 5, true, true, 8);
  second.cfg.activation_type = static_cast<uint8_t>(r->Int(0, 1));
  n.layers.push_back(second);
  n.layers.push_back(Last(r, 4));
  n.layers.back().cfg.delay_before_output = 2;
  Finish(r, &n);
  return n;
}

const Shape kShapes[] = {
    {"dense", DenseNet},
    {"tight dense without biases", TightDenseNoBiases},
    {"local patches", LocalPatchesNet},
    {"overlapping shared patches and max pool", SharedOverlapThenPool},
    {"streaming convolution, step 1", StreamingConvOne},
    {"streaming convolution, step 2", StreamingConvTwo},
    {"temporal filters", TemporalNet},
    {"square patches and partial input", SquareAndPartial},
    {"derived patch depth and temporal filter", DerivedDepthAndTemporal},
    {"delays", Delays},
};

int32_t InputSize(const RefNetwork& net) {
  const RefLayer& first = net.layers[0];
  if (first.kind == kFilterDense || first.kind == kFilterTemporal) return first.cfg.input_dimension;
  // Patches count at their padded size even when they overlap: four of 24 values give 96, although
  // with a stride of 16 the last one ends at 3 * 16 + 24 = 72.
  return static_cast<int32_t>(Up(first.ps, 8)) * first.np;
}

TEST(RunNeuralNetTest, EqualsThePlainEvaluatorOnRandomNetworks) {
  const int kSteps = 40;
  for (const Shape& shape : kShapes) {
    for (int output_function = 0; output_function < 4; ++output_function) {
      // The seed depends on the shape and the output function, so each pair has its own network
      // and can be rebuilt alone.
      Random r(1000u + 17u * output_function + static_cast<uint32_t>(&shape - kShapes));
      RefNetwork ref = shape.make(&r);
      TestNetwork net;
      for (const RefLayer& L : ref.layers) net.layers.push_back(L.cfg);
      net.output_function = output_function;
      BuiltNetwork built(net, ref.frames_per_step, ref.left, ref.right);
      ASSERT_NE(built.state(), nullptr) << shape.name << ": " << built.errors();
      ASSERT_EQ(NeuralNetInputSize(built.data()), InputSize(ref)) << shape.name;
      const int32_t buffer = NeuralNetInputBufferSize(built.data());
      // The same inputs for every kernel set.
      std::vector<std::vector<int16_t>> inputs(kSteps, std::vector<int16_t>(buffer, 0));
      for (auto& in : inputs) {
        // Values past the input size stay zero, as RunNeuralNet requires of the padding.
        for (int32_t t = 0; t < InputSize(ref); ++t) in[t] = static_cast<int16_t>(r.Int(-3000, 3000));
      }
      for (int set : AvailableKernelSets()) {
        ScopedKernelSet scoped(set);
        // The state is shared by the kernel sets, so it must be reset to match the new evaluator
        // that starts alongside it.
        ResetNeuralNetState(built.state());
        Evaluator eval(ref, set == 1);
        eval.outputs_kind = output_function;
        int produced = 0;
        for (int step = 0; step < kSteps; ++step) {
          const std::string where = std::string(shape.name) + ", output function " +
                                    std::to_string(output_function) + ", kernel set " +
                                    std::to_string(set) + ", step " + std::to_string(step);
          const bool want = eval.Step(inputs[step]);
          const uint16_t* got = RunNeuralNet(inputs[step].data(), built.data(), built.state());
          // Held-back steps are compared as well, which checks the delay counters.
          ASSERT_EQ(got != nullptr, want) << where;
          if (!want) continue;
          ++produced;
          // The raw values come first, so a failure shows whether the layers or the output
          // function went wrong.
          ASSERT_EQ(std::vector<int32_t>(built.state()->last_layer_output,
                                         built.state()->last_layer_output + eval.last.size()),
                    eval.last)
              << where;
          ASSERT_EQ(std::vector<uint16_t>(got, got + eval.out.size()), eval.out) << where;
        }
        // Without this, a network that held back all its steps would pass with nothing compared.
        EXPECT_GE(produced, 2) << shape.name;
      }
    }
  }
}

TEST(RunNeuralNetTest, KernelSetsAgreeExceptWhereTheTemporalBlocksMayDiffer) {
  // Every shape without an int8 temporal layer gives identical bytes on both
  // kernel sets; checked directly so that a NEON fault cannot hide behind a
  // matching fault in the evaluator.
  if (AvailableKernelSets().size() < 2) GTEST_SKIP() << "no NEON on this processor";
  for (const Shape& shape : kShapes) {
    Random r(77);
    RefNetwork ref = shape.make(&r);
    bool int8_temporal = false;
    // Starts at layer 1 because a temporal first layer reads int16 input and follows the integer
    // rule on both sets.
    for (size_t i = 1; i < ref.layers.size(); ++i) int8_temporal |= ref.layers[i].kind == kFilterTemporal;
    if (int8_temporal) continue;
    TestNetwork net;
    for (const RefLayer& L : ref.layers) net.layers.push_back(L.cfg);
    BuiltNetwork built(net, ref.frames_per_step, ref.left, ref.right);
    ASSERT_NE(built.state(), nullptr) << built.errors();
    std::vector<int16_t> input(NeuralNetInputBufferSize(built.data()), 0);
    std::vector<std::vector<uint16_t>> results[2];
    for (int set : {0, 1}) {
      ScopedKernelSet scoped(set);
      ResetNeuralNetState(built.state());
      // Seeded again for each set, so both see the same inputs.
      Random values(5);
      for (int step = 0; step < 10; ++step) {
        for (int32_t t = 0; t < InputSize(ref); ++t) input[t] = static_cast<int16_t>(values.Int(-32768, 32767));
        const uint16_t* out = RunNeuralNet(input.data(), built.data(), built.state());
        // A held-back step is stored as an empty vector, so the two sets must also agree on which
        // steps give a result.
        results[set].push_back(out ? std::vector<uint16_t>(out, out + built.state()->num_outputs)
                                   : std::vector<uint16_t>());
      }
    }
    EXPECT_EQ(results[0], results[1]) << shape.name;
  }
}

TEST(RunNeuralNetTest, DelayOfThreeHoldsBackTwoStepsInThree) {
  TestNetwork net;
  net.layers.push_back(osvi_nn_testing::DenseLayer(1, 8, 4, 8, true, 100));
  net.layers.push_back(osvi_nn_testing::DenseLayer(2, 4, 2, 8, true, 100));
  net.layers[1].delay_before_output = 3;
  // Without partial input the counter would start at 3 - 4 / 4 = 2, and the first result would
  // come on the first step.
  net.layers[1].use_partial_input = 1;  // initial counter 0
  BuiltNetwork built(net, 1, 0, 0);
  ASSERT_NE(built.state(), nullptr) << built.errors();
  std::vector<int16_t> input(8, 1);
  std::string pattern;
  for (int step = 0; step < 9; ++step) {
    pattern += RunNeuralNet(input.data(), built.data(), built.state()) ? 'x' : '.';
  }
  EXPECT_EQ(pattern, "..x..x..x");
}

// One input, one first-layer output of exactly `a`: weight 1 on input a,
// output scale 1, then a last layer that copies it (weight 1) with scale s.
struct ClipCase {
  int32_t last_value;
  int32_t scale;
  uint16_t want;
};

TEST(RunNeuralNetTest, ClippedOutputAndFirstLayerClamp) {
  // Output function 2 with s = 100: -15000 -> -128 (65408), 1234 -> 12.
  const ClipCase cases[] = {{-15000, 100, 65408}, {1234, 100, 12}, {-99, 100, 0}, {12799, 100, 127}};
  // 12799 / 100 truncates to 127, the largest value that needs no clamping, and -99 / 100
  // truncates to 0 rather than -1.
  for (const ClipCase& c : cases) {
    TestNetwork net;
    TestLayer first = osvi_nn_testing::DenseLayer(1, 1, 1, 8, false, 1);
    first.weights.assign(8, 0);
    first.weights[0] = 1;
    first.activation_type = 1;  // no ReLU: the output is the input clamped to int8
    TestLayer last = osvi_nn_testing::DenseLayer(2, 1, 1, 8, true, c.scale);
    last.weights.assign(8, 0);
    last.activation_type = 1;
    last.biases = {c.last_value};  // weight 0: the bias is the last-layer value
    net.layers = {first, last};
    net.output_function = kOutputClippedInt8;
    BuiltNetwork built(net, 1, 0, 0);
    ASSERT_NE(built.state(), nullptr) << built.errors();
    std::vector<int16_t> input(4, 0);
    const uint16_t* out = RunNeuralNet(input.data(), built.data(), built.state());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], c.want) << c.last_value;
  }
  // Output scale 1 with ReLU clamps the first layer's sums into 0..127.
  TestNetwork net;
  TestLayer first = osvi_nn_testing::DenseLayer(1, 4, 4, 8, false, 1);
  first.weights.assign(32, 0);
  // One weight of 1 per row, in column k, makes output k a copy of input k before the clamp.
  for (int k = 0; k < 4; ++k) first.weights[k * 8 + k] = 1;
  TestLayer last = osvi_nn_testing::DenseLayer(2, 4, 4, 8, true, 1);
  last.weights.assign(32, 0);
  for (int k = 0; k < 4; ++k) last.weights[k * 8 + k] = 1;
  last.biases.assign(4, 0);
  net.layers = {first, last};
  net.output_function = 7;  // no output function: only the raw values matter here
  BuiltNetwork built(net, 1, 0, 0);
  ASSERT_NE(built.state(), nullptr) << built.errors();
  // 500 is cut to 127 and -500 to 0 by the first layer, while 127 and 126 pass unchanged.
  std::vector<int16_t> input = {500, -500, 127, 126};
  const uint16_t* out = RunNeuralNet(input.data(), built.data(), built.state());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::vector<int32_t>(built.state()->last_layer_output, built.state()->last_layer_output + 4),
            (std::vector<int32_t>{127, 0, 127, 126}));
  EXPECT_EQ(std::vector<uint16_t>(out, out + 4), std::vector<uint16_t>(4, 0));  // left as it was
}

}  // namespace
}  // namespace osvi
