/*
 * Checks which networks PopulateNeuralNetData and the state allocation accept, and the numbers
 * they derive for those they do. A test edits a TestNetwork, hands it to BuiltNetwork with a
 * stacker step and a left and right context, then looks at the resulting data, state and error
 * text. Refusals at the data stage leave data() null; layers that do not chain pass that stage and
 * leave only state() null. The remaining tests follow the derived values into use: patch strides,
 * padded weight rows, start delays over a run of steps, and the float to int32 conversion of
 * engine outputs.
 */
#include "speech/osvi/nn/neural_net_data.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/nn/neural_net_state.h"
#include "speech/osvi/nn/run_neural_net.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_nn_testing::BuiltNetwork;
using osvi_nn_testing::DenseLayer;
using osvi_nn_testing::TestLayer;
using osvi_nn_testing::TestNetwork;

// Dense 8 -> 4 -> 3: the network every refusal below starts from.
TestNetwork BaseNetwork() {
  // Both layers use rows 8 bytes apart, so the blobs hold 4 * 8 = 32 and 3 * 8 = 24 bytes. The
  // byte counts in the messages below depend on these shapes, as does every case that edits just
  // one field.
  TestNetwork net;
  net.layers.push_back(DenseLayer(1, 8, 4, 8, true, 100));
  net.layers.push_back(DenseLayer(2, 4, 3, 8, true, 50));
  return net;
}

// A shared-patch first layer: 3 x 7 patches, column stride 4, 2 outputs per
// patch over 9 positions.
TestLayer OverlappingPatchLayer() {
  // The declared 216 inputs are 9 patches of 21 values raised to 24. With a column stride below
  // the patch width, patches start 3 rows raised to 8, times 4, so 32 values apart, and the last
  // one ends at 8 * 32 + 24 = 280.
  TestLayer layer;
  layer.filter_type = kFilterSharedPatches;
  layer.patch = {3, 7, 1, 4, 2};
  layer.input_dimension = 216;
  layer.output_dimension = 18;
  layer.weights_stride = 24;
  layer.weights.assign(48, 1);
  layer.biases.assign(2, 0);
  layer.output_scale = 10;
  return layer;
}

// Rows are packed, with the stride equal to the input count. A caller that picks a filter with
// another weight layout must set weights_stride and weights itself afterwards.
TestLayer MiddleLayer(uint8_t filter_type, int32_t inputs, int32_t outputs) {
  TestLayer layer = DenseLayer(3, inputs, outputs, inputs, true, 10);
  layer.filter_type = filter_type;
  return layer;
}

// One way to break the base network. The message is compared whole, newline included, so a case
// also fails when a different check fires first or a second line is printed.
struct Refusal {
  const char* name;
  std::function<void(TestNetwork*)> change;
  int32_t frames_per_step;
  std::string message;
};

