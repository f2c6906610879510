// The fully connected layer with float weights and an auxiliary input: a
// second input vector that the caller writes directly (GetNamedInputBuffer)
// instead of receiving it over a layer connection. Its product is added
// after the connections' products and before the ReLU.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_DNN_WITH_AUX_INPUT_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_DNN_WITH_AUX_INPUT_LAYER_H_

#include <cstdint>
#include <memory>

#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"
#include "speech/qel/engines/net/impl/auxiliary_input.h"
#include "speech/qel/engines/net/impl/dnn_layer.h"

namespace qel {

class FloatDnnWithAuxInputLayer : public FloatDnnLayer {
 public:
  static std::unique_ptr<Layer> Create(const DnnWithAuxInputLayerConfig& config,
                                       int32_t max_batch_size, ConnectionList connections,
                                       int32_t layer_mode, int32_t frames, int32_t id);

  // The auxiliary input, which the caller writes before a computation:
  // frame block t at t x (batch count of the computation) x n_auxiliary.
  float* GetAuxiliaryInputBuffer(int32_t* size) override;
  // Also grow the auxiliary input when the frames exceed what it holds.
  bool PrepareResize(int32_t frames) override;
  void CommitResize(bool reset) override;
  void CancelResize() override;

 private:
  FloatDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
                            ConnectionList connections, int32_t layer_mode, int32_t frames,
                            int32_t id);
  void AffineStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                   int32_t frame, ComputeHook* hook) override;

  const DnnWithAuxInputLayerConfig& aux_config_;
  AuxiliaryInput auxiliary_input_;
};

class FloatDnnWithAuxInputLayerFactory : public LayerFactory<DnnWithAuxInputLayerConfig> {
 public:
  std::unique_ptr<Layer> Create(const DnnWithAuxInputLayerConfig& config,
                                int32_t max_batch_size, ConnectionList connections,
                                int32_t layer_mode, int32_t frames, int32_t id) const override;
  // On the auxiliary record's own weight_type.
  bool Matches(const DnnWithAuxInputLayerConfig& config) const override;
  int32_t Priority() const override { return 10; }
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_DNN_WITH_AUX_INPUT_LAYER_H_
