/*
 * Carries one set of LSTM weights down two paths so that a test can compare the results. On one
 * path the logical matrices are reordered, quantized if asked, written as a record, read back as a
 * config and built into a layer that runs on a zeroed state block. On the other the same weights
 * drive a double-precision recurrence that also starts from zero. For a uint8 layer the reference
 * needs weights that went through the same quantization, or their rounding shows up as a
 * difference.
 */
#include "speech/qel/engines/net/impl/testing/lstm_test_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/impl/testing/dnn_test_records.h"
#include "speech/qel/engines/net/impl/testing/fake_layer.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"
#include "speech/qel/engines/net/testing/engine_record_writer.h"
#include "speech/qel/utils/quantization_utils.h"

namespace qel_testing {
namespace {

using qel::kCellGate;
using qel::kForgetGate;
using qel::kInputGate;
using qel::kOutputGate;

// With coupled gates the forget gate has no values of its own, so loops over the gates ask here
// first and leave its vectors empty.
bool HasGate(const LstmWeights &w, int32_t gate) { return !(w.coupled && gate == kForgetGate); }

// The gates in the order of a gate row's slots.
std::vector<int32_t> SlotGates(const LstmWeights &w) {
  // Without the forget gate the input gate moves up a slot: with 2 cells its biases start at index
  // 4 here, and at 6 in the uncoupled row.
  if (w.coupled) return {kOutputGate, kCellGate, kInputGate};
  return {kOutputGate, kCellGate, kForgetGate, kInputGate};
}

struct Range {
  float min;
  float max;
};

// Needs at least one value, since both iterators are dereferenced; callers test for empty first.
Range RangeOf(const std::vector<float> &values) {
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return {*lo, *hi};
}

Bytes Quantized(const std::vector<float> &values, Range r) {
  Bytes q(values.size());
  qel::QuantizeToUint8(values.data(), static_cast<int>(values.size()), q.data(), r.min, r.max);
  return q;
}

// Takes `values` in logical row order. The range is that of the whole matrix whatever its layout,
// so AsStoredInUint8 can repeat the quantization without reordering anything.
MatrixRecipe Matrix(const std::vector<float> &values, int32_t rows, int32_t cols, int32_t layout,
                  bool uint8) {
  if (!uint8) return FloatMatrix(StoredAs(values, rows, cols, layout), layout);
  if (values.empty()) return Uint8Matrix({}, 0.0f, 0.0f, layout);
  const Range r = RangeOf(values);
  return Uint8Matrix(StoredAs(Quantized(values, r), rows, cols, layout), r.min, r.max, layout);
}

std::vector<float> Filled(size_t n, osvi_testing::Lcg &lcg, float bound) {
  return RandomFloats(n, -bound, bound, lcg);
}

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

LstmWeights ZeroLstmWeights(int32_t n_inputs, int32_t n_outputs, int32_t n_cells, bool coupled,
                            bool projection) {
  LstmWeights w;
  w.n_inputs = n_inputs;
  w.n_outputs = n_outputs;
  w.n_cells = n_cells;
  w.coupled = coupled;
  w.projection = projection;
  PerGate input;
  for (int32_t g = 0; g < qel::kLstmGates; ++g) {
    if (!HasGate(w, g)) continue;
    input[g].assign(size_t(n_inputs) * n_cells, 0.0f);
    w.recurrent[g].assign(size_t(n_outputs) * n_cells, 0.0f);
    w.biases[g].assign(n_cells, 0.0f);
    if (g != kCellGate) w.peepholes[g].assign(n_cells, 0.0f);
  }
  w.inputs = {input};
  if (projection) w.projection_weights.assign(size_t(n_cells) * n_outputs, 0.0f);
  w.output_biases.assign(n_outputs, 0.0f);
  return w;
}

// The draw order (per gate input, recurrent, biases, peephole; then projection and output biases)
// fixes which value lands where, so changing it changes the weights of every seed. A bound of 2 /
// sqrt(depth) keeps sums of independent terms at a similar size for any depth: 16 inputs give
// weights within 0.5.
LstmWeights RandomLstmWeights(int32_t n_inputs, int32_t n_outputs, int32_t n_cells, bool coupled,
                              bool projection, osvi_testing::Lcg &lcg) {
  LstmWeights w = ZeroLstmWeights(n_inputs, n_outputs, n_cells, coupled, projection);
  for (int32_t g = 0; g < qel::kLstmGates; ++g) {
    if (!HasGate(w, g)) continue;
    w.inputs[0][g] = Filled(w.inputs[0][g].size(), lcg, 2.0f / std::sqrt(float(n_inputs)));
    w.recurrent[g] = Filled(w.recurrent[g].size(), lcg, 2.0f / std::sqrt(float(n_outputs)));
    w.biases[g] = Filled(n_cells, lcg, 1.0f);
    if (g != kCellGate) w.peepholes[g] = Filled(n_cells, lcg, 0.8f);
  }
  if (projection) {
    w.projection_weights =
        Filled(w.projection_weights.size(), lcg, 2.0f / std::sqrt(float(n_cells)));
  }
  w.output_biases = Filled(n_outputs, lcg, 0.5f);
  return w;
}

std::string Describe(const LstmShape &s) {
  return std::string(s.coupled ? "coupled" : "uncoupled") +
         (s.projection ? " projected" : " unprojected") + " limit " + std::to_string(s.cell_limit) +
         " layout " + std::to_string(s.layout);
}

// Any two of the four options meet in all four of their on and off pairings, which six rows
// achieve where the full product needs sixteen. Some pairings have a single row: only the fifth is
// uncoupled with a cell limit.
const LstmShape kLstmShapes[6] = {
    {false, false, 0.0f, 0}, {false, true, 0.0f, 1}, {true, false, 0.3f, 1},
    {true, true, 0.3f, 0},   {false, true, 0.3f, 0}, {true, false, 0.0f, 0},
};

LstmWeights ShapedLstmWeights(const LstmShape &s, int32_t n_inputs, int32_t n_outputs,
                              int32_t n_cells, osvi_testing::Lcg &lcg) {
  LstmWeights w = RandomLstmWeights(n_inputs, n_outputs, n_cells, s.coupled, s.projection, lcg);
  // Limit and layout are set after the draws and take none themselves, so shapes that differ only
  // in these two get equal weights from equal generator states.
  w.cell_limit = s.cell_limit;
  w.layout = s.layout;
  return w;
}

std::vector<uint32_t> Bits(const std::vector<float> &v) {
  std::vector<uint32_t> bits(v.size());
  std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
  return bits;
}

LstmRecipe ToLstmRecipe(const LstmWeights &w, bool uint8) {
  LstmRecipe l;
  l.n_inputs = w.n_inputs;
  l.n_outputs = w.n_outputs;
  l.n_cells = w.n_cells;
  l.cell_limit = w.cell_limit;
  l.has_projection_matrix = w.projection;
  l.couple_input_forget_gates = w.coupled;
  l.weight_type = uint8 ? qel::TYPE_UINT8 : qel::TYPE_FLOAT;
  for (int32_t g : SlotGates(w)) {
    l.input_biases.insert(l.input_biases.end(), w.biases[g].begin(), w.biases[g].end());
  }
  l.output_biases = w.output_biases;
  l.input_connection_ids = w.connection_ids;
  // Indexed by gate number, so the order must stay output, cell, forget, input, whichever gates
  // are present.
  LstmGateInputRecipe *gate_inputs[qel::kLstmGates] = {&l.input_to_output, &l.input_to_cell,
                                                     &l.input_to_forget, &l.input_to_input};
  for (const PerGate &connection : w.inputs) {
    for (int32_t g = 0; g < qel::kLstmGates; ++g) {
      if (!HasGate(w, g)) continue;
      gate_inputs[g]->matrices.push_back(
          Matrix(connection[g], w.n_inputs, w.n_cells, w.layout, uint8));
      // One pair per matrix keeps these lists as long as `matrices`.
      gate_inputs[g]->dot_input_min.push_back(0.0f);
      gate_inputs[g]->dot_input_max.push_back(0.0f);
    }
  }
  const auto recurrent = [&](int32_t g) {
    return Matrix(w.recurrent[g], w.n_outputs, w.n_cells, w.layout, uint8);
  };
  // A single column has the same order in either layout, so peepholes don't follow w.layout.
  const auto peephole = [&](int32_t g) { return Matrix(w.peepholes[g], w.n_cells, 1, 0, uint8); };
  l.recurrent_to_output_weights_matrix = recurrent(kOutputGate);
  l.recurrent_to_cell_weights_matrix = recurrent(kCellGate);
  l.recurrent_to_input_weights_matrix = recurrent(kInputGate);
  l.input_gate_weights_matrix = peephole(kInputGate);
  l.output_gate_weights_matrix = peephole(kOutputGate);
  // When coupled, the forget gate's vectors are empty and its matrices in the recipe are left
  // unset.
  if (!w.coupled) {
    l.recurrent_to_forget_weights_matrix = recurrent(kForgetGate);
    l.forget_gate_weights_matrix = peephole(kForgetGate);
  }
  if (w.projection) {
    l.output_weights_matrix = Matrix(w.projection_weights, w.n_cells, w.n_outputs, w.layout, uint8);
  }
  return l;
}

std::unique_ptr<qel::LstmLayerConfig> ReadLstmRecord(const LstmRecipe &recipe) {
  EngineRecordWriter writer;
  WriteLstm(&writer, recipe);
  speech_data::BufferInputStream stream(writer.bytes().data(), writer.size());
  auto config = std::make_unique<qel::LstmLayerConfig>();
  // ADD_FAILURE does not end the test, so the caller must check for null before using the config.
  if (!config->Read(&stream)) {
    ADD_FAILURE() << "the LSTM record cannot be read";
    return nullptr;
  }
  return config;
}

// Biases are copied unchanged, because the record keeps them as floats for both weight types.
// Empty vectors, such as the cell gate's peephole, are skipped: they have no range.
LstmWeights AsStoredInUint8(const LstmWeights &w) {
  const auto through = [](std::vector<float> *v) {
    if (v->empty()) return;
    const Range r = RangeOf(*v);
    *v = Dequantized(Quantized(*v, r), r.min, r.max);
  };
  LstmWeights q = w;
  for (PerGate &connection : q.inputs) {
    for (auto &m : connection) through(&m);
  }
  for (auto &m : q.recurrent) through(&m);
  for (auto &m : q.peepholes) through(&m);
  through(&q.projection_weights);
  return q;
}

std::vector<float> LstmUnderTest::FrameOutput(int32_t t) const {
  // A frame's block has room for max_batch_size rows, however many entries ran. With 3 entries of
  // 4 outputs, frame 2 starts at float 24.
  const size_t n = size_t(layer->max_batch_size()) * layer->n_outputs();
  const float *block = layer->GetOutputBuffer() + t * n;
  return std::vector<float>(block, block + n);
}

LstmUnderTest MakeLstmUnderTest(const qel::LayerFactory<qel::LstmLayerConfig> &factory,
                                const qel::LstmLayerConfig &config, int32_t max_batch_size,
                                int32_t frames, int32_t layer_mode) {
  LstmUnderTest t;
  t.layer = factory.Create(config, max_batch_size, {}, layer_mode, frames, 4);
  // The returned struct then holds a null layer, which the caller must check before running it.
  if (t.layer == nullptr) {
    ADD_FAILURE() << "the LSTM layer was not created";
    return t;
  }
  // StateSize counts bytes, hence the division by 4 for floats. The layer gets a pointer into this
  // vector; moving the struct on return keeps the buffer in place, but resizing `state` later
  // could move it.
  t.state.assign(static_cast<size_t>(t.layer->StateSize() / 4), 0.0f);
  t.layer->SetState(t.state.data());
  return t;
}

void RunFrames(qel::Layer *layer, const std::vector<std::vector<float>> &inputs,
               const std::vector<int32_t> &active, int32_t shards) {
  const std::vector<int32_t> &ids = layer->GetInputConnectionIds();
  // Blocks and ids are paired by position, and the loop stops at the shorter list.
  for (size_t i = 0; i < inputs.size() && i < ids.size(); ++i) {
    layer->AddInput(inputs[i].data(), ids[i]);
  }
  // `active` has one flag per entry, zero for an inactive one, so its length and not its number of
  // set flags is the batch count.
  const int32_t batch_count = static_cast<int32_t>(active.size());
  ComputeWithShards(layer, layer->frames(), batch_count, active.data(), shards);
}

LstmReference::LstmReference(const LstmWeights &w, int32_t batch)
    : w_(w),
      batch_(batch),
      c_(size_t(batch) * w.n_cells, 0.0),
      h_(size_t(batch) * w.n_outputs, 0.0) {}

std::vector<double> LstmReference::Step(const std::vector<std::vector<float>> &inputs,
                                        const std::vector<int32_t> &active) {
  const int32_t nc = w_.n_cells;
  const int32_t no = w_.n_outputs;
  const int32_t ni = w_.n_inputs;
  // Starting from a copy of h_ lets skipped entries keep their last output; their cells in c_
  // aren't touched either.
  std::vector<double> next_h = h_;
  for (int32_t b = 0; b < batch_; ++b) {
    if (active[b] == 0) continue;
    // Pre-activations by gate.
    std::array<std::vector<double>, qel::kLstmGates> pre;
    for (int32_t g = 0; g < qel::kLstmGates; ++g) {
      if (!HasGate(w_, g)) continue;
      pre[g].assign(nc, 0.0);
      for (int32_t j = 0; j < nc; ++j) {
        double sum = w_.biases[g][j];
        for (size_t i = 0; i < inputs.size(); ++i) {
          for (int32_t k = 0; k < ni; ++k) {
            // Weights of input k are contiguous over the cells: with 3 cells, input 2 to cell 1 is
            // at 2 x 3 + 1 = 7.
            sum += double{inputs[i][size_t(b) * ni + k]} * w_.inputs[i][g][size_t(k) * nc + j];
          }
        }
        for (int32_t k = 0; k < no; ++k) {
          sum += h_[size_t(b) * no + k] * w_.recurrent[g][size_t(k) * nc + j];
        }
        pre[g][j] = sum;
      }
    }
    std::vector<double> m(nc);
    for (int32_t j = 0; j < nc; ++j) {
      // A reference into c_, so the order below matters: the input and forget peepholes must see
      // the cell of the frame before, the output peephole the new one.
      double &c = c_[size_t(b) * nc + j];
      const double i = Sigmoid(pre[kInputGate][j] + w_.peepholes[kInputGate][j] * c);
      // Coupled gates share one decision: an input gate of 0.25 keeps 0.75 of the old cell.
      const double f =
          w_.coupled ? 1.0 - i : Sigmoid(pre[kForgetGate][j] + w_.peepholes[kForgetGate][j] * c);
      c = f * c + i * std::tanh(pre[kCellGate][j]);
      // A limit of 0 means no clipping. Clipping comes before the output gate, so a cell of 0.5
      // under a limit of 0.3 enters both the peephole and tanh as 0.3.
      if (w_.cell_limit > 0.0f) c = std::clamp<double>(c, -w_.cell_limit, w_.cell_limit);
      const double o = Sigmoid(pre[kOutputGate][j] + w_.peepholes[kOutputGate][j] * c);
      m[j] = o * std::tanh(c);
    }
    for (int32_t k = 0; k < no; ++k) {
      // Without a projection output k is cell k, which needs as many outputs as cells. With one,
      // this value is overwritten below, and falling back to cell 0 only keeps the read in range
      // when outputs outnumber cells. Output biases count only with a projection.
      double h = m[k < nc ? k : 0];
      if (w_.projection) {
        h = w_.output_biases[k];
        for (int32_t j = 0; j < nc; ++j) h += m[j] * w_.projection_weights[size_t(j) * no + k];
      }
      next_h[size_t(b) * no + k] = h;
    }
  }
  h_ = next_h;
  return h_;
}

}  // namespace qel_testing