// Each case must get past the checks that come before the one it names. That is why several
// lambdas also resize weights, biases or the following layer to match their change.
TEST(PopulateNeuralNetDataTest, RefusesNetworksThatCannotRun) {
  const std::vector<Refusal> cases = {
      {"other model type", [](TestNetwork* n) { n->model_type = 2; }, 1,
       "Unknown model_type 2.\n"},
      {"one layer", [](TestNetwork* n) { n->layers.pop_back(); }, 1,
       "A network needs at least two layers, not 1.\n"},
      {"zero output scale", [](TestNetwork* n) { n->layers[1].output_scale = 0; }, 1,
       "Layer 1 output_scale is 0.\n"},
      {"negative delay", [](TestNetwork* n) { n->layers[0].delay_before_output = -1; }, 1,
       "Layer 0 delay_before_output -1 is negative.\n"},
      {"delay with a stacker step", [](TestNetwork* n) { n->layers[1].delay_before_output = 2; },
       3, "Layer 1 delay_before_output 2 needs a stacker step of 1, not 3.\n"},
      {"negative dimension", [](TestNetwork* n) { n->layers[0].output_dimension = -4; }, 1,
       "Layer 0 has a negative dimension or weights_stride.\n"},
      {"weights one byte short", [](TestNetwork* n) { n->layers[0].weights.resize(31); }, 1,
       "Layer 0 weights hold 31 bytes, its kernel reads 32.\n"},
      {"rows wider than the blob",
       [](TestNetwork* n) { n->layers[1].weights_stride = 12; }, 1,
       "Layer 1 weights hold 24 bytes, its kernel reads 28.\n"},
      {"bytes, not elements, of biases",
       [](TestNetwork* n) {
         // Three one-byte biases are one per output by count, but the kernel loads int32 values,
         // so 3 outputs need 12 bytes.
         n->layers[1].bytes_per_bias = 1;
         n->layers[1].bias_bytes = {1, 2, 3};
       },
       1, "Layer 1 biases hold 3 bytes, its kernel reads 12.\n"},
      {"two-byte weights count bytes",
       [](TestNetwork* n) {
         // 32 bytes are 16 two-byte weights; rows of 16 bytes step 8 weights.
         n->layers[0].bytes_per_weight = 2;
         // The stride is in bytes: 16 / 2 gives a row step of 8 elements, and 4 rows of 8 inputs
         // reach 3 * 8 + 8 = 32. Counting 30 bytes as 15 weights or the stride as 16 elements
         // would give another message.
         n->layers[0].weights_stride = 16;
         n->layers[0].weights.resize(30);
       },
       1, "Layer 0 weights hold 30 bytes, its kernel reads 32.\n"},
      {"last layer without biases", [](TestNetwork* n) { n->layers[1].biases.clear(); }, 1,
       "Layer 1 biases hold 0 bytes, its kernel reads 12.\n"},
      {"first-layer biases too few", [](TestNetwork* n) { n->layers[0].biases.resize(3); }, 1,
       "Layer 0 biases hold 12 bytes, its kernel reads 16.\n"},
      {"middle dense without biases",
       [](TestNetwork* n) {
         // A 4 -> 4 layer fits between the base layers without changing either. After the insert,
         // index 1 is the new layer and the old last layer is at index 2.
         n->layers.insert(n->layers.begin() + 1, MiddleLayer(kFilterDense, 4, 4));
         n->layers[1].biases.clear();
       },
       1, "Layer 1 biases hold 0 bytes, its kernel reads 16.\n"},
      {"overlapping patches read past the input",
       [](TestNetwork* n) {
         // The following layer takes 18 inputs to match the 9 * 2 outputs of this one, leaving the
         // input range as the only thing wrong.
         n->layers[0] = OverlappingPatchLayer();
         n->layers[1] = DenseLayer(4, 18, 3, 24, true, 50);
       },
       1, "Layer 0 reads 280 input values of 216.\n"},
      {"temporal filter reads past its input",
       [](TestNetwork* n) {
         // For a temporal layer weights_stride is the number of taps, and each of the 4 outputs is
         // a channel. The 12 weights fill 4 rows of 3 exactly, so the weights check passes and the
         // input check is reached.
         TestLayer t = MiddleLayer(kFilterTemporal, 8, 4);
         t.weights_stride = 3;  // 3 taps of 4 channels: 12 of 8 values
         t.weights.assign(12, 1);
         n->layers.insert(n->layers.begin() + 1, t);
         n->layers[2] = DenseLayer(5, 4, 3, 8, true, 50);
       },
       1, "Layer 1 reads 12 input values of 8.\n"},
      {"max pool reads past its input",
       [](TestNetwork* n) {
         // A pool has no weights or biases to check, only its reads. Its 12 outputs at 4 per pool
         // make 3 pools, starting at values 0, 8 and 16, and the last one ends at 24.
         TestLayer pool;
         pool.filter_type = kFilterMaxPool;
         pool.input_dimension = 16;
         pool.output_dimension = 12;
         pool.output_scale = 1;
         pool.patch = {1, 2, 1, 2, 4};  // 3 pools of 2 vectors of 4, 2 vectors apart: 24
         n->layers[0] = DenseLayer(6, 8, 16, 8, true, 100);
         n->layers.insert(n->layers.begin() + 1, pool);
         n->layers[2] = DenseLayer(7, 12, 3, 16, true, 50);
       },
       1, "Layer 1 reads 24 input values of 16.\n"},
      {"negative patch shape",
       [](TestNetwork* n) {
         n->layers[0].filter_type = kFilterLocalPatches;
         n->layers[0].patch = {2, -4, 2, 4, 2};
       },
       1, "Layer 0 has a negative patch shape.\n"},
      {"patches that do not divide the input",
       [](TestNetwork* n) {
         // Zero rows give a patch size of 0, which has to be refused before the input dimension is
         // divided by it to count patches.
         n->layers[0].filter_type = kFilterLocalPatches;
         n->layers[0].patch = {0, 4, 0, 4, 0};
       },
       1, "Layer 0 patch size 0 does not fit its input_dimension 8.\n"},
      {"patch count beyond 16 bits",
       [](TestNetwork* n) {
         // At one output per patch, 40000 outputs stand for 40000 patches, while num_patches is an
         // int16 that ends at 32767.
         n->layers[0].filter_type = kFilterLocalPatches;
         n->layers[0].patch = {1, 1, 1, 1, 1};
         n->layers[0].output_dimension = 40000;
       },
       1, "Layer 0 patch counts do not fit in 16 bits.\n"},
      {"streaming convolution stepping past its positions",
       [](TestNetwork* n) {
         // The stacker step of 3 becomes the number of new positions per step, but 8 inputs in
         // patches of 4 give only 2. Two rows of 8 weights and two biases match the 2 outputs per
         // position.
         n->layers[0].filter_type = kFilterStreamingConv;
         n->layers[0].patch = {1, 4, 1, 4, 2};  // 2 positions of 4 values
         n->layers[0].weights_stride = 8;
         n->layers[0].weights.resize(16);
         n->layers[0].biases.resize(2);
       },
       3, "Layer 0 steps 3 of its 2 patch positions.\n"},
      // A temporal first layer reads only its taps; the input it declares
      // is what callers allocate and clear for every window.
      {"network input of 2^30 values",
       [](TestNetwork* n) {
         // Two taps of 4 channels read just 8 values, so the read check has nothing to object to
         // and the size limit must catch the declared dimension. The 8 activations in the message
         // are layer 1's 4 inputs raised to 8.
         TestLayer t;
         t.filter_type = kFilterTemporal;
         t.input_dimension = 1 << 30;
         t.output_dimension = 4;
         t.weights_stride = 2;
         t.weights.assign(8, 1);
         t.biases.assign(4, 0);
         t.output_scale = 10;
         n->layers[0] = t;
       },
       1, "The network's input of 1073741824 values or its activations of 8 values exceed "
          "1048576.\n"},
      {"activations of 2^21 values",
       [](TestNetwork* n) {
         // 2^21 is already a multiple of 8, so the history size is reported unrounded: 2097152,
         // twice the limit.
         n->layers[1].input_dimension = 1 << 21;
         n->layers[1].use_partial_input = 1;
       },
       1, "The network's input of 8 values or its activations of 2097152 values exceed "
          "1048576.\n"},
      {"delays beyond 32 bits",
       [](TestNetwork* n) {
         // Three delayed layers are needed: 2000 cubed is 8000000000, whereas two int16 delays
         // reach at most 32767 * 32767 = 1073676289, which still fits in int32.
         n->layers.insert(n->layers.begin() + 1, MiddleLayer(kFilterDense, 4, 4));
         for (TestLayer& l : n->layers) l.delay_before_output = 2000;
       },
       1, "The layer delays multiply to more than 2147483647 steps.\n"},
      {"engine network of three layers",
       [](TestNetwork* n) {
         n->model_type = 1;
         n->layers.push_back(n->layers[1]);
       },
       1, "An engine network needs exactly two layers, not 3.\n"},
      {"engine network with a zero output scale",
       [](TestNetwork* n) {
         // The output scales of an engine network still come from its two configured layers, so
         // zero is refused here as it is for an own network.
         n->model_type = 1;
         n->layers[1].output_scale = 0;
       },
       1, "Layer 1 output_scale is 0.\n"},
  };
  for (const Refusal& c : cases) {
    TestNetwork net = BaseNetwork();
    c.change(&net);
    BuiltNetwork built(net, c.frames_per_step, 0, 0);
    // The configuration must have been read successfully first; otherwise null data could come
    // from the reader and not from the check under test.
    ASSERT_TRUE(built.read_ok()) << c.name << ": " << built.errors();
    EXPECT_EQ(built.data(), nullptr) << c.name;
    EXPECT_EQ(built.errors(), c.message) << c.name;
  }
}

