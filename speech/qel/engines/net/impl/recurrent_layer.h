// Simple recurrent layers: a fully connected layer whose affine map also
// takes the layer's own output of the entry's previous frame,
//   y_t = act(biases + sum over inputs of x_id W_id + h R),  h = y_(t-1),
// with act LINEAR or RECTIFIED_LINEAR. h lives in the runner's state block
// (out_state_, max_batch_size rows of n_outputs) between computations.
//
// Stage 0 (affine) is the class's own; stage 1, shared, copies every active
// entry's output of the frame into out_state_, split over shards by batch
// entry. Inactive entries keep their state; their output rows of the frame
// receive the products but no biases and mean nothing to the caller.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_RECURRENT_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_RECURRENT_LAYER_H_

#include <cstdint>
#include <memory>

#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/connection_map.h"
#include "speech/qel/engines/net/impl/dnn_stages.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/recurrent_layer_config.h"

namespace qel {

// True when a recurrent record can be run with weight matrices of
// `storage`: version 2, LINEAR or RECTIFIED_LINEAR, no negative width, and
// every weight matrix and the recurrent one present with the values of its
// shape; otherwise logs why and returns false.
bool RecurrentRecordUsable(const RecurrentLayerConfig& config, int32_t id, StorageType storage);

class RecurrentLayer : public Layer {
 public:
  bool HasState() const override { return true; }
  // out_state_'s bytes rounded up to a multiple of 16.
  int64_t StateSize() const override;
  void SetState(float* state) override;
  // Zeroes out_state_ and the whole output buffer.
  void ResetState() override;
  // Zeroes the entry's row of out_state_ and its output rows in every frame.
  void ResetState(int32_t batch_index) override;
  int32_t NumStages() const override { return 2; }
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active, int32_t shard,
                    int32_t num_shards, int32_t frame, ComputeHook* hook) override;

  const float* out_state() const { return out_state_; }

 protected:
  RecurrentLayer(const RecurrentLayerConfig& config, int32_t max_batch_size,
                 ConnectionList connections, int32_t layer_mode, int32_t frames, int32_t id);
  // The output buffer and the input ids; false when memory runs out or the
  // state would exceed the engine's buffer cap.
  bool AllocateRecurrent();
  virtual void AffineStage(int32_t batch_count, const int32_t* active, int32_t shard,
                           int32_t num_shards, int32_t frame, ComputeHook* hook) = 0;
  float* OutputBlock(int32_t frame);
  // Ends the process unless the activation is one the layer computes; the
  // factory has refused every other one.
  void CheckActivation() const;

  const RecurrentLayerConfig& config_;
  float* out_state_ = nullptr;
  int64_t out_state_size_ = 0;  // max_batch_size x n_outputs floats

 private:
  void StateUpdateStage(int32_t batch_count, const int32_t* active, int32_t shard,
                        int32_t num_shards, int32_t frame);
};

class FloatRecurrentLayer : public RecurrentLayer {
 public:
  // The layer for `config`, or null (logged) when the record cannot be run
  // or memory runs out.
  static std::unique_ptr<Layer> Create(const RecurrentLayerConfig& config, int32_t max_batch_size,
                                       ConnectionList connections, int32_t layer_mode,
                                       int32_t frames, int32_t id);

 private:
  FloatRecurrentLayer(const RecurrentLayerConfig& config, int32_t max_batch_size,
                      ConnectionList connections, int32_t layer_mode, int32_t frames, int32_t id);
  bool AllocateFloatRecurrent();
  // Split over shards by output column.
  void AffineStage(int32_t batch_count, const int32_t* active, int32_t shard, int32_t num_shards,
                   int32_t frame, ComputeHook* hook) override;

  ConnectionMap<const MatrixField*> weights_;
};

// The plain build's factory: weight_type 0, priority 10.
class FloatRecurrentLayerFactory : public LayerFactory<RecurrentLayerConfig> {
 public:
  std::unique_ptr<Layer> Create(const RecurrentLayerConfig& config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override;
  bool Matches(const RecurrentLayerConfig& config) const override;
  int32_t Priority() const override { return 10; }
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_RECURRENT_LAYER_H_
