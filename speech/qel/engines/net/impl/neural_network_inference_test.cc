/*
 * Exercises the inference runner on small networks of fake layers whose outputs can be worked out
 * by hand. Most tests build a FakeNetwork, add layers from recipes, allocate, write input,
 * compute, and then compare outputs or the logged order of stage calls. The others cover resizing,
 * state slices, refused graphs with their log messages, and index errors that end the process. In
 * these fakes a layer adds its id to its input, so a result shows which layers it passed through.
 */
#include "speech/qel/engines/net/impl/neural_network_inference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "speech/qel/engines/net/impl/testing/fake_layer.h"

namespace qel_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// Mode bit 1 marks an input layer and 2 the output layer, so 3 is both; 8 runs the frames last to
// first. Connections are pairs of the receiver's input id and the receiving layer's id: {7, 3}
// delivers to input 7 of layer 3.
FakeLayerRecipe Recipe(int32_t id, int32_t mode, std::vector<int32_t> input_ids,
                   std::vector<std::pair<int16_t, int16_t>> connections, int32_t n_inputs = 2,
                   int32_t n_outputs = 2) {
  FakeLayerRecipe recipe;
  recipe.id = id;
  recipe.layer_mode = mode;
  recipe.input_ids = std::move(input_ids);
  recipe.connections = std::move(connections);
  recipe.n_inputs = n_inputs;
  recipe.n_outputs = n_outputs;
  return recipe;
}

// Gives one element per stage call, so a layer with several stages or frames would appear
// repeatedly; the tests using it run one of each.
std::vector<int32_t> LayerOrder(const std::vector<StageCall>& calls) {
  std::vector<int32_t> order;
  for (const StageCall& call : calls) order.push_back(call.layer);
  return order;
}

TEST(InferenceRunnerTest, ChainOfThreeComputesInOrderAndReturnsTheLastBuffer) {
  CallLog log;
  FakeNetwork net(1, 1, 1, 2, 2);
  net.Add(Recipe(0, 1, {0}, {{1, 1}}), &log);
  net.Add(Recipe(1, 0, {1}, {{2, 2}}), &log);
  FakeLayer* last = net.Add(Recipe(2, 2, {2}, {}), &log);
  ASSERT_TRUE(net.AllocateInferenceState());
  float* input = net.GetInputBuffer(0);
  input[0] = 3.0f;
  input[1] = 5.0f;
  ASSERT_TRUE(net.Compute(0));
  EXPECT_THAT(LayerOrder(log.Take()), ElementsAre(0, 1, 2));
  const float* output = net.GetOutput(0);
  // With a batch of one the runner returns the layer's own buffer, so the pointers must match, not
  // just the values.
  EXPECT_EQ(output, last->GetOutputBuffer());
  // Each layer adds its id: 3 + 0 + 1 + 2, 5 + 0 + 1 + 2.
  EXPECT_EQ(output[0], 6.0f);
  EXPECT_EQ(output[1], 8.0f);
}

TEST(InferenceRunnerTest, ComputeWithoutActiveEntriesComputesNothing) {
  CallLog log;
  FakeNetwork net(2, 1, 1, 2, 2);
  FakeLayer* only = net.Add(Recipe(0, 3, {0}, {}), &log);
  ASSERT_TRUE(net.AllocateInferenceState());
  // A planted value that a computation would overwrite; finding it again shows that the layer was
  // not run.
  only->GetOutputBuffer()[0] = 42.0f;
  EXPECT_TRUE(net.Compute(0));
  EXPECT_TRUE(log.Take().empty());
  EXPECT_EQ(only->GetOutputBuffer()[0], 42.0f);
  // Asking for the buffer marks entry 0 active, and ClearBatches has to undo that for the next
  // Compute to be idle too.
  net.GetInputBuffer(0);
  net.ClearBatches();
  EXPECT_EQ(net.active_count(), 0);
  EXPECT_TRUE(net.Compute(0));
  EXPECT_TRUE(log.Take().empty());
}