// An engine network takes its dimensions from the engine model and its output scales from the
// configuration. The negative dimension, missing weights and missing biases set here would each be
// wrong for an own layer, so building at all shows they are not consulted.
TEST(PopulateNeuralNetDataTest, EngineNetworkUsesOnlyItsScalesOfItsOwnLayers) {
  // Layers that would be refused as own layers: only their output scales are
  // looked at; the dimensions come from the engine network (2 in, 1 out).
  TestNetwork net = BaseNetwork();
  net.model_type = 1;
  net.qel_model = osvi_nn_testing::EngineChainModel({{2, 1, 0, {0.5f, -0.25f}, {0.125f}}});
  net.layers[0].input_dimension = -3;
  net.layers[0].weights.clear();
  net.layers[1].biases.clear();
  BuiltNetwork built(net, 1, 0, 0);
  ASSERT_NE(built.data(), nullptr) << built.errors();
  EXPECT_EQ(built.data()->model_type, 1);
  EXPECT_EQ(built.data()->layers[0].input_dimension, 2);
  EXPECT_EQ(built.data()->layers[0].output_scale, 100);
  EXPECT_EQ(built.data()->layers[1].output_dimension, 1);
  EXPECT_EQ(built.data()->layers[1].output_scale, 50);
}

// Covers both the product of the delays and the state derived from the same layers. Inputs of 8, 4
// and 12 are 2, 1 and 3 times the 4 outputs before them, which is what lets the histories chain.
TEST(PopulateNeuralNetDataTest, FramesBetweenOutputsMultipliesTheNonZeroDelays) {
  TestNetwork net;
  net.layers.push_back(DenseLayer(1, 8, 4, 8, true, 100));
  net.layers.push_back(DenseLayer(2, 8, 4, 8, true, 100));
  net.layers.push_back(DenseLayer(3, 4, 4, 8, true, 100));
  net.layers.push_back(DenseLayer(4, 12, 2, 16, true, 100));
  const int16_t delays[] = {0, 2, 0, 3};
  for (int i = 0; i < 4; ++i) net.layers[i].delay_before_output = delays[i];
  BuiltNetwork built(net, 1, 0, 0);
  ASSERT_NE(built.data(), nullptr) << built.errors();
  EXPECT_EQ(FramesBetweenOutputs(built.data()), 6);
  ASSERT_NE(built.state(), nullptr) << built.errors();
  // Inputs 8, 4 and 12 raised to 8: the histories start at 0, 8 and 16.
  const NeuralNetState* s = built.state();
  // The padded histories add up to 8 + 8 + 16 = 32 values. The first layer has none, since it
  // reads the network input, so activations[0] belongs to layer 1.
  EXPECT_EQ(s->activations_buffer_size, 32);
  EXPECT_EQ(s->activations[0], s->activations_buffer);
  EXPECT_EQ(s->activations[1], s->activations_buffer + 8);
  EXPECT_EQ(s->activations[2], s->activations_buffer + 16);
  // delay - inputs / previous outputs: 2 - 8/4, 0 - 4/4, 3 - 12/4.
  EXPECT_EQ(s->initial_delays[0], 0);
  EXPECT_EQ(s->initial_delays[1], 0);
  EXPECT_EQ(s->initial_delays[2], -1);
  EXPECT_EQ(s->initial_delays[3], 0);
  EXPECT_EQ(s->num_outputs, 2);
  EXPECT_EQ(NeuralNetNumOutputs(built.data()), 2);

  // With all delays at zero the product must stay at its starting value of 1; multiplying the
  // zeros in would give 0.
  net.layers[1].delay_before_output = 0;
  net.layers[3].delay_before_output = 0;
  BuiltNetwork undelayed(net, 1, 0, 0);
  ASSERT_NE(undelayed.data(), nullptr);
  EXPECT_EQ(FramesBetweenOutputs(undelayed.data()), 1);
}

