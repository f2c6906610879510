// What the two DNN classes with an auxiliary input share: the checks of the
// auxiliary record and the auxiliary input buffer. The caller writes the
// auxiliary values straight into the buffer (GetNamedInputBuffer) before a
// computation; frame block t starts at t x (batch count of the computation)
// x n_auxiliary: the frame stride is the batch count, not max_batch_size.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_AUXILIARY_INPUT_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_AUXILIARY_INPUT_H_

#include <cstdint>

#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"
#include "speech/qel/engines/net/impl/aligned_floats.h"

namespace qel {

// The conditions checked before any stored field of either record, in the
// order of the layer's construction: the base record's version, the
// auxiliary record's version, then that both records name one weight type.
// The registry picks a factory by the auxiliary record's weight type, so a
// base record of the other type would otherwise be refused for the storage
// of its matrices instead. Logs the failed condition.
bool AuxiliaryRecordAgrees(const DnnWithAuxInputLayerConfig& config);

// True when the auxiliary part of `config` can be run with an auxiliary
// matrix of `storage` (checked after AuxiliaryRecordAgrees and the base
// record); otherwise logs why.
bool AuxiliaryRecordUsable(const DnnWithAuxInputLayerConfig& config, int32_t id,
                           StorageType storage);

class AuxiliaryInput {
 public:
  AuxiliaryInput(int32_t max_batch_size, int32_t width)
      : max_batch_size_(max_batch_size), width_(width) {}

  // Makes room for `frames` frames (zeroed, contents not kept) when it holds
  // fewer; false, with the buffer as before, when that is above the cap or
  // cannot be had: PrepareFrames, then CommitFrames.
  bool HoldFrames(int32_t frames);

  // The two steps of a layer's resize: PrepareFrames makes the new buffer
  // when one is needed (false, nothing changed, when it cannot be had),
  // CommitFrames takes it up, CancelFrames drops it.
  bool PrepareFrames(int32_t frames);
  void CommitFrames();
  void CancelFrames();

  float* data() { return buffer_.data(); }
  int32_t width() const { return width_; }
  const float* FrameBlock(int32_t frame, int32_t batch_count) const {
    return buffer_.data() + static_cast<int64_t>(frame) * batch_count * width_;
  }

 private:
  const int32_t max_batch_size_;
  const int32_t width_;
  int32_t frames_ = -1;
  AlignedFloats buffer_;
  // -1 when no new buffer is prepared.
  int32_t pending_frames_ = -1;
  AlignedFloats pending_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_AUXILIARY_INPUT_H_
