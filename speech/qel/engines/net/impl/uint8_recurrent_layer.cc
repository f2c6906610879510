/*
 * Computes the affine stage of a recurrent layer whose weights are bytes, and builds such layers
 * for the factory. Create checks the record, constructs the layer and then allocates, and hands
 * the layer out only when all three succeed, so AffineStage can use the buffers and weight lookups
 * without checking them. AffineStage accumulates into one frame's output block, and a single
 * product_ buffer serves each product in turn, so one product has to be added before the next is
 * computed.
 */
#include "speech/qel/engines/net/impl/uint8_recurrent_layer.h"

#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/utils/matrix_ops.h"

namespace qel {

// Dereferences config.recurrent_weight_matrix, so the record must have been checked before
// construction. The quantization is kept as a reference and the weights as a pointer to their
// bytes, so both must outlive the layer.
Uint8RecurrentLayer::Uint8RecurrentLayer(const RecurrentLayerConfig& config,
                                         int32_t max_batch_size, ConnectionList connections,
                                         int32_t layer_mode, int32_t frames, int32_t id,
                                         const QuantizationBackEnd& quantization)
    : RecurrentLayer(config, max_batch_size, std::move(connections), layer_mode, frames, id),
      quantization_(quantization),
      recurrent_weights_(Uint8WeightsOf(*config.recurrent_weight_matrix)) {}

bool Uint8RecurrentLayer::AllocateUint8Recurrent() {
  if (!AllocateRecurrent()) return false;
  // A negative count means refusal and is tested before this class allocates anything.
  const int64_t inputs = CheckedBufferElements(max_batch_size(), n_inputs());
  if (inputs < 0 || !product_.Allocate(out_state_size_) ||
      !quantized_input_.Allocate(inputs) || !quantized_out_state_.Allocate(out_state_size_)) {
    return false;
  }
  // Keyed by connection id rather than by position, because AffineStage looks weights up by the id
  // of each delivered input.
  for (int i = 0; i < config_.n_input_connections; ++i) {
    const Uint8Weights weights = Uint8WeightsOf(config_.weight_matrices[i]);
    if (!weights_.Set(config_.input_connection_ids[i], weights)) return false;
  }
  return true;
}

std::unique_ptr<Layer> Uint8RecurrentLayer::Create(const RecurrentLayerConfig& config,
                                                   int32_t max_batch_size,
                                                   ConnectionList connections,
                                                   int32_t layer_mode, int32_t frames,
                                                   int32_t id,
                                                   const QuantizationBackEnd& quantization) {
  // Must precede construction, since the constructor already reads through the record's recurrent
  // matrix.
  if (!RecurrentRecordUsable(config, id, TYPE_UINT8)) return nullptr;
  std::unique_ptr<Uint8RecurrentLayer> layer(new (std::nothrow) Uint8RecurrentLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id, quantization));
  // On failure the unique_ptr destroys a half-allocated layer, so no cleanup is needed here.
  if (layer == nullptr || !layer->AllocateUint8Recurrent()) {
    LOG(ERROR) << "Unable to allocate the buffers of recurrent layer " << id << ".";
    return nullptr;
  }
  return layer;
}

void Uint8RecurrentLayer::AffineStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                      int32_t num_shards, int32_t frame, ComputeHook* hook) {
  // The quantization buffers are layer-wide: the whole stage runs on the
  // last shard, the one the runner computes on its own thread.
  if (shard != num_shards - 1) return;
  CheckActivation();
  float* output = OutputBlock(frame);
  CopyBiasesToActiveRows(config_.biases, ColumnSlice{0, n_outputs()}, n_outputs(), batch_count,
                         active, output);
  // Frames lie at a stride of max_batch_size rows, whatever batch_count is: with 4 rows of 3
  // inputs, frame 2 starts at element 24. The cast widens before multiplying, so long blocks do
  // not overflow int32.
  const int64_t input_offset = static_cast<int64_t>(frame) * max_batch_size() * n_inputs();
  const QuantizedScratch input_scratch{quantized_input_.data(), product_.data()};
  for (const DeliveredInput& input : delivered_inputs()) {
    const Uint8Weights* weights = weights_.Find(input.connection_id);
    if (weights == nullptr) continue;
    AddQuantizedProduct(quantization_, *weights, input.data + input_offset, n_inputs(),
                        n_outputs(), batch_count, active, input_scratch, output);
  }
  // An all-zero state (the first frame after a reset) adds nothing and is
  // skipped inside.
  const QuantizedScratch state_scratch{quantized_out_state_.data(), product_.data()};
  // The state is as wide as the output, so n_outputs() is both the inner and the outer size.
  AddQuantizedProduct(quantization_, recurrent_weights_, out_state_, n_outputs(), n_outputs(),
                      batch_count, active, state_scratch, output);
  // Clamping has to wait for the full sum: a partial sum of -1 followed by a product of 3 must
  // give 2, not 3.
  if (config_.activation == RECTIFIED_LINEAR) {
    ClampSliceAtZero(ColumnSlice{0, n_outputs()}, n_outputs(), batch_count, output);
  }
}

std::unique_ptr<Layer> Uint8RecurrentLayerFactory::Create(const RecurrentLayerConfig& config,
                                                          int32_t max_batch_size,
                                                          ConnectionList connections,
                                                          int32_t layer_mode, int32_t frames,
                                                          int32_t id) const {
  return Uint8RecurrentLayer::Create(config, max_batch_size, std::move(connections), layer_mode,
                                     frames, id, quantization_);
}

// Looks at the weight type alone; whether the record can be run is decided later, in Create.
bool Uint8RecurrentLayerFactory::Matches(const RecurrentLayerConfig& config) const {
  return config.weight_type == TYPE_UINT8;
}

}  // namespace qel