// Patch geometry can come from explicit rows, columns and strides or from one square dimension,
// with the patch count or the depth filled in from the layer's dimensions. The overlapping case
// declares 0 inputs, so its 4 patches come from 8 outputs / 2 per patch.
TEST(PopulateNeuralNetDataTest, PatchGeometryFromEitherDescription) {
  struct Case {
    const char* name;
    uint8_t filter_type;
    int8_t dimension;
    osvi_nn_testing::TestPatch patch;
    int32_t inputs, outputs;
    int32_t want_filter;
    TwoDPatchData want;
    int32_t want_input_stride, want_input_size;
  };
  const Case cases[] = {
      // Non-overlapping 3 x 8 patches, 2 outputs each: 5 patches of 24.
      {"tiles", kFilterLocalPatches, 0, {3, 8, 3, 8, 2}, 120, 10, kFilterLocalPatches,
       {3, 8, 3, 8, 2, 24, 5, 0}, 24, 120},
      // The deprecated square size turns a dense layer into patches.
      {"square", kFilterDense, 4, {0, 0, 0, 0, 3}, 48, 9, kFilterLocalPatches,
       {4, 4, 4, 4, 3, 16, 3, 0}, 16, 48},
      // No outputs per patch given: 60 / 12 = 5 patches, 10 / 5 = 2 outputs.
      {"derived depth", kFilterSharedPatches, 0, {4, 3, 4, 3, 0}, 60, 10, kFilterSharedPatches,
       {4, 3, 4, 3, 2, 12, 5, 0}, 16, 80},
      // Column stride below the patch width: 8 frames raised to 8, times 2.
      {"overlapping", kFilterSharedPatches, 0, {8, 3, 1, 2, 2}, 0, 8, kFilterSharedPatches,
       {8, 3, 1, 2, 2, 24, 4, 0}, 16, 96},
  };
  for (const Case& c : cases) {
    TestNetwork net = BaseNetwork();
    TestLayer& first = net.layers[0];
    first.filter_type = c.filter_type;
    first.patch_dimension = c.dimension;
    first.patch = c.patch;
    first.input_dimension = c.inputs;
    first.output_dimension = c.outputs;
    first.weights_stride = 24;
    // One blob serves every case: rows of 24 hold the largest patch, and 10 rows cover local
    // patches, where each output has weights of its own.
    first.weights.assign(24 * 10, 1);
    first.biases.assign(10, 0);
    net.layers[1] = DenseLayer(9, c.outputs, 3, 16, true, 50);
    BuiltNetwork built(net, 1, 0, 0);
    ASSERT_NE(built.data(), nullptr) << c.name << ": " << built.errors();
    const LayerData& layer = built.data()->layers[0];
    EXPECT_EQ(layer.filter_type, c.want_filter) << c.name;
    EXPECT_EQ(layer.patch.patch_rows, c.want.patch_rows) << c.name;
    EXPECT_EQ(layer.patch.patch_cols, c.want.patch_cols) << c.name;
    EXPECT_EQ(layer.patch.stride_rows, c.want.stride_rows) << c.name;
    EXPECT_EQ(layer.patch.stride_cols, c.want.stride_cols) << c.name;
    EXPECT_EQ(layer.patch.patch_node_depth, c.want.patch_node_depth) << c.name;
    EXPECT_EQ(layer.patch.patch_size, c.want.patch_size) << c.name;
    EXPECT_EQ(layer.patch.num_patches, c.want.num_patches) << c.name;
    // Stride and size round differently. Tiled patches step by the patch size raised to 8, so 12
    // becomes 16 and 5 patches take 80 values. Overlapping ones step 8 * 2 = 16, yet the size
    // still counts 4 full patches of 24, 96 in all, beyond the 3 * 16 + 24 = 72 they span.
    EXPECT_EQ(PaddedInputPatchStride(&layer), c.want_input_stride) << c.name;
    EXPECT_EQ(NeuralNetInputSize(built.data()), c.want_input_size) << c.name;
    ASSERT_NE(built.state(), nullptr) << c.name << ": " << built.errors();
    EXPECT_EQ(built.state()->padded_input_patch_stride, c.want_input_stride) << c.name;
  }
}

