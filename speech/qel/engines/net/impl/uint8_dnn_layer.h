// Fully connected (DNN) layers with uint8 weights. Stage 0 (affine) runs
// whole on the last shard and returns at once on the others, because it
// quantizes into layer-wide buffers: biases for the active entries, then per
// delivered input in ascending connection id, unless the input is all
// zeros, the input quantized batch-wide (one range over the active entries)
// and multiplied by the weights through QuantizedMatMul, the dequantized
// product added; then max(x, 0) under RECTIFIED_LINEAR. Stage 1 is the
// float layers' activation stage. The uint8 layers report nothing through a
// compute hook.
//
// The class serves both builds: its factory gives it the plain build's
// quantization or the NEON build's (quantization_back_end.h).
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_UINT8_DNN_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_UINT8_DNN_LAYER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/dnn_layer.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/quantization_back_end.h"
#include "speech/qel/engines/net/impl/uint8_stages.h"

namespace qel {

class Uint8DnnLayer : public DnnLayer {
 public:
  // The layer for `config`, or null (logged) when the record cannot be run
  // or memory runs out.
  static std::unique_ptr<Layer> Create(const DnnLayerConfig& config, int32_t max_batch_size,
                                       ConnectionList connections, int32_t layer_mode,
                                       int32_t frames, int32_t id,
                                       const QuantizationBackEnd& quantization);

  const QuantizationBackEnd& quantization() const { return quantization_; }

 protected:
  Uint8DnnLayer(const DnnLayerConfig& config, int32_t max_batch_size, ConnectionList connections,
                int32_t layer_mode, int32_t frames, int32_t id,
                const QuantizationBackEnd& quantization);
  bool AllocateUint8Dnn();
  void AffineStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                   int32_t frame, ComputeHook* hook) override;
  // Biases and the delivered inputs' products into the whole frame block.
  void AddInputProducts(int32_t batch_count, const int32_t* active, int32_t frame);
  void ClampIfRectified(int32_t batch_count, int32_t frame);
  float* product() { return product_.data(); }

  const QuantizationBackEnd& quantization_;

 private:
  struct ConnectionWeights {
    int32_t connection_id;
    Uint8Weights weights;
  };
  const Uint8Weights* WeightsOf(int32_t connection_id) const;

  ByteBuffer quantized_input_;  // max_batch_size x n_inputs
  AlignedFloats product_;       // max_batch_size x n_outputs
  // Ascending connection id.
  std::vector<ConnectionWeights> weights_;
};

// weight_type 1, priority 10; builds its layers with `quantization`.
class Uint8DnnLayerFactory : public LayerFactory<DnnLayerConfig> {
 public:
  explicit Uint8DnnLayerFactory(const QuantizationBackEnd& quantization = PlainQuantization())
      : quantization_(quantization) {}
  std::unique_ptr<Layer> Create(const DnnLayerConfig& config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override;
  bool Matches(const DnnLayerConfig& config) const override;
  int32_t Priority() const override { return 10; }

 private:
  const QuantizationBackEnd& quantization_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_UINT8_DNN_LAYER_H_
