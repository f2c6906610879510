/*
 * Pins down how a layer manages its output buffer and its delivered inputs, using a fake layer
 * built from a small recipe. The two are linked: Resize may replace the buffer and also drops what
 * was delivered, while InputsReady depends on which connection ids have arrived since the last
 * ClearInputs or Resize. The allocation tests approach the buffer cap from both sides with
 * power-of-two sizes, and a refusal shows as a null layer or a false Resize.
 */
#include "speech/qel/engines/net/impl/layer.h"

#include <gtest/gtest.h>

#include <vector>

#include "speech/qel/engines/net/impl/testing/fake_layer.h"

namespace qel_testing {
namespace {

// The input ids must come back in the recipe's order, 4 before 2, although deliveries are later
// kept in ascending id order.
TEST(LayerTest, ConstructionSetsCountsAndAnUnfilledGraphSide) {
  FakeLayerRecipe recipe;
  recipe.id = 7;
  recipe.layer_mode = 3;
  recipe.n_inputs = 5;
  recipe.n_outputs = 3;
  recipe.input_ids = {4, 2};
  recipe.connections = {{1, 9}};
  auto layer = MakeFakeLayer(recipe, 4, 2);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->GetId(), 7);
  EXPECT_EQ(layer->GetLayerMode(), 3);
  EXPECT_EQ(layer->frames(), 4);
  EXPECT_EQ(layer->frame_capacity(), 4);
  EXPECT_EQ(layer->buffer_frames(), 4);
  EXPECT_EQ(layer->max_batch_size(), 2);
  EXPECT_EQ(layer->GetInputConnectionIds(), (std::vector<int32_t>{4, 2}));
  ASSERT_EQ(layer->GetConnections().size(), 1u);
  EXPECT_EQ(layer->GetConnections()[0]->id, 1);
  EXPECT_EQ(layer->GetConnections()[0]->to, 9);
  EXPECT_TRUE(layer->delivered_inputs().empty());
  EXPECT_EQ(layer->GetAuxiliaryInputBuffer(nullptr), nullptr);
  // 4 frames x 2 entries x 3 outputs, readable at the last element.
  EXPECT_EQ(layer->GetOutputBuffer()[4 * 2 * 3 - 1], 0.0f);
}

TEST(LayerTest, ResizeReplacesTheBufferOnlyBeyondTheCapacity) {
  FakeLayerRecipe recipe;
  recipe.n_outputs = 2;
  auto layer = MakeFakeLayer(recipe, 4, 1);
  struct Step {
    int32_t frames;
    bool replaced;
    int32_t buffer_frames;
  };
  // Built for 4: 2 keeps the buffer, 8 replaces it, 6 replaces it again (6
  // exceeds the capacity 4), 6 again changes nothing, 3 gets one of the
  // capacity, 4 keeps that one.
  const Step steps[] = {{2, false, 4}, {8, true, 8}, {6, true, 6},
                        {6, false, 6}, {3, true, 4}, {4, false, 4}};
  for (const Step& step : steps) {
    // Only the address is kept for comparison. Resize may release the old buffer, so nothing may
    // be read through this pointer afterwards.
    const float* before = layer->GetOutputBuffer();
    ASSERT_TRUE(layer->Resize(step.frames, false)) << step.frames;
    EXPECT_EQ(layer->GetOutputBuffer() != before, step.replaced) << step.frames;
    EXPECT_EQ(layer->frames(), step.frames);
    EXPECT_EQ(layer->buffer_frames(), step.buffer_frames) << step.frames;
    EXPECT_EQ(layer->frame_capacity(), 4);
  }
}

TEST(LayerTest, ResizeResetsTheStateOnlyWhenAsked) {
  FakeLayerRecipe recipe;
  auto layer = MakeFakeLayer(recipe, 1, 1);
  ASSERT_TRUE(layer->Resize(1, false));
  EXPECT_EQ(layer->resets(), 0);
  ASSERT_TRUE(layer->Resize(1, true));
  EXPECT_EQ(layer->resets(), 1);
}

TEST(LayerTest, ResizeForgetsDeliveredInputs) {
  // A delivered pointer may point into a sender's buffer that the same
  // Resize replaces.
  FakeLayerRecipe recipe;
  // Two ids are needed to show the loss: id 0 arrives before the resize and id 1 after it, so the
  // layer would be ready if the first delivery had survived.
  recipe.input_ids = {0, 1};
  auto layer = MakeFakeLayer(recipe, 1, 1);
  const float data[1] = {1.0f};
  layer->AddInput(data, 0);
  ASSERT_TRUE(layer->Resize(2, false));
  EXPECT_TRUE(layer->delivered_inputs().empty());
  layer->AddInput(data, 1);
  EXPECT_FALSE(layer->InputsReady());
}

// 4096 outputs x 8192 frames x 1 entry is 2^25 floats. The refused call must leave the old buffer
// and frame count in place, so the layer still describes memory it really has.
TEST(LayerTest, ResizeRefusesABufferAboveTheCap) {
  FakeLayerRecipe recipe;
  recipe.n_outputs = 1 << 12;
  auto layer = MakeFakeLayer(recipe, 1, 1);
  const float* before = layer->GetOutputBuffer();
  EXPECT_FALSE(layer->Resize(1 << 13, false));
  EXPECT_EQ(layer->GetOutputBuffer(), before);
  EXPECT_EQ(layer->frames(), 1);
  EXPECT_FALSE(layer->Resize(-1, false));
}

TEST(LayerTest, AllocateRefusesBuffersAboveTheCapAndNegativeWidths) {
  FakeLayerRecipe wide;
  wide.n_outputs = 1 << 20;
  // 2^20 outputs x 16 frames x 1 entry is 2^24 floats and fits; a batch of 2 doubles that to 2^25
  // and is refused.
  EXPECT_NE(MakeFakeLayer(wide, 16, 1), nullptr);
  EXPECT_EQ(MakeFakeLayer(wide, 16, 2), nullptr);
  FakeLayerRecipe negative;
  negative.n_outputs = -1;
  EXPECT_EQ(MakeFakeLayer(negative, 1, 1), nullptr);
}

// Readiness depends on distinct ids, not on the number of deliveries: {0, 0} for ids {0, 3} is two
// deliveries but only one id. After ClearInputs only a layer without input ids is ready at once.
TEST(LayerTest, InputsReadyTable) {
  const float a[1] = {1.0f};
  const float b[1] = {2.0f};
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<int32_t> delivered;
    bool ready;
  };
  const Case cases[] = {
      {"no ids, nothing delivered", {}, {}, true},
      {"one id delivered", {0}, {0}, true},
      {"one id, nothing delivered", {0}, {}, false},
      {"two ids, in order", {0, 3}, {0, 3}, true},
      {"two ids, reversed", {0, 3}, {3, 0}, true},
      {"two ids, only the first", {0, 3}, {0}, false},
      {"two ids, only the second", {0, 3}, {3}, false},
      {"the same id twice counts once", {0, 3}, {0, 0}, false},
      {"the same id twice, then the other", {0, 3}, {3, 3, 0}, true},
  };
  for (const Case& c : cases) {
    FakeLayerRecipe recipe;
    recipe.input_ids = c.ids;
    auto layer = MakeFakeLayer(recipe, 1, 1);
    for (int32_t id : c.delivered) layer->AddInput(a, id);
    EXPECT_EQ(layer->InputsReady(), c.ready) << c.name;
    layer->ClearInputs();
    EXPECT_EQ(layer->InputsReady(), c.ids.empty()) << c.name;
  }
  // A later delivery on the same id replaces the earlier one, and the
  // deliveries are kept in ascending id order.
  FakeLayerRecipe recipe;
  recipe.input_ids = {5, 1};
  auto layer = MakeFakeLayer(recipe, 1, 1);
  layer->AddInput(a, 5);
  layer->AddInput(a, 1);
  layer->AddInput(b, 5);
  ASSERT_EQ(layer->delivered_inputs().size(), 2u);
  EXPECT_EQ(layer->delivered_inputs()[0].connection_id, 1);
  EXPECT_EQ(layer->delivered_inputs()[0].data, a);
  EXPECT_EQ(layer->delivered_inputs()[1].connection_id, 5);
  EXPECT_EQ(layer->delivered_inputs()[1].data, b);
}

}  // namespace
}  // namespace qel_testing