// A square dimension turns a dense layer into patches but must leave a temporal one alone: the
// rows are recorded, no patches are counted, and the input size stays input_dimension.
TEST(PopulateNeuralNetDataTest, TemporalLayerIsNotAPatchLayerAndStreamingGetsTheStep) {
  TestNetwork net = BaseNetwork();
  net.layers[0].filter_type = kFilterTemporal;
  net.layers[0].patch_dimension = 3;
  net.layers[0].weights_stride = 2;  // 2 taps of 4 channels over 8 inputs
  net.layers[0].weights.assign(8, 1);
  BuiltNetwork temporal(net, 1, 0, 0);
  ASSERT_NE(temporal.data(), nullptr) << temporal.errors();
  EXPECT_EQ(temporal.data()->layers[0].patch.patch_rows, 3);
  EXPECT_EQ(temporal.data()->layers[0].patch.num_patches, 0);
  EXPECT_EQ(NeuralNetInputSize(temporal.data()), 8);

  // 8 inputs / 2 per position give 4 positions, so a stacker step of 3 fits. The layers have no
  // delays, as a step other than 1 requires.
  TestNetwork conv = BaseNetwork();
  conv.layers[0].filter_type = kFilterStreamingConv;
  conv.layers[0].patch = {1, 2, 1, 2, 1};  // 4 positions of 2 values, one output each
  conv.layers[0].weights_stride = 8;
  BuiltNetwork streaming(conv, 3, 0, 0);
  ASSERT_NE(streaming.data(), nullptr) << streaming.errors();
  EXPECT_EQ(streaming.data()->layers[0].patch.stride_patches, 3);
  EXPECT_EQ(streaming.data()->layers[0].patch.num_patches, 4);
}

