/*
 * Checks that an auxiliary-input DNN record agrees with its base record, and grows the buffer of
 * auxiliary frames in two phases. PrepareFrames allocates into pending_ while buffer_ stays
 * usable; CommitFrames then swaps the new block in, or CancelFrames drops it. pending_frames_ is
 * -1 while nothing is pending.
 */
#include "speech/qel/engines/net/impl/auxiliary_input.h"

#include "base/logging.h"

namespace qel {

bool AuxiliaryRecordAgrees(const DnnWithAuxInputLayerConfig& config) {
  if (!(config.base_dnn.version > 1) || !(config.version > 1)) {
    LOG(ERROR) << "config_.version > 1";
    return false;
  }
  if (!(config.weight_type == config.base_dnn.weight_type)) {
    LOG(ERROR) << "config.weight_type == config.base_dnn.weight_type";
    return false;
  }
  return true;
}

bool AuxiliaryRecordUsable(const DnnWithAuxInputLayerConfig& config, int32_t id,
                           StorageType storage) {
  const DnnLayerConfig& base = config.base_dnn;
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
  // Widened to 64 bits so the product cannot overflow. An empty matrix may have null values, but
  // the matrix record itself must exist.
  const bool has_elements = int64_t{config.n_auxiliary} * config.n_outputs > 0;
  if (matrix == nullptr || matrix->storage_type() != storage ||
      (has_elements && matrix->values() == nullptr)) {
    LOG(ERROR) << "DNN layer " << id << " has no " << (storage == TYPE_UINT8 ? "uint8" : "float")
               << " auxiliary weight matrix.";
    return false;
  }
  return true;
}

bool AuxiliaryInput::HoldFrames(int32_t frames) {
  if (!PrepareFrames(frames)) return false;
  CommitFrames();
  return true;
}

bool AuxiliaryInput::PrepareFrames(int32_t frames) {
  CancelFrames();
  if (frames <= frames_) return true;
  const int64_t count = CheckedBufferElements(max_batch_size_, frames, width_);
  // On failure pending_frames_ stays -1, so buffer_ and frames_ still match each other.
  if (count < 0 || !pending_.Allocate(count)) return false;
  pending_frames_ = frames;
  return true;
}

void AuxiliaryInput::CommitFrames() {
  if (pending_frames_ >= 0) {
    // The new block holds zeros; earlier values are not carried over.
    buffer_.Swap(&pending_);
    frames_ = pending_frames_;
  }
  // Frees the old buffer.
  CancelFrames();
}

void AuxiliaryInput::CancelFrames() {
  // Allocating 0 frees the block and cannot fail, so the result is ignored.
  pending_.Allocate(0);
  pending_frames_ = -1;
}

}  // namespace qel
