// Engine networks stored at versions 0 and 1 run end to end through the
// adapter: loaded with the version update, built and computed step by step,
// each output equal to a plain reference of the layers' logical weights. The
// same networks stored at version 2 give the same outputs. No weight matrix
// is symmetric, so a matrix read transposed would change the outputs.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/nn/engine_adapter.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace osvi {
namespace {

using qel_testing::Bytes;
using qel_testing::FloatMatrix;
using qel_testing::LayerRecipe;
using qel_testing::NetworkRecipe;
using Rows = std::vector<std::vector<float>>;

// The outputs of one compute per input row, the state carried from one to
// the next, of an inference object built through the adapter; empty when
// the bytes do not load or the object cannot be built.
Rows ComputeEach(const Bytes& bytes, const Rows& inputs) {
  EngineWrapper* config = LoadEngineConfig(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EngineWrapper* inference = config == nullptr ? nullptr : NewEngineWrapper(config, 1, 1, 1);
  Rows outputs;
  for (size_t i = 0; inference != nullptr && i < inputs.size(); ++i) {
    float* buffer = EngineInputBuffer(inference, 0);
    if (buffer == nullptr) break;
    std::memcpy(buffer, inputs[i].data(), inputs[i].size() * sizeof(float));
    EngineCompute(inference);
    const float* out = EngineOutput(inference, 0);
    outputs.emplace_back(out, out + EngineConfigOutputs(config));
  }
  DeleteEngineWrapper(inference);
  DeleteEngineWrapper(config);
  return outputs;
}

// A double-precision reference as floats, each value checked to be exact
// in float: with such weights and inputs the engine's float sums have one
// right answer whatever their order.
std::vector<float> ExactFloats(const std::vector<double>& values) {
  std::vector<float> out;
  for (double v : values) {
    EXPECT_EQ(static_cast<double>(static_cast<float>(v)), v) << "the reference is not exact";
    out.push_back(static_cast<float>(v));
  }
  return out;
}

// Layer i of a chain of `count` layers: at version 2 it carries the id,
// role bits and connection that the update would give it.
LayerRecipe PlaceInChain(LayerRecipe layer, int version, int16_t i, int16_t count) {
  if (version < 2) return layer;
  layer.id = i;
  layer.layer_mode = (i == 0 ? 1 : 0) | (i == count - 1 ? 2 : 0);
  const int16_t next = static_cast<int16_t>(i + 1);
  if (next < count) layer.connections = {{next, next}};
  return layer;
}

NetworkRecipe Network(int version, uint16_t n_inputs, uint16_t n_outputs,
                      std::vector<LayerRecipe> layers) {
  NetworkRecipe net;
  net.version = static_cast<uint16_t>(version);
  net.n_inputs = n_inputs;
  net.n_outputs = n_outputs;
  net.layers = std::move(layers);
  return net;
}

// The version of the layer records of a network stored at `version`: 1 in
// networks of versions 0 and 1. Those of a version-0 network leave the
// field out (its default is 1), as the oldest models do.
uint16_t LayerRecordVersion(int version) { return version < 2 ? 1 : 2; }

const int kStoredVersions[] = {0, 1, 2};

// --- DNN ---------------------------------------------------------------

// Weight (k, j) of input k and output j at k * n_outputs + j.
struct DnnWeights {
  int32_t n_inputs;
  int32_t n_outputs;
  int32_t activation;  // 0 linear, 1 ReLU
  std::vector<float> weights;
  std::vector<float> biases;
};

LayerRecipe StoredDnn(const DnnWeights& w, int version, int16_t i, int16_t count) {
  qel_testing::DnnRecipe d =
      qel_testing::FloatDnn(w.n_inputs, w.n_outputs, w.weights, w.biases, i, w.activation);
  d.version = LayerRecordVersion(version);
  if (version < 2) d.weights = w.weights;
  if (version == 0) d.omit = {17};
  return PlaceInChain(qel_testing::DnnLayer(d), version, i, count);
}

std::vector<double> DnnReference(const DnnWeights& w, const std::vector<double>& x) {
  std::vector<double> y(w.biases.begin(), w.biases.end());
  for (int32_t j = 0; j < w.n_outputs; ++j) {
    for (int32_t k = 0; k < w.n_inputs; ++k) y[j] += x[k] * w.weights[k * w.n_outputs + j];
    if (w.activation == 1 && y[j] < 0) y[j] = 0;
  }
  return y;
}

TEST(EngineVersionsTest, ADnnChainComputesItsLogicalWeightsAtEveryVersion) {
  const DnnWeights layers[] = {
      {3, 2, 1, {0.5f, -1.0f, 0.25f, 0.75f, -0.5f, 2.0f}, {0.125f, -0.25f}},
      {2, 2, 0, {1.0f, -0.5f, 0.25f, 2.0f}, {0.5f, -1.0f}},
  };
  const Rows inputs = {{1.0f, 2.0f, -1.0f}, {-2.0f, 0.5f, 1.0f}, {4.0f, -3.0f, 0.25f}};
  Rows want;
  for (const std::vector<float>& x : inputs) {
    std::vector<double> v(x.begin(), x.end());
    for (const DnnWeights& layer : layers) v = DnnReference(layer, v);
    want.push_back(ExactFloats(v));
  }
  for (int version : kStoredVersions) {
    const NetworkRecipe net = Network(version, 3, 2,
                                      {StoredDnn(layers[0], version, 0, 2),
                                       StoredDnn(layers[1], version, 1, 2)});
    EXPECT_EQ(ComputeEach(qel_testing::NetworkBytes(net), inputs), want) << "version " << version;
  }
}

TEST(EngineVersionsTest, TheVersion0FixtureGivesItsDocumentedResult) {
  const Bytes bytes(qel_testing::kThreeLayerVersion0DnnModel,
                    qel_testing::kThreeLayerVersion0DnnModel +
                        qel_testing::kThreeLayerVersion0DnnModelSize);
  EXPECT_EQ(ComputeEach(bytes, {{2.0f, 1.0f}}), Rows({{1.375f}}));
}

// --- Recurrent ---------------------------------------------------------

// y = biases + x W + h R (linear), W (k, j) at k * n_outputs + j and R (j, k)
// of previous output j and output k at j * n_outputs + k.
struct RecurrentWeights {
  int32_t n_inputs;
  int32_t n_outputs;
  std::vector<float> weights;
  std::vector<float> recurrent;
  std::vector<float> biases;
};

LayerRecipe StoredRecurrent(const RecurrentWeights& w, int version) {
  qel_testing::RecurrentRecipe r;
  r.version = LayerRecordVersion(version);
  r.n_inputs = w.n_inputs;
  r.n_outputs = w.n_outputs;
  r.activation = 0;
  r.biases = w.biases;
  if (version < 2) {
    r.weights = w.weights;
    r.recurrent_weights = w.recurrent;
    if (version == 0) r.omit = {23};
  } else {
    r.input_connection_ids = {0};
    r.weight_dot_input_min = {1.0f};
    r.weight_dot_input_max = {0.0f};
    r.weight_matrices = {FloatMatrix(w.weights)};
    r.recurrent_weight_matrix = FloatMatrix(w.recurrent);
  }
  return PlaceInChain(qel_testing::RecurrentLayer(r), version, 0, 1);
}

TEST(EngineVersionsTest, ARecurrentNetworkComputesItsLogicalWeightsAtEveryVersion) {
  const RecurrentWeights w = {2,
                              2,
                              {0.5f, -0.25f, 1.0f, 0.75f},
                              {0.5f, 0.25f, -0.125f, 0.375f},
                              {0.25f, -0.5f}};
  const Rows inputs = {{1.0f, 2.0f}, {-1.0f, 0.5f}, {2.0f, -2.0f}, {0.0f, 1.0f}};
  Rows want;
  std::vector<double> h(2, 0.0);
  for (const std::vector<float>& x : inputs) {
    std::vector<double> y(w.biases.begin(), w.biases.end());
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 2; ++j) {
        y[k] += x[j] * w.weights[j * 2 + k] + h[j] * w.recurrent[j * 2 + k];
      }
    }
    h = y;
    want.push_back(ExactFloats(y));
  }
  for (int version : kStoredVersions) {
    const NetworkRecipe net = Network(version, 2, 2, {StoredRecurrent(w, version)});
    EXPECT_EQ(ComputeEach(qel_testing::NetworkBytes(net), inputs), want) << "version " << version;
  }
}

