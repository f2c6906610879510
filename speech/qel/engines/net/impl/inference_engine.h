// The engine's inference interface as its callers see it: per batch entry an
// input buffer to fill, one computation over all active entries, per entry
// an output to read, and the layers' state kept between computations.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_INFERENCE_ENGINE_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_INFERENCE_ENGINE_H_

#include <cstdint>

namespace qel {

class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;

  virtual int32_t MaxBatchSize() const = 0;
  // Whether any layer keeps state from one computation to the next.
  virtual bool HasState() const = 0;
  // The state block; its size in bytes goes to `*size`.
  virtual float* GetState(int32_t* size) = 0;
  virtual void ResetState() = 0;
  virtual void ResetState(int32_t index) = 0;
  // Marks every batch entry inactive.
  virtual void ClearBatches() = 0;
  // Entry `index`'s input (frames x n_inputs floats, frame by frame); marks
  // the entry active.
  virtual float* GetInputBuffer(int32_t index) = 0;
  // The auxiliary input buffer of the layer named `name` (its width goes to
  // `*size`), or null.
  virtual float* GetNamedInputBuffer(const char* name, int32_t* size) = 0;
  // Entry `index`'s output (frames x n_outputs floats, frame by frame).
  virtual const float* GetOutput(int32_t index) = 0;
  // Changes the frame count of the next computations; false, with nothing
  // changed, when a buffer cannot be had.
  virtual bool Resize(int32_t frames, bool reset) = 0;
  // Computes every layer for the active entries. `hook_argument` only
  // reaches a compute hook, which nothing installs.
  virtual bool Compute(int32_t hook_argument) = 0;
  virtual void EnableComputeHook() = 0;
  virtual void DisableComputeHook() = 0;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_INFERENCE_ENGINE_H_
