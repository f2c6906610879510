#include "speech/osvi/nn/engine_budget.h"

#include "speech/osvi/data/resource_caps.h"
#include "speech/qel/engines/net/convolution_layer_config.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"
#include "speech/qel/engines/net/layer_config.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/neural_network_config.h"
#include "speech/qel/engines/net/recurrent_layer_config.h"

namespace osvi {
namespace {

// Units per output for the bias, the activation and the move to the next
// layer.
constexpr uint64_t kWorkPerOutput = 4;

uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Every input connection has its own weights and its own width of inputs.
uint64_t Connections(uint16_t n) { return n == 0 ? 1 : n; }

struct LayerCount {
  uint64_t bytes;
  uint64_t work;
};

// The widths every kind has: its outputs, and its inputs per connection.
struct Widths {
  uint64_t in, out, connections;
  Widths(int32_t n_inputs, int32_t n_outputs, uint16_t n_input_connections)
      : in(NonNegative(n_inputs)),
        out(NonNegative(n_outputs)),
        connections(Connections(n_input_connections)) {}
  // The rows of outputs and inputs every kind keeps.
  uint64_t RowBytes() const {
    return SatAdd(SatMul(out, kEngineBytesPerOutput),
                  SatMul(SatMul(in, connections), kEngineBytesPerInput));
  }
  // One product of every input connection's weights (`rows` per input).
  uint64_t InputProductWork(uint64_t rows) const { return SatMul(SatMul(in, rows), connections); }
  uint64_t OutputWork() const { return SatMul(out, kWorkPerOutput); }
};

LayerCount DnnCount(const qel::DnnLayerConfig& dnn, uint64_t n_auxiliary) {
  const Widths w(dnn.n_inputs, dnn.n_outputs, dnn.n_input_connections);
  const uint64_t bytes = SatAdd(w.RowBytes(), SatMul(n_auxiliary, kEngineBytesPerAuxiliary));
  uint64_t work = SatAdd(w.InputProductWork(w.out), SatMul(n_auxiliary, w.out));
  work = SatAdd(work, w.OutputWork());
  return {bytes, SatAdd(work, SatMul(SatAdd(w.in, n_auxiliary), 2))};  // quantizing the inputs
}

LayerCount RecurrentCount(const qel::RecurrentLayerConfig& rnn) {
  const Widths w(rnn.n_inputs, rnn.n_outputs, rnn.n_input_connections);
  const uint64_t bytes = SatAdd(
      w.RowBytes(), SatMul(w.out, kEngineRecurrentBytesPerOutput - kEngineBytesPerOutput));
  const uint64_t work = SatAdd(w.InputProductWork(w.out), SatMul(w.out, w.out));
  return {bytes, SatAdd(work, w.OutputWork())};
}

LayerCount LstmCount(const qel::LstmLayerConfig& lstm) {
  const Widths w(lstm.n_inputs, lstm.n_outputs, lstm.n_input_connections);
  const uint64_t cells = NonNegative(lstm.n_cells);
  const uint64_t bytes = SatAdd(w.RowBytes(), SatMul(cells, kEngineLstmBytesPerCell));
  // Four gates over every input and over the previous output, the
  // projection, and the element-wise gate arithmetic.
  uint64_t work = w.InputProductWork(SatMul(cells, 4));
  work = SatAdd(work, SatMul(SatMul(w.out, cells), 5));
  work = SatAdd(work, SatMul(cells, 16));
  return {bytes, SatAdd(work, w.OutputWork())};
}

LayerCount ConvolutionCount(const qel::ConvolutionLayerConfig& conv) {
  const Widths w(conv.n_inputs, conv.n_outputs, conv.n_input_connections);
  const uint64_t convolutions = NonNegative(conv.n_convolutions);
  const uint64_t positions = SatMul(NonNegative(conv.n_filters), convolutions);
  // The patches are gathered once per convolution, as floats and (uint8)
  // as bytes.
  const uint64_t patches = SatMul(NonNegative(conv.filter_dimension), convolutions);
  uint64_t bytes = SatAdd(w.RowBytes(), SatMul(positions, kEngineConvolutionBytesPerPosition));
  bytes = SatAdd(bytes, SatMul(patches, kEngineConvolutionPatchBytes));
  // Every filter at every convolution, then biases, activation and pooling
  // over every position.
  uint64_t work = SatMul(positions, NonNegative(conv.filter_dimension));
  work = SatAdd(work, SatMul(positions, kWorkPerOutput));
  return {bytes, SatAdd(work, w.OutputWork())};
}

// A record of a kind the engine does not know counts nothing: creating its
// layer fails.
LayerCount KindCount(const qel::LayerConfig& layer) {
  switch (layer.held_config_type()) {
    case qel::kDnnLayerConfig:
      if (layer.dnn() != nullptr) return DnnCount(*layer.dnn(), 0);
      break;
    case qel::kDnnWithAuxInputLayerConfig:
      if (layer.dnn_with_aux_input() != nullptr) {
        const qel::DnnWithAuxInputLayerConfig& aux = *layer.dnn_with_aux_input();
        return DnnCount(aux.base_dnn, NonNegative(aux.n_auxiliary));
      }
      break;
    case qel::kRecurrentLayerConfig:
      if (layer.recurrent() != nullptr) return RecurrentCount(*layer.recurrent());
      break;
    case qel::kLstmLayerConfig:
      if (layer.lstm() != nullptr) return LstmCount(*layer.lstm());
      break;
    case qel::kConvolutionLayerConfig:
      if (layer.convolution() != nullptr) return ConvolutionCount(*layer.convolution());
      break;
    default:
      break;
  }
  return {0, 0};
}

LayerCount NetworkCount(const qel::NeuralNetworkConfig& config) {
  LayerCount total = {kEngineInferenceRecordBytes, 0};
  // The input block, and the output read back.
  total.bytes = SatAdd(total.bytes, SatMul(uint64_t{config.n_inputs} + config.n_outputs, 4));
  total.work = SatAdd(total.work, uint64_t{config.n_inputs} + config.n_outputs);
  if (config.layers == nullptr) return total;
  for (uint32_t i = 0; i < config.layers_size; ++i) {
    const qel::LayerConfig* layer = config.layers[i];
    if (layer == nullptr) continue;
    const LayerCount kind = KindCount(*layer);
    total.bytes = SatAdd(total.bytes, kEngineLayerRecordBytes);
    total.bytes = SatAdd(total.bytes, SatMul(layer->n_connections, kEngineConnectionBytes));
    total.bytes = SatAdd(total.bytes, kind.bytes);
    total.work = SatAdd(total.work, kind.work);
  }
  return total;
}

}  // namespace

uint64_t EngineNetworkBytes(const qel::NeuralNetworkConfig& config) {
  return NetworkCount(config).bytes;
}

uint64_t EngineNetworkStepWork(const qel::NeuralNetworkConfig& config) {
  return NetworkCount(config).work;
}

}  // namespace osvi
