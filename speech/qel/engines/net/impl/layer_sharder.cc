/*
 * Runs a layer frame by frame and stage by stage, dividing each stage among the pool's workers and
 * the calling thread. ComputeLayer fixes the order and ComputeStageSharded acts as a barrier, so a
 * stage may read whatever the previous one wrote, in any shard.
 */
#include "speech/qel/engines/net/impl/layer_sharder.h"

#include <new>
#include <vector>

#include "base/logging.h"

namespace qel {

tamsa::Status ShardedLayerCompute::Run() {
  fn_perform_compute_();
  return tamsa::Status();
}

LayerSharder::LayerSharder(int32_t num_threads) : num_threads_(num_threads) {
  if (num_threads_ > 1) {
    pool_.reset(new tamsa::ThreadPool(static_cast<uint32_t>(num_threads_ - 1), true));
    if (pool_->Start().code() != 0) {
      ::base::FatalLogEntry(__FILE__, __LINE__, "SUCCESS == pool_->Start()");
    }
  }
}

LayerSharder::~LayerSharder() = default;

void LayerSharder::ComputeLayer(int32_t frames, Layer* layer, int32_t batch_count,
                                const int32_t* active, ComputeHook* hook) {
  const bool last_to_first = (layer->GetLayerMode() & kFramesLastToFirstBit) != 0;
  const int32_t num_stages = layer->NumStages();
  for (int32_t t = 0; t < frames; ++t) {
    // With 4 frames and the bit set, t = 0, 1, 2, 3 gives frames 3, 2, 1, 0.
    const int32_t frame = last_to_first ? frames - 1 - t : t;
    for (int32_t stage = 0; stage < num_stages; ++stage) {
      ComputeStageSharded(layer, stage, batch_count, active, frame, hook);
    }
  }
  layer->ClearInputs();
}

void LayerSharder::ComputeStageSharded(Layer* layer, int32_t stage, int32_t batch_count,
                                       const int32_t* active, int32_t frame,
                                       ComputeHook* hook) {
  // With one thread the futures vector is empty and both loops are skipped, so the null pool_ is
  // never touched.
  const int32_t n = num_threads_;
  std::vector<std::unique_ptr<tamsa::Future>> futures(n - 1);
  for (int32_t i = 0; i + 1 < n; ++i) {
    futures[i].reset(new tamsa::Future());
    // Captures by value, because `i` moves on while the worker runs. The pointers stay usable
    // since this method waits for the workers before it returns.
    auto fn_perform_compute = [layer, stage, batch_count, active, i, n, frame] {
      layer->ComputeStage(stage, batch_count, active, i, n, frame, nullptr);
    };
    if (pool_->ScheduleWithFuture(new ShardedLayerCompute(fn_perform_compute), futures[i].get())
            .code() != 0) {
      ::base::FatalLogEntry(
          __FILE__, __LINE__,
          "SUCCESS == pool_->ScheduleWithFuture( new ShardedLayerCompute(fn_perform_compute), "
          "futures[i].get())");
    }
  }
  // Only this shard gets the hook; the workers pass null, so the hook is not called from several
  // threads at once.
  layer->ComputeStage(stage, batch_count, active, n - 1, n, frame, hook);
  for (int32_t i = 0; i + 1 < n; ++i) {
    if (futures[i]->Wait().code() != 0) {
      ::base::FatalLogEntry(__FILE__, __LINE__, "SUCCESS == futures[i]->Wait()");
    }
  }
}

}  // namespace qel
