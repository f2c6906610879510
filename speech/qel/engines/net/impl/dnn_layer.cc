/*
 * Runs fully connected layers, in which each output is a bias plus the weighted inputs of every
 * connection that has weights, followed by an activation. Create checks the record first, then
 * allocates the buffers and builds a table from connection id to weight matrix. For each frame,
 * stage 0 writes biases and products into the output block and stage 1 applies the activation
 * there with the help of a scratch buffer. Shards divide the output columns between them. A null
 * layer, with a logged error, is the answer to an unusable record or a failed allocation.
 */
#include "speech/qel/engines/net/impl/dnn_layer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/shard_range.h"

namespace qel {
// What a DNN record must hold to be run: the stage bodies read every one of
// these without further checks.
bool DnnRecordUsable(const DnnLayerConfig& config, int32_t id, StorageType storage) {
  if (!(config.version > 1)) {
    LOG(ERROR) << "config_.version > 1";
    return false;
  }
  // Zero widths pass; the matrix check below allows for them.
  if (config.n_inputs < 0 || config.n_outputs < 0) {
    LOG(ERROR) << "DNN layer " << id << " has a negative width (" << config.n_inputs
               << " inputs, " << config.n_outputs << " outputs).";
    return false;
  }
  // The product is taken in 64 bits: 65536 x 65536 would be 0 in int32 and would let a missing
  // matrix through. With no elements a null value pointer is accepted, though the storage type
  // must still match.
  const bool has_elements = int64_t{config.n_inputs} * config.n_outputs > 0;
  for (int i = 0; i < config.n_input_connections; ++i) {
    const MatrixField& matrix = config.weight_matrices[i];
    if (matrix.storage_type() != storage || (has_elements && matrix.values() == nullptr)) {
      LOG(ERROR) << "DNN layer " << id << ": weight matrix " << i << " does not hold "
                 << (storage == TYPE_UINT8 ? "uint8" : "float") << " values.";
      return false;
    }
  }
  return true;
}

bool FloatDnnRecordUsable(const DnnLayerConfig& config, int32_t id) {
  return DnnRecordUsable(config, id, TYPE_FLOAT);
}

DnnLayer::DnnLayer(const DnnLayerConfig& config, int32_t max_batch_size,
                   ConnectionList connections, int32_t layer_mode, int32_t frames, int32_t id)
    : Layer(config.n_inputs, config.n_outputs, frames, layer_mode, max_batch_size, id),
      config_(config) {
  TakeConnections(std::move(connections));
}

// Reserves outputs, scratch and connection ids in turn and stops at the first failure. A layer for
// which this returns false must not be run; Create discards it.
bool DnnLayer::AllocateDnn() {
  if (!Allocate()) return false;
  // One frame's worth of outputs, since the activation stage handles one frame per call. A
  // negative count is treated as a failed allocation.
  const int64_t scratch = CheckedBufferElements(max_batch_size(), n_outputs());
  if (scratch < 0 || !scratch_.Allocate(scratch)) return false;
  std::vector<int32_t> ids;
  // Filling the vector may throw, and the exception is turned into false so that running out of
  // memory ends as a null layer.
  try {
    ids.assign(config_.input_connection_ids,
               config_.input_connection_ids + config_.n_input_connections);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return SetInputConnectionIds(std::move(ids));
}

int32_t DnnLayer::NumStages() const { return DnnNumStages(config_.activation); }

// Blocks are spaced by the maximum batch size, not by the count in use, so a smaller batch does
// not move later frames. With batch 3 and 4 outputs, frame 2 starts at 2 x 3 x 4 = 24.
float* DnnLayer::OutputBlock(int32_t frame) {
  return GetOutputBuffer() + static_cast<int64_t>(frame) * max_batch_size() * n_outputs();
}

void DnnLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                            int32_t shard, int32_t num_shards, int32_t frame, ComputeHook* hook) {
  switch (stage) {
    case 0:
      AffineStage(batch_count, active, shard, num_shards, frame, hook);
      break;
    case 1:
      DnnActivationStage(config_.activation, n_outputs(), batch_count, active, shard, num_shards,
                         OutputBlock(frame), scratch_.data());
      break;
    default:
      LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

FloatDnnLayer::FloatDnnLayer(const DnnLayerConfig& config, int32_t max_batch_size,
                             ConnectionList connections, int32_t layer_mode, int32_t frames,
                             int32_t id)
    : DnnLayer(config, max_batch_size, std::move(connections), layer_mode, frames, id) {}

// Builds weights_ sorted by connection id, which the binary search in WeightsOf depends on. Ids 7,
// 2, 7 give the entry for 7, then 2 inserted before it, and finally 7 pointed at the third matrix.
// The entries point into config_'s matrices and copy no weights.
bool FloatDnnLayer::AllocateFloatDnn() {
  if (!AllocateDnn()) return false;
  try {
    for (int i = 0; i < config_.n_input_connections; ++i) {
      const int32_t id = config_.input_connection_ids[i];
      const auto at = std::lower_bound(
          weights_.begin(), weights_.end(), id,
          [](const ConnectionWeights& w, int32_t key) { return w.connection_id < key; });
      // A later entry for the same id replaces the earlier one.
      if (at != weights_.end() && at->connection_id == id) {
        at->matrix = &config_.weight_matrices[i];
      } else {
        weights_.insert(at, ConnectionWeights{id, &config_.weight_matrices[i]});
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::unique_ptr<Layer> FloatDnnLayer::Create(const DnnLayerConfig& config,
                                             int32_t max_batch_size, ConnectionList connections,
                                             int32_t layer_mode, int32_t frames, int32_t id) {
  if (!FloatDnnRecordUsable(config, id)) return nullptr;
  // The nothrow form yields null when memory runs out, so both kinds of allocation failure reach
  // the same message below.
  std::unique_ptr<FloatDnnLayer> layer(new (std::nothrow) FloatDnnLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (layer == nullptr || !layer->AllocateFloatDnn()) {
    LOG(ERROR) << "Unable to allocate the buffers of DNN layer " << id << ".";
    return nullptr;
  }
  return layer;
}

// Returns null for an id without a matrix, which the caller has to check.
const MatrixField* FloatDnnLayer::WeightsOf(int32_t connection_id) const {
  const auto at = std::lower_bound(
      weights_.begin(), weights_.end(), connection_id,
      [](const ConnectionWeights& w, int32_t key) { return w.connection_id < key; });
  return (at != weights_.end() && at->connection_id == connection_id) ? at->matrix : nullptr;
}

void FloatDnnLayer::AddInputProducts(int32_t batch_count, const int32_t* active, int32_t frame,
                                     ColumnSlice columns, ComputeHook* hook) {
  float* output = OutputBlock(frame);
  // The biases must be written before the products, which add onto them; this also replaces what
  // an earlier computation left in these rows.
  CopyBiasesToActiveRows(config_.biases, columns, n_outputs(), batch_count, active, output);
  const int64_t input_offset = static_cast<int64_t>(frame) * max_batch_size() * n_inputs();
  for (const DeliveredInput& input : delivered_inputs()) {
    const MatrixField* weights = WeightsOf(input.connection_id);
    // An input from a connection without weights adds nothing to the outputs.
    if (weights == nullptr) continue;
    AddFloatProduct(*weights, input.data + input_offset, n_inputs(), columns, n_outputs(),
                    batch_count, output, hook, input.connection_id);
  }
}

// Must follow the products of every connection: clamping partial sums would lose negative parts
// that later inputs still have to offset. A partial sum of -2 followed by +3 has to give 1, not 3.
void FloatDnnLayer::ClampIfRectified(int32_t batch_count, int32_t frame, ColumnSlice columns) {
  if (config_.activation == RECTIFIED_LINEAR) {
    ClampSliceAtZero(columns, n_outputs(), batch_count, OutputBlock(frame));
  }
}

void FloatDnnLayer::AffineStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                int32_t num_shards, int32_t frame, ComputeHook* hook) {
  const ShardRange share = ShardRows(n_outputs(), shard, num_shards);
  // A shard can be left without columns, for instance when there are more shards than outputs.
  if (share.count == 0) return;
  const ColumnSlice columns{share.begin, share.count};
  AddInputProducts(batch_count, active, frame, columns, hook);
  ClampIfRectified(batch_count, frame, columns);
}

std::unique_ptr<Layer> FloatDnnLayerFactory::Create(const DnnLayerConfig& config,
                                                    int32_t max_batch_size,
                                                    ConnectionList connections,
                                                    int32_t layer_mode, int32_t frames,
                                                    int32_t id) const {
  return FloatDnnLayer::Create(config, max_batch_size, std::move(connections), layer_mode, frames,
                               id);
}

// Looks at the weight type alone. A record that matches can still be refused by Create, for
// example when a matrix holds another storage type.
bool FloatDnnLayerFactory::Matches(const DnnLayerConfig& config) const {
  return config.weight_type == TYPE_FLOAT;
}

}  // namespace qel
