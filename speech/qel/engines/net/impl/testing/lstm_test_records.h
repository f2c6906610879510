// Test support for the LSTM layers: the logical weights of a layer, its
// float or uint8 record written with the engine's record writer and read
// back, layers made from it with their own state block, and a
// double-precision reference of the recurrence.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_TESTING_LSTM_TEST_RECORDS_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_TESTING_LSTM_TEST_RECORDS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/lstm_layer.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace qel_testing {

// Per gate, indexed by qel::LstmGate (output, cell, forget, input).
using PerGate = std::array<std::vector<float>, qel::kLstmGates>;

// The logical values of an LSTM layer: input matrices n_inputs x n_cells,
// recurrent matrices n_outputs x n_cells, the projection n_cells x
// n_outputs (element (k, j) at k x cols + j), peepholes of n_cells values
// for the input, forget and output gates, n_cells biases per gate. With
// coupled gates the forget gate's matrices, peephole and biases are empty.
struct LstmWeights {
  int32_t n_inputs = 1;
  int32_t n_outputs = 1;
  int32_t n_cells = 1;
  bool coupled = false;
  bool projection = false;
  float cell_limit = 0.0f;
  int32_t layout = 0;  // of every matrix but the peepholes
  std::vector<int16_t> connection_ids = {0};
  std::vector<PerGate> inputs;  // per connection
  PerGate recurrent;
  PerGate peepholes;  // the cell gate's is empty
  PerGate biases;
  std::vector<float> projection_weights;
  std::vector<float> output_biases;  // n_outputs
};

// Zero weights and biases of the given shape (one connection, id 0).
LstmWeights ZeroLstmWeights(int32_t n_inputs, int32_t n_outputs, int32_t n_cells, bool coupled,
                            bool projection);
// Seeded random weights of order 1 / depth, biases and peepholes of order 1.
LstmWeights RandomLstmWeights(int32_t n_inputs, int32_t n_outputs, int32_t n_cells, bool coupled,
                              bool projection, osvi_testing::Lcg &lcg);

// A layer's options, for tables of cases.
struct LstmShape {
  bool coupled;
  bool projection;
  float cell_limit;
  int32_t layout;
};
std::string Describe(const LstmShape &s);
// Every option on and off, in six combinations.
extern const LstmShape kLstmShapes[6];
// Random weights (RandomLstmWeights) with the options of `s`.
LstmWeights ShapedLstmWeights(const LstmShape &s, int32_t n_inputs, int32_t n_outputs,
                              int32_t n_cells, osvi_testing::Lcg &lcg);

// The bit patterns of `v`, for exact comparisons that tell -0 from 0.
std::vector<uint32_t> Bits(const std::vector<float> &v);

// The record of `w`: version 2, float matrices, or uint8 ones each
// quantized over its own range.
LstmRecipe ToLstmRecipe(const LstmWeights &w, bool uint8);
// The record read from the written bytes; null, with a test failure, when
// it cannot be read.
std::unique_ptr<qel::LstmLayerConfig> ReadLstmRecord(const LstmRecipe &recipe);
// `w` with every matrix and peephole replaced by what its uint8 record
// holds, dequantized: the weights a uint8 layer computes with.
LstmWeights AsStoredInUint8(const LstmWeights &w);

// A layer made by `factory` with a state block of its own (set, so reset).
struct LstmUnderTest {
  std::vector<float> state;
  std::unique_ptr<qel::Layer> layer;

  qel::LstmLayer *lstm() { return static_cast<qel::LstmLayer *>(layer.get()); }
  // The output rows of frame t.
  std::vector<float> FrameOutput(int32_t t) const;
};
LstmUnderTest MakeLstmUnderTest(const qel::LayerFactory<qel::LstmLayerConfig> &factory,
                                const qel::LstmLayerConfig &config, int32_t max_batch_size,
                                int32_t frames, int32_t layer_mode = 0);

// Delivers `inputs` (one [frame][entry][n_inputs] block per connection id of
// the record, in the record's order) and runs every frame, first to last,
// each stage over `shards` shards.
void RunFrames(qel::Layer *layer, const std::vector<std::vector<float>> &inputs,
               const std::vector<int32_t> &active, int32_t shards = 1);

// The recurrence in double precision over `batch` entries.
class LstmReference {
 public:
  LstmReference(const LstmWeights &w, int32_t batch);
  // One frame: `inputs` holds per connection batch rows of n_inputs values.
  // The active entries' states advance; the result is every entry's h.
  std::vector<double> Step(const std::vector<std::vector<float>> &inputs,
                           const std::vector<int32_t> &active);
  const std::vector<double> &c() const { return c_; }

 private:
  const LstmWeights w_;
  const int32_t batch_;
  std::vector<double> c_;
  std::vector<double> h_;
};

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_TESTING_LSTM_TEST_RECORDS_H_
