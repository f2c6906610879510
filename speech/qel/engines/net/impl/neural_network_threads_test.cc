// The runner over a real thread pool: every stage split into shards, n - 1
// of them on the pool's workers and the last on the calling thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "speech/qel/engines/net/impl/testing/fake_layer.h"

namespace qel_testing {
namespace {

FakeLayerRecipe Recipe(int32_t id, int32_t mode, std::vector<int32_t> ids,
                   std::vector<std::pair<int16_t, int16_t>> connections, int32_t stages) {
  FakeLayerRecipe recipe;
  recipe.id = id;
  recipe.layer_mode = mode;
  recipe.input_ids = std::move(ids);
  recipe.connections = std::move(connections);
  recipe.n_inputs = 11;
  recipe.n_outputs = 11;
  recipe.stages = stages;
  return recipe;
}

// A diamond 0 -> {1, 2} -> 3 over 3 frames and a batch of 3.
std::vector<float> RunDiamond(int32_t num_threads, CallLog* log) {
  FakeNetwork net(3, num_threads, 3, 11, 11);
  net.Add(Recipe(0, 1, {0}, {{1, 1}, {2, 2}}, 2), log);
  net.Add(Recipe(1, 0, {1}, {{3, 3}}, 1), log);
  net.Add(Recipe(2, 8, {2}, {{4, 3}}, 3), log);
  net.Add(Recipe(3, 2, {3, 4}, {}, 2), log);
  EXPECT_TRUE(net.AllocateInferenceState());
  std::vector<float> outputs;
  for (int round = 0; round < 20; ++round) {
    for (int32_t b = 0; b < 3; ++b) {
      float* input = net.GetInputBuffer(b);
      for (int32_t i = 0; i < 33; ++i) input[i] = static_cast<float>(round * 100 + b * 33 + i);
    }
    EXPECT_TRUE(net.Compute(0));
    for (int32_t b = 0; b < 3; ++b) {
      const float* output = net.GetOutput(b);
      outputs.insert(outputs.end(), output, output + 33);
    }
  }
  return outputs;
}

TEST(InferenceThreadsTest, FourThreadsGiveTheSameOutputsAsOne) {
  CallLog log;
  const std::vector<float> one = RunDiamond(1, nullptr);
  const std::vector<float> four = RunDiamond(4, &log);
  EXPECT_EQ(one, four);
  // Every stage of every frame ran as four shards, shard 3 of them on this
  // thread.
  const std::vector<StageCall> calls = log.Take();
  const int per_round = 3 * (2 + 1 + 3 + 2) * 4;
  ASSERT_EQ(calls.size(), static_cast<size_t>(20 * per_round));
  for (const StageCall& call : calls) EXPECT_EQ(call.num_shards, 4);
}

TEST(InferenceThreadsTest, StagesAndFramesDoNotOverlapAcrossShards) {
  CallLog log;
  RunDiamond(4, &log);
  const std::vector<StageCall> calls = log.Take();
  // Calls come in groups of four shards of one (layer, frame, stage); a
  // group completes before the next starts.
  for (size_t group = 0; group + 4 <= calls.size(); group += 4) {
    std::vector<int32_t> shards;
    for (size_t i = group; i < group + 4; ++i) {
      EXPECT_EQ(calls[i].layer, calls[group].layer);
      EXPECT_EQ(calls[i].frame, calls[group].frame);
      EXPECT_EQ(calls[i].stage, calls[group].stage);
      shards.push_back(calls[i].shard);
    }
    std::sort(shards.begin(), shards.end());
    EXPECT_THAT(shards, ::testing::ElementsAre(0, 1, 2, 3));
  }
}

}  // namespace
}  // namespace qel_testing
