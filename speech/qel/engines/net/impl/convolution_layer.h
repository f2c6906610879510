// One-dimensional convolution layers. Per frame and batch entry: add up all
// delivered inputs into one vector, cut it into n_convolutions overlapping
// windows of filter_dimension values (stride 1: window q covers values
// q .. q + filter_dimension - 1), multiply every window by the n_filters
// filters, add the filter biases, and max-pool each group of
// pooling_dimension consecutive windows, with a floor of 0:
//   output[b][p x n_filters + f] = max(0, max over j < pooling_dimension of
//       biases[f] + sum over k of summed[b][p x pooling_dimension + j + k] F[k][f]).
// The filter matrix F is stored [filter_dimension][n_filters], or with
// layout 1 [n_filters][filter_dimension] and read transposed.
//
// Four stages, each complete before the next: 0 sums the inputs (split over
// shards by input column), 1 cuts the windows of the active entries into
// patches_ (by window position), 2 applies the filters (the class's own),
// 3 max-pools (by pooled row); inactive entries get all-zero outputs. The
// layers keep no state.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_CONVOLUTION_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_CONVOLUTION_LAYER_H_

#include <cstdint>
#include <memory>

#include "speech/qel/engines/net/convolution_layer_config.h"
#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/impl/layer_factory.h"

namespace qel {

// True when a convolution record's shapes agree and its filter matrix holds
// the values of its shape in `storage`; otherwise logs the offending field
// and returns false. Every size is taken in 64 bits.
bool ConvolutionRecordUsable(const ConvolutionLayerConfig& config, int32_t id,
                             StorageType storage);

class ConvolutionLayer : public Layer {
 public:
  bool HasState() const override { return false; }
  int64_t StateSize() const override { return 0; }
  void SetState(float* state) override {}
  void ResetState() override {}
  void ResetState(int32_t batch_index) override {}
  int32_t NumStages() const override { return 4; }
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active, int32_t shard,
                    int32_t num_shards, int32_t frame, ComputeHook* hook) override;

 protected:
  ConvolutionLayer(const ConvolutionLayerConfig& config, int32_t max_batch_size,
                   ConnectionList connections, int32_t layer_mode, int32_t frames, int32_t id);
  // The output buffer, the three work buffers and the input ids; false when
  // a buffer exceeds the engine's cap or memory runs out.
  bool AllocateConvolution();
  virtual void FilterStage(int32_t batch_count, const int32_t* active, int32_t shard,
                           int32_t num_shards, ComputeHook* hook) = 0;
  // biases added to filter_output_ rows [begin, end) of active entries.
  void AddBiasesToActiveRows(int32_t begin, int32_t end, const int32_t* active);

  const ConvolutionLayerConfig& config_;
  AlignedFloats summed_input_;   // max_batch_size x n_inputs
  AlignedFloats patches_;        // (max_batch_size x n_convolutions) x filter_dimension
  AlignedFloats filter_output_;  // (max_batch_size x n_convolutions) x n_filters

 private:
  void InputSumStage(int32_t batch_count, int32_t shard, int32_t num_shards, int32_t frame);
  void WindowStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards);
  void PoolingStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                    int32_t frame);
};

class FloatConvolutionLayer : public ConvolutionLayer {
 public:
  // The layer for `config`, or null (logged) when the record cannot be run
  // or memory runs out.
  static std::unique_ptr<Layer> Create(const ConvolutionLayerConfig& config,
                                       int32_t max_batch_size, ConnectionList connections,
                                       int32_t layer_mode, int32_t frames, int32_t id);

 private:
  FloatConvolutionLayer(const ConvolutionLayerConfig& config, int32_t max_batch_size,
                        ConnectionList connections, int32_t layer_mode, int32_t frames,
                        int32_t id);
  // Split over shards by patch row; a hook receives the range of the
  // shard's filter responses as (13, {min, max}, -1).
  void FilterStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                   ComputeHook* hook) override;
};

// The plain build's factory: weight_type 0, priority 10.
class FloatConvolutionLayerFactory : public LayerFactory<ConvolutionLayerConfig> {
 public:
  std::unique_ptr<Layer> Create(const ConvolutionLayerConfig& config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override;
  bool Matches(const ConvolutionLayerConfig& config) const override;
  int32_t Priority() const override { return 10; }
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_CONVOLUTION_LAYER_H_