TEST(PopulateNeuralNetDataTest, RowsReadingPastThePaddedBlobGetAZeroPaddedCopy) {
  // 2 inputs, 4 outputs, rows 2 bytes apart: the last row's group of 4 reads
  // bytes 6..9 of an 8-byte blob whose padding ends at 8.
  TestNetwork net;
  net.layers.push_back(DenseLayer(11, 2, 4, 2, true, 10));
  net.layers.push_back(DenseLayer(12, 4, 2, 8, true, 10));
  BuiltNetwork built(net, 1, 0, 0);
  ASSERT_NE(built.data(), nullptr) << built.errors();
  const LayerData& first = built.data()->layers[0];
  // A different pointer shows the weights were copied. The copy must keep the 8 real bytes in
  // place and supply zeros at 8 and 9, the two bytes the last row's group reads beyond them.
  EXPECT_NE(first.weights, built.config()->layers[0].weights);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(first.weights[i], built.config()->layers[0].weights[i]);
  EXPECT_EQ(first.weights[8], 0);
  EXPECT_EQ(first.weights[9], 0);
  // Rows whose groups stay inside the padding keep pointing into the model.
  EXPECT_EQ(built.data()->layers[1].weights, built.config()->layers[1].weights);
}

// These networks are valid layer by layer, so data() is built; only the state allocation compares
// neighbouring layers and the window. Contexts of 2 and 2 plus the current frame make the 5-frame
// window that a delay of 6 exceeds.
TEST(AllocNeuralNetStateTest, RefusesLayersThatDoNotChain) {
  struct Case {
    const char* name;
    std::function<void(TestNetwork*)> change;
    int16_t left, right;
    std::string message;
  };
  const Case cases[] = {
      {"fewer inputs than outputs before",
       [](TestNetwork* n) { n->layers[1] = DenseLayer(2, 2, 3, 8, true, 50); }, 0, 0,
       "Layer 1 input_dimension 2 is below the 4 outputs before it.\n"},
      {"inputs not a multiple",
       [](TestNetwork* n) { n->layers[1] = DenseLayer(2, 6, 3, 8, true, 50); }, 0, 0,
       "Layer 1 input_dimension 6 is not a multiple of the 4 outputs before it.\n"},
      {"first delay longer than the window",
       [](TestNetwork* n) { n->layers[0].delay_before_output = 6; }, 2, 2,
       "Layer 0 delay_before_output 6 exceeds its window of 5 frames.\n"},
  };
  for (const Case& c : cases) {
    TestNetwork net = BaseNetwork();
    c.change(&net);
    BuiltNetwork built(net, 1, c.left, c.right);
    ASSERT_NE(built.data(), nullptr) << c.name << ": " << built.errors();
    EXPECT_EQ(built.state(), nullptr) << c.name;
    EXPECT_EQ(built.errors(), c.message) << c.name;
  }
  // Partial input takes any input size.
  TestNetwork partial = BaseNetwork();
  partial.layers[1] = DenseLayer(2, 6, 3, 8, true, 50);
  partial.layers[1].use_partial_input = 1;
  BuiltNetwork built(partial, 1, 0, 0);
  ASSERT_NE(built.state(), nullptr) << built.errors();
  EXPECT_EQ(built.state()->initial_delays[1], 0);
}

