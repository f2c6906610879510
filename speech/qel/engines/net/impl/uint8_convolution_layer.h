// The convolution layer with uint8 filters. Its filter stage runs whole on
// the last shard and returns at once on the others, since it quantizes into
// a layer-wide buffer: when every window is zero the responses are 0;
// otherwise the windows are quantized with one range over the active
// entries and multiplied by the filters through QuantizedMatMul. Then the
// active entries' responses get the biases. The other stages are the
// convolution layers' own. Nothing is reported through a compute hook.
//
// The class serves both builds: its factory gives it the plain build's
// quantization or the NEON build's (quantization_back_end.h).
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_UINT8_CONVOLUTION_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_UINT8_CONVOLUTION_LAYER_H_

#include <cstdint>
#include <memory>

#include "speech/qel/engines/net/impl/convolution_layer.h"
#include "speech/qel/engines/net/impl/quantization_back_end.h"
#include "speech/qel/engines/net/impl/uint8_stages.h"

namespace qel {

class Uint8ConvolutionLayer : public ConvolutionLayer {
 public:
  // The layer for `config`, or null (logged) when the record cannot be run
  // or memory runs out.
  static std::unique_ptr<Layer> Create(const ConvolutionLayerConfig& config,
                                       int32_t max_batch_size, ConnectionList connections,
                                       int32_t layer_mode, int32_t frames, int32_t id,
                                       const QuantizationBackEnd& quantization);

  const QuantizationBackEnd& quantization() const { return quantization_; }

 private:
  Uint8ConvolutionLayer(const ConvolutionLayerConfig& config, int32_t max_batch_size,
                        ConnectionList connections, int32_t layer_mode, int32_t frames,
                        int32_t id, const QuantizationBackEnd& quantization);
  bool AllocateUint8Convolution();
  void FilterStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                   ComputeHook* hook) override;

  const QuantizationBackEnd& quantization_;
  ByteBuffer quantized_patches_;  // max_batch_size x n_convolutions x filter_dimension
  bool filter_transposed_;
};

// weight_type 1, priority 10; builds its layers with `quantization`.
class Uint8ConvolutionLayerFactory : public LayerFactory<ConvolutionLayerConfig> {
 public:
  explicit Uint8ConvolutionLayerFactory(
      const QuantizationBackEnd& quantization = PlainQuantization())
      : quantization_(quantization) {}
  std::unique_ptr<Layer> Create(const ConvolutionLayerConfig& config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override;
  bool Matches(const ConvolutionLayerConfig& config) const override;
  int32_t Priority() const override { return 10; }

 private:
  const QuantizationBackEnd& quantization_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_UINT8_CONVOLUTION_LAYER_H_
