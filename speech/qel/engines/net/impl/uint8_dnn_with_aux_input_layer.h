// The fully connected layer with uint8 weights and an auxiliary input (see
// auxiliary_input.h). Its affine stage runs whole on the last shard like
// Uint8DnnLayer's; the auxiliary values are quantized batch-wide and
// multiplied by the auxiliary weights after the connections' products and
// before the ReLU.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_UINT8_DNN_WITH_AUX_INPUT_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_UINT8_DNN_WITH_AUX_INPUT_LAYER_H_

#include <cstdint>
#include <memory>

#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"
#include "speech/qel/engines/net/impl/auxiliary_input.h"
#include "speech/qel/engines/net/impl/uint8_dnn_layer.h"

namespace qel {

class Uint8DnnWithAuxInputLayer : public Uint8DnnLayer {
 public:
  static std::unique_ptr<Layer> Create(const DnnWithAuxInputLayerConfig& config,
                                       int32_t max_batch_size, ConnectionList connections,
                                       int32_t layer_mode, int32_t frames, int32_t id,
                                       const QuantizationBackEnd& quantization);

  float* GetAuxiliaryInputBuffer(int32_t* size) override;
  // Also grow the auxiliary input when the frames exceed what it holds.
  bool PrepareResize(int32_t frames) override;
  void CommitResize(bool reset) override;
  void CancelResize() override;

 private:
  Uint8DnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
                            ConnectionList connections, int32_t layer_mode, int32_t frames,
                            int32_t id, const QuantizationBackEnd& quantization);
  bool AllocateAuxiliary(int32_t frames);
  void AffineStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                   int32_t frame, ComputeHook* hook) override;

  const DnnWithAuxInputLayerConfig& aux_config_;
  const Uint8Weights auxiliary_weights_;
  AuxiliaryInput auxiliary_input_;
  ByteBuffer quantized_auxiliary_;  // max_batch_size x n_auxiliary
};

// weight_type 1 (the auxiliary record's), priority 10; builds its layers
// with `quantization`.
class Uint8DnnWithAuxInputLayerFactory : public LayerFactory<DnnWithAuxInputLayerConfig> {
 public:
  explicit Uint8DnnWithAuxInputLayerFactory(
      const QuantizationBackEnd& quantization = PlainQuantization())
      : quantization_(quantization) {}
  std::unique_ptr<Layer> Create(const DnnWithAuxInputLayerConfig& config,
                                int32_t max_batch_size, ConnectionList connections,
                                int32_t layer_mode, int32_t frames, int32_t id) const override;
  bool Matches(const DnnWithAuxInputLayerConfig& config) const override;
  int32_t Priority() const override { return 10; }

 private:
  const QuantizationBackEnd& quantization_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_UINT8_DNN_WITH_AUX_INPUT_LAYER_H_
