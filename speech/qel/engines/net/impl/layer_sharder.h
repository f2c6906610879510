// Computes one layer over all its frames and stages, each stage split into
// shards: with n threads, shards 0 .. n-2 run on a pool of n - 1 workers and
// shard n-1 on the calling thread, which then waits for the others. With one
// thread there is no pool and every stage runs whole on the caller.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_LAYER_SHARDER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_LAYER_SHARDER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "speech/common/error_code.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/tamsa3/core/thread.h"
#include "speech/tamsa3/core/threadpool.h"

namespace qel {

// One shard of one stage, run by a pool worker (which deletes it).
class ShardedLayerCompute : public tamsa::Runnable {
 public:
  explicit ShardedLayerCompute(std::function<void()> fn_perform_compute)
      : fn_perform_compute_(std::move(fn_perform_compute)) {}
  tamsa::Status Run() override;

 private:
  std::function<void()> fn_perform_compute_;
};

class LayerSharder {
 public:
  // `num_threads` >= 1; more than one starts a pool of num_threads - 1
  // workers at once (a failed start ends the process).
  explicit LayerSharder(int32_t num_threads);
  virtual ~LayerSharder();
  LayerSharder(const LayerSharder&) = delete;
  LayerSharder& operator=(const LayerSharder&) = delete;

  // Frames in order (last to first when the layer's mode has bit 8), stages
  // in order, each stage complete before the next; then the layer's
  // delivered inputs are forgotten.
  void ComputeLayer(int32_t frames, Layer* layer, int32_t batch_count, const int32_t* active,
                    ComputeHook* hook);

  int32_t num_threads() const { return num_threads_; }

 private:
  void ComputeStageSharded(Layer* layer, int32_t stage, int32_t batch_count,
                           const int32_t* active, int32_t frame, ComputeHook* hook);

  int32_t num_threads_;
  std::unique_ptr<tamsa::ThreadPool> pool_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_LAYER_SHARDER_H_