TEST(InferenceRunnerTest, BatchOfTwoWithOnlyEntryOneGathersPerEntry) {
  // Two frames, width 2: entry 1 is written as [frame][input] and read back
  // the same way; entry 0 is inactive and keeps the layer's zeros.
  FakeNetwork net(2, 1, 2, 2, 2);
  FakeLayer* layer = net.Add(Recipe(0, 3, {0}, {}));
  ASSERT_TRUE(net.AllocateInferenceState());
  float* input = net.GetInputBuffer(1);
  // The count reaches past entry 0 to cover index 1, while the flags keep entry 0 out of the
  // computation.
  EXPECT_EQ(net.active_count(), 2);
  EXPECT_EQ(net.active_flags()[0], 0);
  EXPECT_EQ(net.active_flags()[1], 1);
  const float values[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  std::copy(values, values + 4, input);
  ASSERT_TRUE(net.Compute(0));
  // The layer's buffer is [frame][entry][output].
  const float* buffer = layer->GetOutputBuffer();
  // Entry 1's rows land at floats 2 and 6, behind entry 0's row in each frame. The layer's id is
  // 0, so the values come through unchanged.
  EXPECT_THAT(std::vector<float>(buffer, buffer + 8), ElementsAre(0, 0, 1, 2, 0, 0, 3, 4));
  const float* output = net.GetOutput(1);
  EXPECT_THAT(std::vector<float>(output, output + 4), ElementsAre(1, 2, 3, 4));
  // With two entries the output must be a gathered copy, as entry 1's rows are not adjacent in the
  // layer's buffer.
  EXPECT_NE(output, buffer);
  const float* inactive = net.GetOutput(0);
  EXPECT_THAT(std::vector<float>(inactive, inactive + 4), ElementsAre(0, 0, 0, 0));
}

TEST(InferenceRunnerTest, ALayerWithTwoInputsIsComputedOnceAfterBothSenders) {
  // 0 -> 1 -> 3 and 0 -> 2 -> 3; layer 3 takes ids 5 (from 2) and 7 (from 1).
  CallLog log;
  FakeNetwork net(1, 1, 1, 2, 2);
  net.Add(Recipe(0, 1, {0}, {{1, 1}, {2, 2}}), &log);
  net.Add(Recipe(1, 0, {1}, {{7, 3}}), &log);
  net.Add(Recipe(2, 0, {2}, {{5, 3}}), &log);
  // The ids are listed as 7, 5 on purpose: the fake weighs its inputs by ascending id, not by
  // listing or arrival order.
  FakeLayer* sink = net.Add(Recipe(3, 2, {7, 5}, {}), &log);
  ASSERT_TRUE(net.AllocateInferenceState());
  net.GetInputBuffer(0)[0] = 1.0f;
  ASSERT_TRUE(net.Compute(0));
  // Layer 1 is first to deliver to layer 3, which then still lacks input 5. Layer 2's delivery
  // completes it, so 3 appears once, at the end.
  EXPECT_THAT(LayerOrder(log.Take()), ElementsAre(0, 1, 2, 3));
  // Inputs in ascending id: 1 x (layer 2's 1 + 2) + 2 x (layer 1's 1 + 1), + 3.
  EXPECT_EQ(sink->GetOutputBuffer()[0], 1.0f * 3.0f + 2.0f * 2.0f + 3.0f);
  // The sum is 3 + 4 + 3 = 10. Delivered inputs must be used up by the computation, or the next
  // one would find layer 3 ready too early.
  EXPECT_TRUE(sink->delivered_inputs().empty());
}

TEST(InferenceRunnerTest, FramesRunInOrderOrLastToFirstAndStagesInOrder) {
  CallLog log;
  FakeNetwork net(1, 1, 3, 1, 1);
  FakeLayerRecipe forward = Recipe(0, 1, {0}, {{1, 1}}, 1, 1);
  forward.stages = 2;
  net.Add(forward, &log);
  // Output layer (2) with backward frame order (8).
  net.Add(Recipe(1, 2 | 8, {1}, {}, 1, 1), &log);
  ASSERT_TRUE(net.AllocateInferenceState());
  net.GetInputBuffer(0);
  ASSERT_TRUE(net.Compute(0));
  std::vector<std::vector<int32_t>> seen;
  for (const StageCall& call : log.Take()) seen.push_back({call.layer, call.frame, call.stage});
  // Triples are layer, frame, stage. Layer 0 finishes both stages of a frame before the next
  // frame; layer 1 starts only after all of layer 0's frames, which running backward from frame 2
  // requires.
  const std::vector<std::vector<int32_t>> expected = {
      {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {0, 2, 0}, {0, 2, 1},
      {1, 2, 0}, {1, 1, 0}, {1, 0, 0}};
  EXPECT_EQ(seen, expected);
}

TEST(InferenceRunnerTest, ResizeBeyondTheConstructionFramesReachesEveryLayer) {
  FakeNetwork net(1, 1, 1, 1, 1);
  FakeLayer* first = net.Add(Recipe(0, 1, {0}, {{1, 1}}, 1, 1));
  FakeLayer* second = net.Add(Recipe(1, 2, {1}, {}, 1, 1));
  ASSERT_TRUE(net.AllocateInferenceState());
  // Built for 1 frame, so 3 frames exceed the capacity and new blocks must be made before the
  // input buffer is requested.
  ASSERT_TRUE(net.Resize(3, true));
  EXPECT_EQ(net.frames(), 3);
  // Passing true for reset reaches both layers through CommitResize, once per layer.
  EXPECT_EQ(first->resets(), 1);
  EXPECT_EQ(second->resets(), 1);
  float* input = net.GetInputBuffer(0);
  input[0] = 1.0f;
  input[1] = 2.0f;
  input[2] = 3.0f;
  ASSERT_TRUE(net.Compute(0));
  // Three equal entries: one stage call per frame, each told of the new count of 3.
  EXPECT_THAT(first->frames_seen(), ElementsAre(3, 3, 3));
  EXPECT_THAT(second->frames_seen(), ElementsAre(3, 3, 3));
  const float* output = net.GetOutput(0);
  // Layer 0 adds 0 and layer 1 adds 1 to the inputs 1, 2, 3.
  EXPECT_THAT(std::vector<float>(output, output + 3), ElementsAre(2, 3, 4));
  EXPECT_FALSE(net.Resize(-1, false));
}

TEST(InferenceRunnerTest, StateSlicesGoToStatefulLayersInIdOrderZeroed) {
  FakeNetwork net(1, 1, 1, 1, 1);
  FakeLayerRecipe a = Recipe(0, 1, {0}, {{1, 1}}, 1, 1);
  a.state_bytes = 32;
  // No state size is set here, so this layer must get no slice and take no room between its
  // neighbours' slices.
  FakeLayerRecipe b = Recipe(1, 0, {1}, {{2, 2}}, 1, 1);
  FakeLayerRecipe c = Recipe(2, 2, {2}, {}, 1, 1);
  c.state_bytes = 16;
  FakeLayer* la = net.Add(a);
  FakeLayer* lb = net.Add(b);
  FakeLayer* lc = net.Add(c);
  ASSERT_TRUE(net.AllocateInferenceState());
  EXPECT_TRUE(net.HasState());
  int32_t size = 0;
  float* state = net.GetState(&size);
  // 32 + 16 bytes. The third layer's slice starts 32 / 4 = 8 floats in.
  EXPECT_EQ(size, 48);
  EXPECT_EQ(la->state(), state);
  EXPECT_EQ(lb->state(), nullptr);
  EXPECT_EQ(lc->state(), state + 8);
  net.ResetState();
  // Resets entry 0 only, and is recorded apart from the full reset: resets() stays at 1 and the
  // entry list holds just 0.
  net.ResetState(0);
  EXPECT_EQ(la->resets(), 1);
  EXPECT_THAT(lc->entry_resets(), ElementsAre(0));
}

TEST(InferenceRunnerTest, StateSizesAreSummedWithoutOverflow) {
  FakeNetwork net(1, 1, 1, 1, 1);
  FakeLayerRecipe a = Recipe(0, 1, {0}, {{1, 1}}, 1, 1);
  // 2^31 is one more than INT32_MAX, so the first layer is already refused. Summed in 32 bits, the
  // two sizes would wrap to 0 and look acceptable.
  a.state_bytes = int64_t{1} << 31;
  FakeLayerRecipe b = Recipe(1, 2, {1}, {}, 1, 1);
  b.state_bytes = int64_t{1} << 31;
  net.Add(a);
  net.Add(b);
  base::AndroidLogCapture log;
  EXPECT_FALSE(net.AllocateInferenceState());
  const auto entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].text, EndsWith(" Unable to allocate inference state.\n"));
}

