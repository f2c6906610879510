// One step (one frame, one batch entry) of the engine's layers at the sizes
// of a speech model: a float DNN of `inputs` -> `cells` outputs (the
// baseline), the uint8 DNN of the same shape, and LSTM layers of `cells`
// cells over the same inputs, float and uint8, the uint8 ones with the
// plain build's quantization and with the NEON build's (which hands weights
// stored by rows, depth 8 to 2048, to the matrix library). Every matrix is
// stored by rows (layout 1), the layers' common case. Arguments: cells,
// inputs, projected outputs (0: no projection, outputs = cells). Native
// builds run the portable bodies; device figures need an ARMv7 run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/impl/dnn_layer.h"
#include "speech/qel/engines/net/impl/float_lstm_layer.h"
#include "speech/qel/engines/net/impl/quantization_back_end.h"
#include "speech/qel/engines/net/impl/uint8_dnn_layer.h"
#include "speech/qel/engines/net/impl/uint8_lstm_layer.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"
#include "speech/qel/engines/net/testing/engine_record_writer.h"

namespace {

using qel_testing::Bytes;
using qel_testing::MatrixRecipe;

// The generator is shared by every helper here and seeded once per process, so the values a
// benchmark gets depend on how many were drawn before it. Running a subset of the benchmarks
// changes the values, not the sizes.
std::mt19937& Rng() {
  static std::mt19937 rng(7);
  return rng;
}

// For uint8 the bytes are drawn over the full 0 to 255 and `bound` only sets the range passed with
// them; for float it limits the values themselves. `count` is the product of the two dimensions.
MatrixRecipe RandomMatrix(bool uint8, size_t count, float bound) {
  if (uint8) {
    Bytes bytes(count);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(Rng()());
    return qel_testing::Uint8Matrix(bytes, -bound, bound, 1);
  }
  std::uniform_real_distribution<float> value(-bound, bound);
  std::vector<float> v(count);
  for (float& x : v) x = value(Rng());
  return qel_testing::FloatMatrix(v, 1);
}

std::vector<float> RandomFloats(size_t n, float bound) {
  std::uniform_real_distribution<float> value(-bound, bound);
  std::vector<float> v(n);
  for (float& x : v) x = value(Rng());
  return v;
}

// Gets a config by writing the recipe to bytes and parsing them back, so the layers are built from
// a parsed record. `Recipe` is deduced from the arguments and only `Config` is named by the
// caller. The result is null when `Read` reports failure.
template <class Config, class Recipe>
std::unique_ptr<Config> ReadRecord(void (*write)(qel_testing::EngineRecordWriter*, const Recipe&),
                                   const Recipe& recipe) {
  qel_testing::EngineRecordWriter writer;
  write(&writer, recipe);
  speech_data::BufferInputStream stream(writer.bytes().data(), writer.size());
  auto config = std::make_unique<Config>();
  if (!config->Read(&stream)) return nullptr;
  return config;
}

struct Shape {
  // Members are initialized in this order, and `outputs` falls back to `cells`, so `cells` must
  // stay declared before it. Arguments {512, 960, 0} give 512 outputs; {512, 960, 128} give 128
  // and set `projection`.
  int32_t cells, inputs, outputs;
  bool projection;
  explicit Shape(const benchmark::State& state)
      : cells(static_cast<int32_t>(state.range(0))),
        inputs(static_cast<int32_t>(state.range(1))),
        outputs(state.range(2) > 0 ? static_cast<int32_t>(state.range(2)) : cells),
        projection(state.range(2) > 0) {}
};

// Uses `cells` as the output count and ignores `outputs` and `projection`, so a shape with a
// projection yields the same DNN size as the one without.
std::unique_ptr<qel::DnnLayerConfig> DnnRecord(const Shape& s, bool uint8) {
  qel_testing::DnnRecipe d;
  d.n_inputs = s.inputs;
  d.n_outputs = s.cells;
  d.weight_type = uint8 ? 1 : 0;
  d.biases = RandomFloats(s.cells, 0.5f);
  // With a single input connection, each per-connection list below holds exactly one entry.
  d.input_connection_ids = {0};
  d.weight_dot_input_min = {0.0f};
  d.weight_dot_input_max = {0.0f};
  d.weight_matrices = {RandomMatrix(uint8, size_t(s.inputs) * s.cells, 0.05f)};
  return ReadRecord<qel::DnnLayerConfig>(&qel_testing::WriteDnn, d);
}

std::unique_ptr<qel::LstmLayerConfig> LstmRecord(const Shape& s, bool uint8) {
  qel_testing::LstmRecipe l;
  l.n_inputs = s.inputs;
  l.n_outputs = s.outputs;
  l.n_cells = s.cells;
  l.has_projection_matrix = s.projection;
  l.weight_type = uint8 ? 1 : 0;
  l.input_biases = RandomFloats(size_t(4) * s.cells, 0.5f);
  l.output_biases = RandomFloats(s.outputs, 0.5f);
  l.input_connection_ids = {0};
  // Iterates over pointers so that the recipe's own members are filled, not copies of them.
  for (qel_testing::LstmGateInputRecipe* gate :
       {&l.input_to_input, &l.input_to_forget, &l.input_to_cell, &l.input_to_output}) {
    gate->matrices = {RandomMatrix(uint8, size_t(s.inputs) * s.cells, 0.05f)};
    gate->dot_input_min = {0.0f};
    gate->dot_input_max = {0.0f};
  }
  // The recurrent matrices run from outputs to cells, so a projection shrinks them: 512 cells take
  // 512 x 512 = 262144 weights each without one, and 128 x 512 = 65536 with 128 outputs.
  const size_t recurrent = size_t(s.outputs) * s.cells;
  l.recurrent_to_input_weights_matrix = RandomMatrix(uint8, recurrent, 0.05f);
  l.recurrent_to_forget_weights_matrix = RandomMatrix(uint8, recurrent, 0.05f);
  l.recurrent_to_cell_weights_matrix = RandomMatrix(uint8, recurrent, 0.05f);
  l.recurrent_to_output_weights_matrix = RandomMatrix(uint8, recurrent, 0.05f);
  // These three hold one weight per cell, not a full matrix, and use a bound ten times wider than
  // the matrices above.
  l.input_gate_weights_matrix = RandomMatrix(uint8, s.cells, 0.5f);
  l.forget_gate_weights_matrix = RandomMatrix(uint8, s.cells, 0.5f);
  l.output_gate_weights_matrix = RandomMatrix(uint8, s.cells, 0.5f);
  // The projection maps cells to outputs, hence the same count as a recurrent matrix.
  if (s.projection) l.output_weights_matrix = RandomMatrix(uint8, recurrent, 0.05f);
  return ReadRecord<qel::LstmLayerConfig>(&qel_testing::WriteLstm, l);
}

// Runs one frame of `layer` per iteration; the layer's state (if any)
// carries over, so the recurrent products see a nonzero output.
void RunSteps(benchmark::State& state, qel::Layer* layer, const Shape& s) {
  if (layer == nullptr) {
    state.SkipWithError("the layer was not created");
    return;
  }
  // The state size is taken as bytes and converted to floats; the extra element covers a remainder
  // and keeps the block non-empty for size 0. The zero fill gives the first step a zero state.
  std::vector<float> block(static_cast<size_t>(layer->StateSize() / 4) + 1);
  if (layer->HasState()) layer->SetState(block.data());
  // Drawn once, ahead of the timed loop, so generating values is not measured and each step sees
  // the same frame.
  const std::vector<float> input = RandomFloats(s.inputs, 1.0f);
  const int32_t active[1] = {1};
  for (auto _ : state) {
    // The input is supplied again for each step, before its stages, which then run in ascending
    // order.
    layer->AddInput(input.data(), 0);
    for (int32_t stage = 0; stage < layer->NumStages(); ++stage) {
      layer->ComputeStage(stage, 1, active, 0, 1, 0, nullptr);
    }
    // Makes the output count as used, so the compiler cannot drop the work that produces it.
    benchmark::DoNotOptimize(layer->GetOutputBuffer());
    benchmark::ClobberMemory();
  }
}

void BM_FloatDnnStep(benchmark::State& state) {
  const Shape s(state);
  auto record = DnnRecord(s, false);
  // Record and layer are built before the timed loop in `RunSteps`. Declaring the record first
  // also means it is destroyed after the layer.
  auto layer = qel::FloatDnnLayerFactory().Create(*record, 1, {}, 0, 1, 0);
  RunSteps(state, layer.get(), s);
}

template <bool kNeonBackEnd>
void BM_Uint8DnnStep(benchmark::State& state) {
  const Shape s(state);
  auto record = DnnRecord(s, true);
  // The factory is a temporary that ends with this statement; only the layer it creates is kept
  // for the steps.
  auto layer = qel::Uint8DnnLayerFactory(kNeonBackEnd ? qel::NeonQuantization()
                                                      : qel::PlainQuantization())
                   .Create(*record, 1, {}, 0, 1, 0);
  RunSteps(state, layer.get(), s);
}

void BM_FloatLstmStep(benchmark::State& state) {
  const Shape s(state);
  auto record = LstmRecord(s, false);
  auto layer = qel::FloatLstmLayerFactory().Create(*record, 1, {}, 0, 1, 0);
  RunSteps(state, layer.get(), s);
}

template <bool kNeonBackEnd>
void BM_Uint8LstmStep(benchmark::State& state) {
  const Shape s(state);
  auto record = LstmRecord(s, true);
  auto layer = qel::Uint8LstmLayerFactory(kNeonBackEnd ? qel::NeonQuantization()
                                                       : qel::PlainQuantization())
                   .Create(*record, 1, {}, 0, 1, 0);
  RunSteps(state, layer.get(), s);
}

// Three shapes grow the cells at fixed inputs, and the fourth repeats the largest with a
// projection to 128. For the LSTM, comparing the last two shows what the projection changes; for
// the DNN they are the same size.
void SpeechSizes(benchmark::internal::Benchmark* b) {
  b->Args({128, 960, 0})->Args({256, 960, 0})->Args({512, 960, 0})->Args({512, 960, 128});
}

BENCHMARK(BM_FloatDnnStep)->Apply(SpeechSizes);
// `false` selects the plain quantization and `true` the NEON one, here and for the LSTM below.
BENCHMARK_TEMPLATE(BM_Uint8DnnStep, false)->Apply(SpeechSizes);
BENCHMARK_TEMPLATE(BM_Uint8DnnStep, true)->Apply(SpeechSizes);
BENCHMARK(BM_FloatLstmStep)->Apply(SpeechSizes);
BENCHMARK_TEMPLATE(BM_Uint8LstmStep, false)->Apply(SpeechSizes);
BENCHMARK_TEMPLATE(BM_Uint8LstmStep, true)->Apply(SpeechSizes);

}  // namespace

BENCHMARK_MAIN();
