// The LSTM layer with uint8 weights. It computes what the float layer
// computes, with its products quantized: each delivered input (unless all
// zeros) and the previous output h (unless all zeros, when the recurrent
// products are skipped) are quantized once with one range over the active
// entries and multiplied by every gate's weights through QuantizedMatMul;
// with a projection the cell outputs are quantized the same way. Both
// stages run whole on the last shard and return at once on the others,
// because they quantize into layer-wide buffers; they report nothing
// through a compute hook. The peephole vectors are dequantized once, when
// the layer is made.
//
// The class serves both builds: its factory gives it the plain build's
// quantization or the NEON build's (quantization_back_end.h).
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_UINT8_LSTM_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_UINT8_LSTM_LAYER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/lstm_layer.h"
#include "speech/qel/engines/net/impl/quantization_back_end.h"
#include "speech/qel/engines/net/impl/uint8_stages.h"
#include "speech/qel/engines/net/lstm_layer_config.h"

namespace qel {

class Uint8LstmLayer : public LstmLayer {
 public:
  // The layer for `config`, or null (logged) when the record cannot be run
  // or memory runs out.
  static std::unique_ptr<Layer> Create(const LstmLayerConfig &config, int32_t max_batch_size,
                                       ConnectionList connections, int32_t layer_mode,
                                       int32_t frames, int32_t id,
                                       const QuantizationBackEnd &quantization);

  const QuantizationBackEnd &quantization() const { return quantization_; }

 protected:
  Uint8LstmLayer(const LstmLayerConfig &config, int32_t max_batch_size, ConnectionList connections,
                 int32_t layer_mode, int32_t frames, int32_t id,
                 const QuantizationBackEnd &quantization);
  bool AllocateUint8Lstm();
  void CellStage(int32_t batch_count, const int32_t *active, int32_t shard, int32_t num_shards,
                 int32_t frame, ComputeHook *hook) override;
  void OutputStage(int32_t batch_count, const int32_t *active, int32_t shard, int32_t num_shards,
                   int32_t frame, ComputeHook *hook) override;

 private:
  struct ConnectionWeights {
    int32_t connection_id;
    Uint8Weights slots[kLstmGates];
  };
  const ConnectionWeights *WeightsOf(int32_t connection_id) const;
  bool DequantizePeepholes();
  // Quantizes `rows` (batch-count rows of `inner` values) into `quantized`
  // and adds its product with every gate's `weights` to the gate slots;
  // nothing when every value is 0.
  void AddGateProducts(const Uint8Weights *weights, const float *rows, int32_t inner,
                       int32_t batch_count, const int32_t *active, uint8_t *quantized);
  void Project(int32_t batch_count, const int32_t *active);

  const QuantizationBackEnd &quantization_;
  std::vector<ConnectionWeights> weights_;   // ascending connection id
  Uint8Weights recurrent_[kLstmGates] = {};  // by gate slot
  Uint8Weights projection_ = {};
  ByteBuffer quantized_input_;        // max_batch_size x n_inputs
  ByteBuffer quantized_out_state_;    // max_batch_size x n_outputs
  ByteBuffer quantized_cell_output_;  // max_batch_size x n_cells
  AlignedFloats product_;             // max_batch_size x n_cells
  AlignedFloats cell_output_;         // max_batch_size x n_cells
  AlignedFloats input_peephole_;      // n_cells each
  AlignedFloats forget_peephole_;
  AlignedFloats output_peephole_;
};

// weight_type 1, priority 10; builds its layers with `quantization`.
class Uint8LstmLayerFactory : public LayerFactory<LstmLayerConfig> {
 public:
  explicit Uint8LstmLayerFactory(const QuantizationBackEnd &quantization = PlainQuantization())
      : quantization_(quantization) {}
  std::unique_ptr<Layer> Create(const LstmLayerConfig &config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override;
  bool Matches(const LstmLayerConfig &config) const override;
  int32_t Priority() const override { return 10; }

 private:
  const QuantizationBackEnd &quantization_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_UINT8_LSTM_LAYER_H_
