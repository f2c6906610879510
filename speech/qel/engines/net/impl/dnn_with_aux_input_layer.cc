#include "speech/qel/engines/net/impl/dnn_with_aux_input_layer.h"

#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/shard_range.h"

namespace qel {
namespace {

// Checked after the base record.
bool AuxiliaryRecordUsable(const DnnWithAuxInputLayerConfig& config, int32_t id) {
  const DnnLayerConfig& base = config.base_dnn;
  if (!(config.version > 1)) {
    LOG(ERROR) << "config_.version > 1";
    return false;
  }
  if (!(config.weight_type == base.weight_type)) {
    LOG(ERROR) << "config.weight_type == config.base_dnn.weight_type";
    return false;
  }
  if (config.n_auxiliary < 0) {
    LOG(ERROR) << "DNN layer " << id << " has a negative auxiliary width.";
    return false;
  }
  // The auxiliary matrix is bound with the auxiliary record's n_outputs but
  // read with the base record's: the two must agree.
  if (config.n_outputs != base.n_outputs) {
    LOG(ERROR) << "DNN layer " << id << " has " << config.n_outputs
               << " auxiliary outputs, but " << base.n_outputs << " outputs.";
    return false;
  }
  const MatrixField* matrix = config.auxiliary_weight_matrix;
  const bool has_elements = int64_t{config.n_auxiliary} * config.n_outputs > 0;
  if (matrix == nullptr || matrix->storage_type() != TYPE_FLOAT ||
      (has_elements && matrix->float_values() == nullptr)) {
    LOG(ERROR) << "DNN layer " << id << " has no float auxiliary weight matrix.";
    return false;
  }
  return true;
}

}  // namespace

FloatDnnWithAuxInputLayer::FloatDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config,
                                                     int32_t max_batch_size,
                                                     ConnectionList connections,
                                                     int32_t layer_mode, int32_t frames,
                                                     int32_t id)
    : FloatDnnLayer(config.base_dnn, max_batch_size, std::move(connections), layer_mode, frames,
                    id),
      aux_config_(config) {}

std::unique_ptr<Layer> FloatDnnWithAuxInputLayer::Create(const DnnWithAuxInputLayerConfig& config,
                                                         int32_t max_batch_size,
                                                         ConnectionList connections,
                                                         int32_t layer_mode, int32_t frames,
                                                         int32_t id) {
  if (!FloatDnnRecordUsable(config.base_dnn, id) || !AuxiliaryRecordUsable(config, id)) {
    return nullptr;
  }
  std::unique_ptr<FloatDnnWithAuxInputLayer> layer(new (std::nothrow) FloatDnnWithAuxInputLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (layer == nullptr || !layer->AllocateFloatDnn() || !layer->AllocateAuxiliaryInput(frames)) {
    LOG(ERROR) << "Unable to allocate the buffers of DNN layer " << id << ".";
    return nullptr;
  }
  return layer;
}

bool FloatDnnWithAuxInputLayer::AllocateAuxiliaryInput(int32_t frames) {
  const int64_t count = CheckedBufferElements(max_batch_size(), frames, aux_config_.n_auxiliary);
  if (count < 0 || !auxiliary_input_.Allocate(count)) return false;
  auxiliary_frames_ = frames;
  return true;
}

float* FloatDnnWithAuxInputLayer::GetAuxiliaryInputBuffer(int32_t* size) {
  *size = aux_config_.n_auxiliary;
  return auxiliary_input_.data();
}

bool FloatDnnWithAuxInputLayer::Resize(int32_t frames, bool reset) {
  if (frames > auxiliary_frames_ && !AllocateAuxiliaryInput(frames)) return false;
  return FloatDnnLayer::Resize(frames, reset);
}

void FloatDnnWithAuxInputLayer::AffineStage(int32_t batch_count, const int32_t* active,
                                            int32_t shard, int32_t num_shards, int32_t frame,
                                            ComputeHook* hook) {
  const ShardRange share = ShardRows(n_outputs(), shard, num_shards);
  if (share.count == 0) return;
  const ColumnSlice columns{share.begin, share.count};
  AddInputProducts(batch_count, active, frame, columns, hook);
  // The auxiliary input's frame stride is the batch count of this call.
  const int32_t width = aux_config_.n_auxiliary;
  const float* aux_block =
      auxiliary_input_.data() + static_cast<int64_t>(frame) * batch_count * width;
  AddFloatProduct(*aux_config_.auxiliary_weight_matrix, aux_block, width, columns, n_outputs(),
                  batch_count, OutputBlock(frame), nullptr, -1);
  ClampIfRectified(batch_count, frame, columns);
}

std::unique_ptr<Layer> FloatDnnWithAuxInputLayerFactory::Create(
    const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size, ConnectionList connections,
    int32_t layer_mode, int32_t frames, int32_t id) const {
  return FloatDnnWithAuxInputLayer::Create(config, max_batch_size, std::move(connections),
                                           layer_mode, frames, id);
}

bool FloatDnnWithAuxInputLayerFactory::Matches(const DnnWithAuxInputLayerConfig& config) const {
  return config.weight_type == TYPE_FLOAT;
}

}  // namespace qel
