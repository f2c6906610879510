/*
 * Builds small neural networks in memory for tests and loads them through the real reader. Layer
 * and network descriptions are turned into nested records and then bytes; the fixture class parses
 * those bytes, populates the network data and allocates its state, all from one arena. Anything
 * written to stderr while loading is kept for the test to inspect. The destructor undoes the
 * engine parts before it frees the arena.
 */
#include "speech/osvi/nn/test_network.h"

#include <cstring>
#include <random>

#include "speech/osvi/testing/stderr_capture.h"

namespace osvi_nn_testing {

using osvi_testing::Bytes;
using osvi_testing::Record;

osvi_testing::Record TestLayer::ToRecord() const {
  // The count is in elements, not bytes: 12 bytes at 4 per weight give 3. A width of 0 or less
  // gives count 0 instead of a division by zero.
  const uint32_t weights_count =
      bytes_per_weight > 0 ? static_cast<uint32_t>(weights.size()) / bytes_per_weight : 0;
  // Raw bias_bytes win over biases when both are set, which lets a test supply a blob of another
  // element width.
  Bytes bias_blob = bias_bytes;
  if (bias_blob.empty()) {
    for (int32_t b : biases) {
      // Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
      for (int k = 0; k < 4; ++k) bias_blob.push_back(static_cast<uint8_t>(static_cast<uint32_t>(b) >> (8 * k)));
    }
  }
  const uint32_t biases_count =
      bytes_per_bias > 0 ? static_cast<uint32_t>(bias_blob.size()) / bytes_per_bias : 0;
  Record patch_info;
  patch_info.I8(1, patch.patch_rows)
      .I8(2, patch.patch_cols)
      .I8(3, patch.stride_rows)
      .I8(4, patch.stride_cols)
      .I16(5, patch.patch_node_depth);
  Record r;
  r.U32(254, weights_count)
      .I8(7, bytes_per_weight)
      .PaddedBlob(1, Bytes(weights.begin(), weights.end()), 16,
                  bytes_per_weight > 0 ? bytes_per_weight : 1)
      .U32(253, biases_count)
      .I8(8, bytes_per_bias)
      .PaddedBlob(2, bias_blob, 16, bytes_per_bias > 0 ? bytes_per_bias : 1)
      .I32(3, output_scale)
      .I32(4, input_dimension)
      .I32(5, output_dimension)
      .I32(6, weights_stride)
      .U8(9, activation_type)
      .I8(10, patch_dimension)
      .U8(14, filter_type)
      .Inline(15, patch_info)
      .I16(16, delay_before_output)
      .I32(17, use_partial_input);
  return r;
}

osvi_testing::Record TestNetwork::ToRecord() const {
  std::vector<Record> records;
  for (const TestLayer& layer : layers) records.push_back(layer.ToRecord());
  Record net;
  net.Header(128)
      .I32(1, static_cast<int32_t>(layers.size()))
      .Array(2, records)
      .I8(3, 1)
      .I8(4, 4)
      .I32(5, 0)
      .U8(6, model_type)
      .F32(8, qel_output_scale)
      .I32(9, output_function);
  // Without an engine model, both the size and the blob field are left out rather than written as
  // empty.
  if (!qel_model.empty()) {
    net.U32(248, static_cast<uint32_t>(qel_model.size())).Blob(7, qel_model, 16);
  }
  return net;
}

osvi_testing::Bytes TestNetwork::ToBytes() const { return ToRecord().ToBytes(); }

// The same seed and sizes repeat the same layer. Weights are drawn before biases, so switching
// biases on leaves the weights unchanged. The stride must be at least inputs, or rows would
// overlap and the last one would run past the buffer.
TestLayer DenseLayer(uint32_t seed, int32_t inputs, int32_t outputs, int32_t stride,
                     bool biases, int32_t output_scale) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> weight(-128, 127);
  std::uniform_int_distribution<int32_t> bias(-20000, 20000);
  TestLayer layer;
  layer.input_dimension = inputs;
  layer.output_dimension = outputs;
  layer.weights_stride = stride;
  layer.output_scale = output_scale;
  // With a stride above inputs, the padding at the end of each row stays 0; 3 inputs at stride 4
  // leave every fourth weight zero.
  layer.weights.assign(static_cast<size_t>(stride) * outputs, 0);
  for (int32_t k = 0; k < outputs; ++k) {
    for (int32_t t = 0; t < inputs; ++t) layer.weights[k * stride + t] = static_cast<int8_t>(weight(rng));
  }
  if (biases) {
    for (int32_t k = 0; k < outputs; ++k) layer.biases.push_back(bias(rng));
  }
  return layer;
}

// Each stage needs the result of the one before and is skipped when that is null, so a bad network
// leaves messages in errors_ instead of crashing the constructor.
BuiltNetwork::BuiltNetwork(const TestNetwork& network, int32_t frames_per_step,
                           int16_t left_context, int16_t right_context) {
  // The arena comes first because reading, populating and state allocation all take memory from
  // it.
  osvi::InitHeapArena(&arena_);
  std::memset(&stacker_, 0, sizeof(stacker_));
  stacker_.stacked_frame_left_context = left_context;
  stacker_.stacked_frame_right_context = right_context;
  stacker_.stacked_frame_step = 1;
  stacker_.process_steps = 1;
  model_ = std::make_unique<osvi_testing::AlignedBytes>(network.ToBytes());
  // Capturing starts before the first read so that messages from all three stages are collected.
  osvi_testing::StderrCapture capture;
  osvi::ReadBuffer reader = model_->Reader();
  int ok = 0;
  config_ = osvi::ReadNeuralNetConfig(&reader, nullptr, &ok, &arena_);
  if (config_ != nullptr) data_ = osvi::PopulateNeuralNetData(frames_per_step, config_, nullptr, &arena_);
  if (data_ != nullptr) state_ = osvi::AllocNeuralNetState(&stacker_, data_, &arena_);
  errors_ = capture.Take();
}

BuiltNetwork::~BuiltNetwork() {
  // State goes before the data it was allocated from, and the arena last, since both live in its
  // memory.
  osvi::ReleaseNeuralNetStateEngine(state_);
  osvi::ReleaseNeuralNetDataEngine(data_);
  osvi::FreeArena(&arena_);
}

}  // namespace osvi_nn_testing