TEST(InferenceRunnerTest, ASecondLayerOfTheSameIdIsRefusedAndTheFirstStays) {
  FakeNetwork net(1, 1, 1, 1, 1);
  FakeLayer* first = net.Add(Recipe(3, 3, {0}, {}, 1, 1));
  ASSERT_NE(first, nullptr);
  // Capture starts after the first Add, so the single entry belongs to the refused duplicate.
  base::AndroidLogCapture log;
  EXPECT_EQ(net.Add(Recipe(3, 0, {0}, {}, 1, 1)), nullptr);
  const auto entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].text, EndsWith(" Conflicting layer id exists.\n"));
  ASSERT_TRUE(net.AllocateInferenceState());
  net.GetInputBuffer(0)[0] = 1.0f;
  ASSERT_TRUE(net.Compute(0));
  EXPECT_EQ(net.GetOutput(0), first->GetOutputBuffer());
  // Input 1 plus id 3 gives 4, so it is the first layer that ran.
  EXPECT_EQ(net.GetOutput(0)[0], 4.0f);
}

// One refused network: `name` labels failures, and `message` is the end of the one line that must
// be logged.
struct RefusalCase {
  const char* name;
  int32_t n_inputs;
  int32_t n_outputs;
  std::vector<FakeLayerRecipe> layers;
  const char* message;
};

