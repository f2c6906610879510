// Test support: a layer class with a simple, order-revealing computation and
// a runner that takes such layers directly, for tests of the layer base and
// the runner that need no layer records.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_TESTING_FAKE_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_TESTING_FAKE_LAYER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"

namespace qel_testing {

// One ComputeStage call as a fake layer saw it.
struct StageCall {
  int32_t layer;
  int32_t stage;
  int32_t frame;
  int32_t shard;
  int32_t num_shards;
  bool operator==(const StageCall& o) const {
    return layer == o.layer && stage == o.stage && frame == o.frame && shard == o.shard &&
           num_shards == o.num_shards;
  }
};

// Records calls from any thread.
class CallLog {
 public:
  void Add(const StageCall& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  std::vector<StageCall> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::move(calls_);
  }

 private:
  std::mutex mutex_;
  std::vector<StageCall> calls_;
};

struct FakeLayerRecipe {
  int32_t id = 0;
  int32_t layer_mode = 0;
  int32_t n_inputs = 1;
  int32_t n_outputs = 1;
  std::vector<int32_t> input_ids = {0};
  // Outgoing connections as {connection id, receiving layer id}.
  std::vector<std::pair<int16_t, int16_t>> connections;
  int32_t stages = 1;
  int64_t state_bytes = 0;
};

// Stage 0 of frame t, entry b, output k (active entries only, the shard's
// output columns): id + the sum over delivered inputs, in ascending id
// order, of (position + 1) * input[t][b][k mod n_inputs]. Every later stage
// s: x = 2 * x + s. State: SetState stores the slice and fills it with the
// layer id; ResetState calls are counted.
class FakeLayer : public qel::Layer {
 public:
  FakeLayer(const FakeLayerRecipe& recipe, int32_t frames, int32_t max_batch_size, CallLog* log);

  bool HasState() const override { return recipe_.state_bytes != 0; }
  int64_t StateSize() const override { return recipe_.state_bytes; }
  void SetState(float* state) override;
  void ResetState() override { ++resets_; }
  void ResetState(int32_t batch_index) override { entry_resets_.push_back(batch_index); }
  int32_t NumStages() const override { return recipe_.stages; }
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active, int32_t shard,
                    int32_t num_shards, int32_t frame, qel::ComputeHook* hook) override;

  float* state() const { return state_; }
  int32_t resets() const { return resets_; }
  const std::vector<int32_t>& entry_resets() const { return entry_resets_; }
  // Frame counts seen by ComputeStage calls, one per call.
  const std::vector<int32_t>& frames_seen() const { return frames_seen_; }

 private:
  FakeLayerRecipe recipe_;
  CallLog* log_;
  float* state_ = nullptr;
  int32_t resets_ = 0;
  std::vector<int32_t> entry_resets_;
  std::vector<int32_t> frames_seen_;
  std::mutex mutex_;
};

std::unique_ptr<FakeLayer> MakeFakeLayer(const FakeLayerRecipe& recipe, int32_t frames,
                                         int32_t max_batch_size, CallLog* log = nullptr);

// A runner whose layers are fake layers, added before AllocateInferenceState.
class FakeNetwork : public qel::NeuralNetworkInference {
 public:
  FakeNetwork(int32_t max_batch_size, int32_t num_threads, int32_t frames, int32_t n_inputs,
              int32_t n_outputs)
      : NeuralNetworkInference(max_batch_size, num_threads, frames),
        max_batch_size_(max_batch_size),
        frames_(frames) {
    SetNetworkWidths(n_inputs, n_outputs);
  }
  // Files a fake layer; its pointer, or null when the id is taken.
  FakeLayer* Add(const FakeLayerRecipe& recipe, CallLog* log = nullptr);

 private:
  int32_t max_batch_size_;
  int32_t frames_;
};

// Runs every stage of every frame of `layer` with `num_shards` shards, one
// after the other on this thread, then clears its inputs.
void ComputeWithShards(qel::Layer* layer, int32_t frames, int32_t batch_count,
                       const int32_t* active, int32_t num_shards);

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_TESTING_FAKE_LAYER_H_
