// Fully connected (DNN) layers with float weights: an affine map from the
// layer's inputs to its outputs, then an activation, for every frame and
// active batch entry.
//
// Stage 0 (affine), split over shards by output column: biases for the
// active entries, then per delivered input in ascending connection id
// output += input x weights (all batch-count rows), then for
// FloatDnnWithAuxInputLayer output += auxiliary input x auxiliary weights,
// then max(x, 0) under RECTIFIED_LINEAR. Stage 1 (SOFTMAX, LOGISTIC or
// TANH only), split over shards by batch entry. The layers keep no state.
//
// Records are checked when the layer is created; a record the layer cannot
// run makes its factory give back no layer.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_DNN_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_DNN_LAYER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/dnn_stages.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/matrix_field.h"

namespace qel {

// True when a DNN record can be run with weight matrices of `storage`
// (every field the stages read is present and consistent); otherwise logs
// why and returns false.
bool DnnRecordUsable(const DnnLayerConfig& config, int32_t id, StorageType storage);
bool FloatDnnRecordUsable(const DnnLayerConfig& config, int32_t id);

// The base of the DNN classes: the configuration, the stage dispatch and the
// activation stage.
class DnnLayer : public Layer {
 public:
  bool HasState() const override { return false; }
  int64_t StateSize() const override { return 0; }
  void SetState(float* state) override {}
  void ResetState() override {}
  void ResetState(int32_t batch_index) override {}
  int32_t NumStages() const override;
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active, int32_t shard,
                    int32_t num_shards, int32_t frame, ComputeHook* hook) override;

 protected:
  DnnLayer(const DnnLayerConfig& config, int32_t max_batch_size, ConnectionList connections,
           int32_t layer_mode, int32_t frames, int32_t id);
  // The output buffer, the activation scratch and the input ids; false when
  // memory runs out.
  bool AllocateDnn();
  virtual void AffineStage(int32_t batch_count, const int32_t* active, int32_t shard,
                           int32_t num_shards, int32_t frame, ComputeHook* hook) = 0;
  float* OutputBlock(int32_t frame);

  const DnnLayerConfig& config_;
  AlignedFloats scratch_;
};

class FloatDnnLayer : public DnnLayer {
 public:
  // The layer for `config`, or null (logged) when the record cannot be run.
  static std::unique_ptr<Layer> Create(const DnnLayerConfig& config, int32_t max_batch_size,
                                       ConnectionList connections, int32_t layer_mode,
                                       int32_t frames, int32_t id);

 protected:
  FloatDnnLayer(const DnnLayerConfig& config, int32_t max_batch_size, ConnectionList connections,
                int32_t layer_mode, int32_t frames, int32_t id);
  bool AllocateFloatDnn();
  void AffineStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                   int32_t frame, ComputeHook* hook) override;
  // Biases and the delivered inputs' products into this shard's columns.
  void AddInputProducts(int32_t batch_count, const int32_t* active, int32_t frame,
                        ColumnSlice columns, ComputeHook* hook);
  void ClampIfRectified(int32_t batch_count, int32_t frame, ColumnSlice columns);

 private:
  struct ConnectionWeights {
    int32_t connection_id;
    const MatrixField* matrix;
  };
  const MatrixField* WeightsOf(int32_t connection_id) const;

  // Ascending connection id.
  std::vector<ConnectionWeights> weights_;
};

// The plain build's factory: weight_type 0, priority 10.
class FloatDnnLayerFactory : public LayerFactory<DnnLayerConfig> {
 public:
  std::unique_ptr<Layer> Create(const DnnLayerConfig& config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override;
  bool Matches(const DnnLayerConfig& config) const override;
  int32_t Priority() const override { return 10; }
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_DNN_LAYER_H_