TEST(InferenceRunnerTest, UnusableGraphsAreRefused) {
  // Each graph breaks one rule, because exactly one log entry is expected. The first three
  // messages come from FindRoleLayers, before the graph check runs. In the cycle case layer 0
  // feeds 1, 1 feeds 2, and 2 leads back to 1, which has been computed by then.
  const RefusalCase cases[] = {
      {"no layer", 2, 2, {}, "Check failed: !layers_.empty() "},
      {"no output layer", 2, 2, {Recipe(0, 1, {0}, {})}, "The network has no output layer."},
      {"two output layers",
       2,
       2,
       {Recipe(0, 3, {0}, {{1, 1}}), Recipe(1, 2, {1}, {})},
       "Check failed: output_layer_ == nullptr "},
      {"a connection to a missing layer",
       2,
       2,
       {Recipe(0, 1, {0}, {{1, 4}}), Recipe(1, 2, {1}, {})},
       "Connection 1 of layer 0 leads to layer 4, which does not exist."},
      {"a connection on an id the receiver does not list",
       2,
       2,
       {Recipe(0, 1, {0}, {{2, 1}}), Recipe(1, 2, {1}, {})},
       "Connection 2 of layer 0 leads to layer 1, which has no input connection id 2."},
      {"a sender narrower than its receiver",
       2,
       2,
       {Recipe(0, 1, {0}, {{1, 1}}, 2, 3), Recipe(1, 2, {1}, {}, 2, 2)},
       "Connection 1 of layer 0 gives 3 values, but layer 1 takes 2."},
      {"an input layer narrower than the network input",
       3,
       2,
       {Recipe(0, 3, {0}, {})},
       "Input layer 0 takes 2 inputs, but the network gives 3."},
      {"an output layer narrower than the network output",
       2,
       3,
       {Recipe(0, 3, {0}, {})},
       "Output layer 0 gives 2 outputs, but the network has 3."},
      {"an input layer without input ids",
       2,
       2,
       {Recipe(0, 3, {}, {})},
       "Input layer 0 has no input connection id."},
      {"an input id listed twice",
       2,
       2,
       {Recipe(0, 1, {0}, {{1, 1}}), Recipe(1, 2, {1, 1}, {})},
       "Layer 1 lists input connection id 1 twice."},
      {"a layer connected to itself",
       2,
       2,
       {Recipe(0, 1, {0}, {{1, 1}}), Recipe(1, 2, {1}, {{1, 1}})},
       "Connection 1 of layer 1 reaches layer 1 after it has been computed."},
      {"a cycle through a computed layer",
       2,
       2,
       {Recipe(0, 1, {0}, {{1, 1}}), Recipe(1, 0, {1}, {{1, 2}}), Recipe(2, 2, {1}, {{1, 1}})},
       "Connection 1 of layer 2 reaches layer 1 after it has been computed."},
      {"a connection back into an input layer",
       2,
       2,
       {Recipe(0, 1, {0, 1}, {{1, 1}}), Recipe(1, 2, {1}, {{1, 0}})},
       "Connection 1 of layer 1 reaches layer 0 after it has been computed."},
      {"an output layer that never gets all its inputs",
       2,
       2,
       {Recipe(0, 1, {0}, {{1, 1}}), Recipe(1, 2, {1, 2}, {})},
       "Layer 1 is never computed: not all of its inputs arrive."},
      {"a layer nothing reaches",
       2,
       2,
       {Recipe(0, 3, {0}, {}), Recipe(1, 0, {1}, {})},
       "Layer 1 is never computed: not all of its inputs arrive."},
  };
  for (const RefusalCase& c : cases) {
    FakeNetwork net(1, 1, 1, c.n_inputs, c.n_outputs);
    for (const FakeLayerRecipe& recipe : c.layers) ASSERT_NE(net.Add(recipe), nullptr) << c.name;
    // Started after the layers are added, so that only entries from the allocation are counted.
    base::AndroidLogCapture log;
    EXPECT_FALSE(net.AllocateInferenceState()) << c.name;
    const auto entries = log.Take();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    // Priority 6 is Android's ERROR level.
    EXPECT_EQ(entries[0].priority, 6) << c.name;
    // Matching only the end leaves room for the log prefix; the leading space makes sure the
    // message begins there.
    EXPECT_THAT(entries[0].text, EndsWith(std::string(" ") + c.message + "\n")) << c.name;
  }
}

TEST(InferenceRunnerDeathTest, CallersIndexErrorsEndTheProcess) {
  // The check fires while the object is being constructed, so no network exists afterwards.
  EXPECT_DEATH(FakeNetwork(0, 1, 1, 1, 1), "Check failed: max_batch_size >= 1 ");
  FakeNetwork net(2, 1, 1, 1, 1);
  net.Add(Recipe(0, 3, {0}, {}, 1, 1));
  ASSERT_TRUE(net.AllocateInferenceState());
  // EXPECT_DEATH runs its statement in a child process, so the same network serves the following
  // checks. Index 2 is the first one past a batch of 2, the tightest upper case.
  EXPECT_DEATH(net.GetInputBuffer(-1), "Check failed: 0 <= index ");
  EXPECT_DEATH(net.GetInputBuffer(2), "Check failed: max_batch_size_ > index ");
  EXPECT_DEATH(net.GetOutput(2), "Check failed: max_batch_size_ > index ");
  EXPECT_DEATH(net.ResetState(-1), "Check failed: 0 <= index ");
  EXPECT_DEATH(net.ResetState(2), "Check failed: max_batch_size_ > index ");
}

}  // namespace
}  // namespace qel_testing