// --- LSTM --------------------------------------------------------------

// The gates in the order of a gate row: output, cell, forget, input.
enum Gate { kOutputGate, kCellGate, kForgetGate, kInputGate, kGates };

// An LSTM of 2 inputs, 2 cells and 2 outputs (the cell outputs: no
// projection), gates not coupled, no cell limit. Per gate: the input matrix
// (k, c) of input k and cell c at k * 2 + c, the recurrent matrix (j, c) of
// previous output j at j * 2 + c, and (but the cell gate) a peephole per
// cell; biases per gate and cell.
struct LstmWeights {
  std::vector<float> input[kGates];
  std::vector<float> recurrent[kGates];
  std::vector<float> peephole[kGates];
  std::vector<float> biases[kGates];
};
constexpr int32_t kLstmWidth = 2;

// The version-1 array ids of the input matrix, the recurrent matrix and the
// peephole of each gate.
struct Version1Ids {
  uint8_t input, recurrent, peephole;
};
constexpr Version1Ids kVersion1Ids[kGates] = {{41, 53, 13}, {37, 49, 0}, {33, 45, 12}, {6, 7, 11}};

qel_testing::LstmGateInputRecipe GateInput(const std::vector<float>& matrix) {
  return {{FloatMatrix(matrix)}, {1.0f}, {0.0f}};
}

