/*
 * Implements a layer whose outputs reveal which inputs, stages and shards produced them, and ways
 * to run it with or without a runner. Stage 0 overwrites the outputs with a weighted input sum and
 * later stages rework them in place, so stages must run in ascending order. Inputs have to be
 * delivered before stage 0; ComputeWithShards clears them at the end.
 */
#include "speech/qel/engines/net/impl/testing/fake_layer.h"

#include "speech/qel/engines/net/impl/shard_range.h"

namespace qel_testing {

FakeLayer::FakeLayer(const FakeLayerRecipe& recipe, int32_t frames, int32_t max_batch_size,
                     CallLog* log)
    : Layer(recipe.n_inputs, recipe.n_outputs, frames, recipe.layer_mode, max_batch_size, recipe.id),
      recipe_(recipe),
      log_(log) {
  SetInputConnectionIds(recipe.input_ids);
  qel::ConnectionList connections;
  for (const auto& c : recipe.connections) qel::AppendConnection(&connections, c.first, c.second);
  TakeConnections(std::move(connections));
}

void FakeLayer::SetState(float* state) {
  state_ = state;
  // The slice is sized in bytes, four to a float: 16 bytes hold 4 values.
  for (int64_t i = 0; i < recipe_.state_bytes / 4; ++i) state[i] = static_cast<float>(GetId());
}

void FakeLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                             int32_t shard, int32_t num_shards, int32_t frame,
                             qel::ComputeHook* hook) {
  if (log_ != nullptr) log_->Add({GetId(), stage, frame, shard, num_shards});
  {
    // Shards may run on several threads at once, and the shared vector cannot take concurrent
    // push_back calls.
    std::lock_guard<std::mutex> hold(mutex_);
    frames_seen_.push_back(frames());
  }
  // Shards split the output columns, so their writes never overlap: 5 outputs over 2 shards give
  // columns 0 to 2 and 3 to 4.
  const qel::ShardRange columns = qel::ShardRows(n_outputs(), shard, num_shards);
  const int64_t rows = max_batch_size();
  for (int32_t b = 0; b < batch_count; ++b) {
    if (active[b] == 0) continue;
    float* out = GetOutputBuffer() + (frame * rows + b) * n_outputs();
    for (int32_t k = columns.begin; k < columns.begin + columns.count; ++k) {
      if (stage == 0) {
        float sum = static_cast<float>(GetId());
        float weight = 1.0f;
        for (const qel::DeliveredInput& input : delivered_inputs()) {
          sum += weight * input.data[(frame * rows + b) * n_inputs() + k % n_inputs()];
          weight += 1.0f;
        }
        out[k] = sum;
      } else {
        // With id 3 and inputs 10 and 20, stage 0 leaves 3 + 10 + 40 = 53 and stage 1 makes it
        // 107.
        out[k] = 2.0f * out[k] + static_cast<float>(stage);
      }
    }
  }
}

std::unique_ptr<FakeLayer> MakeFakeLayer(const FakeLayerRecipe& recipe, int32_t frames,
                                         int32_t max_batch_size, CallLog* log) {
  auto layer = std::make_unique<FakeLayer>(recipe, frames, max_batch_size, log);
  if (!layer->Allocate()) return nullptr;
  return layer;
}

FakeLayer* FakeNetwork::Add(const FakeLayerRecipe& recipe, CallLog* log) {
  std::unique_ptr<FakeLayer> layer = MakeFakeLayer(recipe, frames_, max_batch_size_, log);
  // Taken before the move, which leaves `layer` empty.
  FakeLayer* raw = layer.get();
  return FileLayer(std::move(layer)) == nullptr ? nullptr : raw;
}

void ComputeWithShards(qel::Layer* layer, int32_t frames, int32_t batch_count,
                       const int32_t* active, int32_t num_shards) {
  for (int32_t t = 0; t < frames; ++t) {
    for (int32_t stage = 0; stage < layer->NumStages(); ++stage) {
      // Every shard of a stage finishes before the next stage starts, because that stage reads the
      // outputs already written.
      for (int32_t shard = 0; shard < num_shards; ++shard) {
        layer->ComputeStage(stage, batch_count, active, shard, num_shards, t, nullptr);
      }
    }
  }
  layer->ClearInputs();
}

}  // namespace qel_testing