// The counter rises by one per step and the layer runs when it reaches the delay: -3 needs 5 steps
// to reach 2, and from 0 it takes 2. Layer 1 has no delay, so the network's output follows the
// first layer's rhythm.
TEST(AllocNeuralNetStateTest, FirstDelayWaitsForTheWholeWindow) {
  // Delay 2 over a 5-frame window: the counter starts at -3, the layer first
  // runs on step 5 and then every second step.
  TestNetwork net = BaseNetwork();
  net.layers[0].delay_before_output = 2;
  BuiltNetwork built(net, 1, 2, 2);
  ASSERT_NE(built.state(), nullptr) << built.errors();
  EXPECT_EQ(built.state()->initial_delays[0], -3);
  std::vector<int16_t> input(8, 100);
  std::string pattern;
  for (int step = 1; step <= 10; ++step) {
    pattern += RunNeuralNet(input.data(), built.data(), built.state()) ? 'x' : '.';
  }
  EXPECT_EQ(pattern, "....x.x.x.");
  // A reset must bring back the negative start value, not zero, or the next output would come
  // before a whole new window has been fed.
  ResetNeuralNetState(built.state());
  EXPECT_EQ(built.state()->delay_counts[0], -3);
  EXPECT_EQ(RunNeuralNet(input.data(), built.data(), built.state()), nullptr);
}

// Converting a float outside the int32 range, or NaN, is undefined in C++, so both need explicit
// results. 2^31 is exact as a float but one above INT32_MAX; the largest float below it is
// 2147483520, as floats there are 128 apart, and it must convert unchanged. In-range values
// truncate toward zero, so -7.9 gives -7.
TEST(EngineOutputTest, SaturatesAtAndBeyondTheInt32Range) {
  const float two31 = 2147483648.0f;
  EXPECT_EQ(SaturateEngineOutput(two31), INT32_MAX);
  EXPECT_EQ(SaturateEngineOutput(two31 * 1.0001f), INT32_MAX);
  EXPECT_EQ(SaturateEngineOutput(-two31), INT32_MIN);
  EXPECT_EQ(SaturateEngineOutput(-two31 * 1.0001f), INT32_MIN);
  EXPECT_EQ(SaturateEngineOutput(2147483520.0f), 2147483520);
  EXPECT_EQ(SaturateEngineOutput(-7.9f), -7);
  EXPECT_EQ(SaturateEngineOutput(std::nanf("")), 0);
}

}  // namespace
}  // namespace osvi
