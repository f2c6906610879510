/*
 * Computes the affine stage of fully connected layers whose weights are bytes. Allocation sizes
 * the scratch buffers and builds weights_, a table sorted by connection id. For each frame,
 * AffineStage then copies the biases, looks up the weights of each delivered input, adds its
 * product and clamps the sums if the layer is rectified. The scratch buffers are reused for every
 * input and frame, so two affine stages of one layer must not overlap in time.
 */
#include "speech/qel/engines/net/impl/uint8_dnn_layer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/logging.h"

namespace qel {

// Leaves the scratch buffers and the weight table empty; AllocateUint8Dnn must succeed before the
// layer computes anything.
Uint8DnnLayer::Uint8DnnLayer(const DnnLayerConfig& config, int32_t max_batch_size,
                             ConnectionList connections, int32_t layer_mode, int32_t frames,
                             int32_t id, const QuantizationBackEnd& quantization)
    : DnnLayer(config, max_batch_size, std::move(connections), layer_mode, frames, id),
      quantization_(quantization) {}

bool Uint8DnnLayer::AllocateUint8Dnn() {
  if (!AllocateDnn()) return false;
  // A negative count marks a size that cannot be used, so both counts are tested before either
  // buffer is allocated.
  const int64_t inputs = CheckedBufferElements(max_batch_size(), n_inputs());
  const int64_t outputs = CheckedBufferElements(max_batch_size(), n_outputs());
  if (inputs < 0 || outputs < 0 || !quantized_input_.Allocate(inputs) ||
      !product_.Allocate(outputs)) {
    return false;
  }
  // The vector reports exhausted memory by throwing, unlike the buffers; the catch turns that into
  // the same false result.
  try {
    for (int i = 0; i < config_.n_input_connections; ++i) {
      const int32_t id = config_.input_connection_ids[i];
      const Uint8Weights weights = Uint8WeightsOf(config_.weight_matrices[i]);
      // Finds either the entry with this id or the place where inserting it keeps the table
      // ascending. With ids 7 and then 2, the second is inserted in front of the first.
      const auto at = std::lower_bound(
          weights_.begin(), weights_.end(), id,
          [](const ConnectionWeights& w, int32_t key) { return w.connection_id < key; });
      // A later entry for the same id replaces the earlier one.
      if (at != weights_.end() && at->connection_id == id) {
        at->weights = weights;
      } else {
        weights_.insert(at, ConnectionWeights{id, weights});
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::unique_ptr<Layer> Uint8DnnLayer::Create(const DnnLayerConfig& config,
                                             int32_t max_batch_size, ConnectionList connections,
                                             int32_t layer_mode, int32_t frames, int32_t id,
                                             const QuantizationBackEnd& quantization) {
  // Must come before allocation, which goes on to read the weight matrices as uint8 values.
  if (!DnnRecordUsable(config, id, TYPE_UINT8)) return nullptr;
  std::unique_ptr<Uint8DnnLayer> layer(new (std::nothrow) Uint8DnnLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id, quantization));
  if (layer == nullptr || !layer->AllocateUint8Dnn()) {
    LOG(ERROR) << "Unable to allocate the buffers of DNN layer " << id << ".";
    return nullptr;
  }
  return layer;
}

const Uint8Weights* Uint8DnnLayer::WeightsOf(int32_t connection_id) const {
  const auto at = std::lower_bound(
      weights_.begin(), weights_.end(), connection_id,
      [](const ConnectionWeights& w, int32_t key) { return w.connection_id < key; });
  // The search can stop at the next higher id, hence the equality test. The returned pointer stays
  // valid because weights_ changes only during allocation.
  return (at != weights_.end() && at->connection_id == connection_id) ? &at->weights : nullptr;
}

void Uint8DnnLayer::AddInputProducts(int32_t batch_count, const int32_t* active, int32_t frame) {
  float* output = OutputBlock(frame);
  // Copying instead of adding discards the previous result of the active rows, so repeated runs do
  // not accumulate.
  CopyBiasesToActiveRows(config_.biases, ColumnSlice{0, n_outputs()}, n_outputs(), batch_count,
                         active, output);
  // Frames lie max_batch_size rows apart even when batch_count is smaller: with 4 entries and 10
  // inputs, frame 2 starts at float 80. The cast keeps the product in 64 bits.
  const int64_t input_offset = static_cast<int64_t>(frame) * max_batch_size() * n_inputs();
  const QuantizedScratch scratch{quantized_input_.data(), product_.data()};
  // Float sums depend on their order, so the order of this list is part of the exact result. An
  // input without weights in this layer adds nothing.
  for (const DeliveredInput& input : delivered_inputs()) {
    const Uint8Weights* weights = WeightsOf(input.connection_id);
    if (weights == nullptr) continue;
    AddQuantizedProduct(quantization_, *weights, input.data + input_offset, n_inputs(),
                        n_outputs(), batch_count, active, scratch, output);
  }
}

void Uint8DnnLayer::ClampIfRectified(int32_t batch_count, int32_t frame) {
  if (config_.activation == RECTIFIED_LINEAR) {
    // The clamp gets no active flags, so it cannot spare inactive rows.
    ClampSliceAtZero(ColumnSlice{0, n_outputs()}, n_outputs(), batch_count, OutputBlock(frame));
  }
}

void Uint8DnnLayer::AffineStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                int32_t num_shards, int32_t frame, ComputeHook* hook) {
  // The quantization buffers are layer-wide: the whole stage runs on the
  // last shard, the one the runner computes on its own thread.
  if (shard != num_shards - 1) return;
  // The clamp has to wait for the full sum: a bias of -1 and a product of 3 give 2, whereas
  // clamping the bias first would give 3.
  AddInputProducts(batch_count, active, frame);
  ClampIfRectified(batch_count, frame);
}

std::unique_ptr<Layer> Uint8DnnLayerFactory::Create(const DnnLayerConfig& config,
                                                    int32_t max_batch_size,
                                                    ConnectionList connections,
                                                    int32_t layer_mode, int32_t frames,
                                                    int32_t id) const {
  return Uint8DnnLayer::Create(config, max_batch_size, std::move(connections), layer_mode, frames,
                               id, quantization_);
}

bool Uint8DnnLayerFactory::Matches(const DnnLayerConfig& config) const {
  return config.weight_type == TYPE_UINT8;
}

}  // namespace qel