LayerRecipe StoredLstm(const LstmWeights& w, int version) {
  qel_testing::LstmRecipe l;
  l.version = LayerRecordVersion(version);
  l.n_inputs = l.n_outputs = l.n_cells = kLstmWidth;
  for (int g : {kOutputGate, kCellGate, kForgetGate, kInputGate}) {
    l.input_biases.insert(l.input_biases.end(), w.biases[g].begin(), w.biases[g].end());
  }
  l.output_biases = {0.0f, 0.0f};
  if (version < 2) {
    for (int g = 0; g < kGates; ++g) {
      l.v1_float_arrays[kVersion1Ids[g].input] = w.input[g];
      l.v1_float_arrays[kVersion1Ids[g].recurrent] = w.recurrent[g];
      if (g != kCellGate) l.v1_float_arrays[kVersion1Ids[g].peephole] = w.peephole[g];
    }
    if (version == 0) l.omit = {95};
  } else {
    l.input_connection_ids = {0};
    l.input_to_input = GateInput(w.input[kInputGate]);
    l.input_to_forget = GateInput(w.input[kForgetGate]);
    l.input_to_cell = GateInput(w.input[kCellGate]);
    l.input_to_output = GateInput(w.input[kOutputGate]);
    l.recurrent_to_input_weights_matrix = FloatMatrix(w.recurrent[kInputGate]);
    l.recurrent_to_forget_weights_matrix = FloatMatrix(w.recurrent[kForgetGate]);
    l.recurrent_to_cell_weights_matrix = FloatMatrix(w.recurrent[kCellGate]);
    l.recurrent_to_output_weights_matrix = FloatMatrix(w.recurrent[kOutputGate]);
    l.input_gate_weights_matrix = FloatMatrix(w.peephole[kInputGate]);
    l.forget_gate_weights_matrix = FloatMatrix(w.peephole[kForgetGate]);
    l.output_gate_weights_matrix = FloatMatrix(w.peephole[kOutputGate]);
  }
  return PlaceInChain(qel_testing::LstmLayer(l), version, 0, 1);
}

// The engine's activations: the argument clamped to [-30, 30], expf and an
// IEEE single-precision division.
float Clamped(float x) { return x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x); }
float Sigmoid(float x) { return 1.0f / (1.0f + ::expf(-Clamped(x))); }
float Tanh(float x) {
  const float e = ::expf(2.0f * Clamped(x));
  return (e - 1.0f) / (e + 1.0f);
}

