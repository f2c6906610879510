/*
 * Builds and runs a fully connected layer that adds the product of a caller-filled auxiliary
 * buffer to the base layer's sums. Create refuses unusable records before it constructs anything,
 * then allocates the buffers. For a frame, AffineStage lets the base add its input products, adds
 * the auxiliary product to the same output block and clamps last. A resize is prepared, then
 * committed or cancelled, with the auxiliary buffer and the base moving together.
 */
#include "speech/qel/engines/net/impl/uint8_dnn_with_aux_input_layer.h"

#include <new>
#include <utility>

#include "base/logging.h"

namespace qel {

// aux_config_ is a reference, so the record must outlive the layer.
Uint8DnnWithAuxInputLayer::Uint8DnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config,
                                                     int32_t max_batch_size,
                                                     ConnectionList connections,
                                                     int32_t layer_mode, int32_t frames,
                                                     int32_t id,
                                                     const QuantizationBackEnd& quantization)
    : Uint8DnnLayer(config.base_dnn, max_batch_size, std::move(connections), layer_mode, frames,
                    id, quantization),
      aux_config_(config),
      auxiliary_weights_(Uint8WeightsOf(*config.auxiliary_weight_matrix)),
      auxiliary_input_(max_batch_size, config.n_auxiliary) {}

std::unique_ptr<Layer> Uint8DnnWithAuxInputLayer::Create(const DnnWithAuxInputLayerConfig& config,
                                                         int32_t max_batch_size,
                                                         ConnectionList connections,
                                                         int32_t layer_mode, int32_t frames,
                                                         int32_t id,
                                                         const QuantizationBackEnd& quantization) {
  // These checks have to come first: the constructor dereferences auxiliary_weight_matrix, which a
  // record may lack.
  if (!AuxiliaryRecordAgrees(config) || !DnnRecordUsable(config.base_dnn, id, TYPE_UINT8) ||
      !AuxiliaryRecordUsable(config, id, TYPE_UINT8)) {
    return nullptr;
  }
  std::unique_ptr<Uint8DnnWithAuxInputLayer> layer(new (std::nothrow) Uint8DnnWithAuxInputLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id, quantization));
  // The constructor cannot report failure, so the buffers are allocated here, and a layer that
  // gets only some of them is destroyed on return.
  if (layer == nullptr || !layer->AllocateUint8Dnn() || !layer->AllocateAuxiliary(frames)) {
    LOG(ERROR) << "Unable to allocate the buffers of DNN layer " << id << ".";
    return nullptr;
  }
  return layer;
}

bool Uint8DnnWithAuxInputLayer::AllocateAuxiliary(int32_t frames) {
  // One byte per value, for a single frame: AffineStage requantizes frame by frame, so this buffer
  // does not depend on `frames` and a resize leaves it alone.
  const int64_t bytes = CheckedBufferElements(max_batch_size(), aux_config_.n_auxiliary);
  return bytes >= 0 && quantized_auxiliary_.Allocate(bytes) && auxiliary_input_.HoldFrames(frames);
}

// Frames are read back with a stride of batch_count entries, not max_batch_size: with two entries
// of width 4, frame 1 starts at value 8 even in a layer built for three.
float* Uint8DnnWithAuxInputLayer::GetAuxiliaryInputBuffer(int32_t* size) {
  *size = auxiliary_input_.width();
  return auxiliary_input_.data();
}

bool Uint8DnnWithAuxInputLayer::PrepareResize(int32_t frames) {
  if (!auxiliary_input_.PrepareFrames(frames)) return false;
  if (Uint8DnnLayer::PrepareResize(frames)) return true;
  // Undo the auxiliary half, so that a failed prepare leaves nothing pending on either side.
  auxiliary_input_.CancelFrames();
  return false;
}

void Uint8DnnWithAuxInputLayer::CommitResize(bool reset) {
  auxiliary_input_.CommitFrames();
  Uint8DnnLayer::CommitResize(reset);
}

void Uint8DnnWithAuxInputLayer::CancelResize() {
  auxiliary_input_.CancelFrames();
  Uint8DnnLayer::CancelResize();
}

void Uint8DnnWithAuxInputLayer::AffineStage(int32_t batch_count, const int32_t* active,
                                            int32_t shard, int32_t num_shards, int32_t frame,
                                            ComputeHook* hook) {
  // The scratch buffers are shared by the whole layer, so one shard must do all the work; of two
  // shards, shard 1 does.
  if (shard != num_shards - 1) return;
  AddInputProducts(batch_count, active, frame);
  AddQuantizedProduct(quantization_, auxiliary_weights_,
                      auxiliary_input_.FrameBlock(frame, batch_count), auxiliary_input_.width(),
                      n_outputs(), batch_count, active,
                      QuantizedScratch{quantized_auxiliary_.data(), product()},
                      OutputBlock(frame));
  // Clamping must wait for both products: sums of -1 and +3 give 2, but clamping in between would
  // give 3.
  ClampIfRectified(batch_count, frame);
}

std::unique_ptr<Layer> Uint8DnnWithAuxInputLayerFactory::Create(
    const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size, ConnectionList connections,
    int32_t layer_mode, int32_t frames, int32_t id) const {
  return Uint8DnnWithAuxInputLayer::Create(config, max_batch_size, std::move(connections),
                                           layer_mode, frames, id, quantization_);
}

bool Uint8DnnWithAuxInputLayerFactory::Matches(const DnnWithAuxInputLayerConfig& config) const {
  // Looks at the auxiliary record's own type, not base_dnn's; Create refuses a record where the
  // two differ.
  return config.weight_type == TYPE_UINT8;
}

}  // namespace qel
