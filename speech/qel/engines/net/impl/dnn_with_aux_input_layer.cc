/*
 * Runs a float DNN layer whose output also takes in a product of caller-written values and their
 * own weights. Create checks both records first, then constructs the layer and allocates its
 * buffers, so a layer that is handed out is complete. AffineStage works only on its shard's output
 * columns. Resizing prepares the auxiliary buffer and the inherited ones together, then commits or
 * cancels both.
 */
#include "speech/qel/engines/net/impl/dnn_with_aux_input_layer.h"

#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/shard_range.h"

namespace qel {

// Both configurations are kept by reference, so `config` must outlive the layer. The auxiliary
// input only learns its dimensions here; HoldFrames, which can fail, is left to Create.
FloatDnnWithAuxInputLayer::FloatDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config,
                                                     int32_t max_batch_size,
                                                     ConnectionList connections,
                                                     int32_t layer_mode, int32_t frames,
                                                     int32_t id)
    : FloatDnnLayer(config.base_dnn, max_batch_size, std::move(connections), layer_mode, frames,
                    id),
      aux_config_(config),
      auxiliary_input_(max_batch_size, config.n_auxiliary) {}

std::unique_ptr<Layer> FloatDnnWithAuxInputLayer::Create(const DnnWithAuxInputLayerConfig& config,
                                                         int32_t max_batch_size,
                                                         ConnectionList connections,
                                                         int32_t layer_mode, int32_t frames,
                                                         int32_t id) {
  // The checks stop at the first failure, so a refused record logs one reason.
  if (!AuxiliaryRecordAgrees(config) || !FloatDnnRecordUsable(config.base_dnn, id) ||
      !AuxiliaryRecordUsable(config, id, TYPE_FLOAT)) {
    return nullptr;
  }
  std::unique_ptr<FloatDnnWithAuxInputLayer> layer(new (std::nothrow) FloatDnnWithAuxInputLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (layer == nullptr || !layer->AllocateFloatDnn() || !layer->auxiliary_input_.HoldFrames(frames)) {
    LOG(ERROR) << "Unable to allocate the buffers of DNN layer " << id << ".";
    return nullptr;
  }
  return layer;
}

float* FloatDnnWithAuxInputLayer::GetAuxiliaryInputBuffer(int32_t* size) {
  *size = auxiliary_input_.width();
  return auxiliary_input_.data();
}

bool FloatDnnWithAuxInputLayer::PrepareResize(int32_t frames) {
  // Both parts are prepared or neither: if the base fails, the auxiliary preparation is withdrawn.
  if (!auxiliary_input_.PrepareFrames(frames)) return false;
  if (FloatDnnLayer::PrepareResize(frames)) return true;
  auxiliary_input_.CancelFrames();
  return false;
}

void FloatDnnWithAuxInputLayer::CommitResize(bool reset) {
  // Neither commit reports failure, so whatever can fail belongs in PrepareResize.
  auxiliary_input_.CommitFrames();
  FloatDnnLayer::CommitResize(reset);
}

void FloatDnnWithAuxInputLayer::CancelResize() {
  auxiliary_input_.CancelFrames();
  FloatDnnLayer::CancelResize();
}

void FloatDnnWithAuxInputLayer::AffineStage(int32_t batch_count, const int32_t* active,
                                            int32_t shard, int32_t num_shards, int32_t frame,
                                            ComputeHook* hook) {
  const ShardRange share = ShardRows(n_outputs(), shard, num_shards);
  if (share.count == 0) return;
  const ColumnSlice columns{share.begin, share.count};
  // This must come first: it copies the biases over active rows and would erase an auxiliary
  // product added earlier.
  AddInputProducts(batch_count, active, frame, columns, hook);
  // The block's stride is this call's batch count: with batch count 2 and width 2, frame 1 starts
  // at float 4. Without a hook no range is reported.
  AddFloatProduct(*aux_config_.auxiliary_weight_matrix,
                  auxiliary_input_.FrameBlock(frame, batch_count), auxiliary_input_.width(),
                  columns, n_outputs(), batch_count, OutputBlock(frame), nullptr, -1);
  // Clamping last matters: 0.875 - 1 must give 0, not -0.125.
  ClampIfRectified(batch_count, frame, columns);
}

std::unique_ptr<Layer> FloatDnnWithAuxInputLayerFactory::Create(
    const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size, ConnectionList connections,
    int32_t layer_mode, int32_t frames, int32_t id) const {
  return FloatDnnWithAuxInputLayer::Create(config, max_batch_size, std::move(connections),
                                           layer_mode, frames, id);
}

bool FloatDnnWithAuxInputLayerFactory::Matches(const DnnWithAuxInputLayerConfig& config) const {
  // Create separately requires the base record's weight type to agree.
  return config.weight_type == TYPE_FLOAT;
}

}  // namespace qel