// The float LSTM's step in its own order of float operations: each product
// summed over its inner index from 0 and then added to the gate.
class LstmReference {
 public:
  explicit LstmReference(const LstmWeights& w) : w_(w) {}

  std::vector<float> Step(const std::vector<float>& x) {
    float gate[kGates][kLstmWidth];
    for (int g = 0; g < kGates; ++g) {
      for (int c = 0; c < kLstmWidth; ++c) {
        gate[g][c] = w_.biases[g][c] + Product(x, w_.input[g], c);
        gate[g][c] += Product(h_, w_.recurrent[g], c);
      }
    }
    for (int c = 0; c < kLstmWidth; ++c) {
      const float input_gate = Sigmoid(w_.peephole[kInputGate][c] * c_[c] + gate[kInputGate][c]);
      const float forget_gate = Sigmoid(w_.peephole[kForgetGate][c] * c_[c] + gate[kForgetGate][c]);
      const float cell_input = input_gate * Tanh(gate[kCellGate][c]);
      c_[c] = forget_gate * c_[c] + cell_input;
      const float output_gate = Sigmoid(w_.peephole[kOutputGate][c] * c_[c] + gate[kOutputGate][c]);
      m_[c] = output_gate * Tanh(c_[c]);
    }
    h_ = m_;
    return h_;
  }

 private:
  static float Product(const std::vector<float>& rows, const std::vector<float>& matrix, int c) {
    float sum = 0.0f;
    for (int k = 0; k < kLstmWidth; ++k) sum += rows[k] * matrix[k * kLstmWidth + c];
    return sum;
  }

  const LstmWeights w_;
  std::vector<float> c_ = std::vector<float>(kLstmWidth, 0.0f);
  std::vector<float> m_ = std::vector<float>(kLstmWidth, 0.0f);
  std::vector<float> h_ = std::vector<float>(kLstmWidth, 0.0f);
};

TEST(EngineVersionsTest, AnLstmNetworkComputesItsLogicalWeightsAtEveryVersion) {
  LstmWeights w;
  w.input[kOutputGate] = {0.5f, -0.25f, 1.0f, 0.75f};
  w.input[kCellGate] = {1.5f, 0.5f, -1.0f, 0.25f};
  w.input[kForgetGate] = {-0.5f, 0.125f, 0.25f, 1.0f};
  w.input[kInputGate] = {0.75f, -1.0f, 0.5f, 0.25f};
  w.recurrent[kOutputGate] = {0.25f, 0.5f, -0.75f, 1.0f};
  w.recurrent[kCellGate] = {-0.5f, 1.25f, 0.5f, 0.125f};
  w.recurrent[kForgetGate] = {1.0f, -0.25f, 0.5f, 0.75f};
  w.recurrent[kInputGate] = {0.125f, 0.5f, -1.0f, 0.25f};
  w.peephole[kOutputGate] = {0.25f, -0.5f};
  w.peephole[kForgetGate] = {0.5f, 0.125f};
  w.peephole[kInputGate] = {-0.25f, 0.75f};
  w.biases[kOutputGate] = {0.125f, -0.25f};
  w.biases[kCellGate] = {0.25f, 0.5f};
  w.biases[kForgetGate] = {1.0f, 0.5f};
  w.biases[kInputGate] = {-0.5f, 0.25f};
  const Rows inputs = {{1.0f, -0.5f}, {0.25f, 2.0f}, {-1.5f, 0.75f}, {0.5f, 0.5f}};
  LstmReference reference(w);
  Rows want;
  for (const std::vector<float>& x : inputs) want.push_back(reference.Step(x));
  for (int version : kStoredVersions) {
    const NetworkRecipe net = Network(version, 2, 2, {StoredLstm(w, version)});
    EXPECT_EQ(ComputeEach(qel_testing::NetworkBytes(net), inputs), want) << "version " << version;
  }
}

}  // namespace
}  // namespace osvi
