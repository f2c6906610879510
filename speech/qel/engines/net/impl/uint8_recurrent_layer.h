// The recurrent layer with uint8 weights. Stage 0 runs whole on the last
// shard and returns at once on the others, since it quantizes into
// layer-wide buffers: biases for the active entries, then per delivered
// input in ascending connection id the quantized product (skipped for an
// all-zero input), then the recurrent product of out_state_ (skipped while
// the state is all zero, as after a reset), then max(x, 0) under
// RECTIFIED_LINEAR. Stage 1 is the recurrent layers' state update. Nothing
// is reported through a compute hook.
//
// The class serves both builds: its factory gives it the plain build's
// quantization or the NEON build's (quantization_back_end.h).
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_UINT8_RECURRENT_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_UINT8_RECURRENT_LAYER_H_

#include <cstdint>
#include <memory>

#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/connection_map.h"
#include "speech/qel/engines/net/impl/quantization_back_end.h"
#include "speech/qel/engines/net/impl/recurrent_layer.h"
#include "speech/qel/engines/net/impl/uint8_stages.h"

namespace qel {

class Uint8RecurrentLayer : public RecurrentLayer {
 public:
  // The layer for `config`, or null (logged) when the record cannot be run
  // or memory runs out.
  static std::unique_ptr<Layer> Create(const RecurrentLayerConfig& config, int32_t max_batch_size,
                                       ConnectionList connections, int32_t layer_mode,
                                       int32_t frames, int32_t id,
                                       const QuantizationBackEnd& quantization);

  const QuantizationBackEnd& quantization() const { return quantization_; }

 private:
  Uint8RecurrentLayer(const RecurrentLayerConfig& config, int32_t max_batch_size,
                      ConnectionList connections, int32_t layer_mode, int32_t frames, int32_t id,
                      const QuantizationBackEnd& quantization);
  bool AllocateUint8Recurrent();
  void AffineStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                   int32_t frame, ComputeHook* hook) override;

  const QuantizationBackEnd& quantization_;
  AlignedFloats product_;           // max_batch_size x n_outputs
  ByteBuffer quantized_input_;      // max_batch_size x n_inputs
  ByteBuffer quantized_out_state_;  // max_batch_size x n_outputs
  ConnectionMap<Uint8Weights> weights_;
  Uint8Weights recurrent_weights_;
};

// weight_type 1, priority 10; builds its layers with `quantization`.
class Uint8RecurrentLayerFactory : public LayerFactory<RecurrentLayerConfig> {
 public:
  explicit Uint8RecurrentLayerFactory(
      const QuantizationBackEnd& quantization = PlainQuantization())
      : quantization_(quantization) {}
  std::unique_ptr<Layer> Create(const RecurrentLayerConfig& config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override;
  bool Matches(const RecurrentLayerConfig& config) const override;
  int32_t Priority() const override { return 10; }

 private:
  const QuantizationBackEnd& quantization_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_UINT8_RECURRENT_LAYER_H_
