/*
 * Builds small networks for tests, serialises them, and loads the bytes the way the library does.
 * A layer list becomes nested records and then bytes; an engine model is built separately with the
 * qel_testing recipes and embedded in such a network as a blob. The twin functions translate a
 * plain dense network into an engine model meant to compute the same function, after checking that
 * it has a form they can translate. BuiltNetwork takes the bytes through reading, populating and
 * state allocation on one arena, which must outlive the results of all three.
 */
#include "speech/osvi/nn/testing/test_network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "testing/stderr_capture.h"
#include "speech/qel/utils/quantization_utils.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace osvi_nn_testing {

using osvi_testing::Bytes;
using osvi_testing::Record;

osvi_testing::Record TestLayer::ToRecord() const {
  // Counts elements, not bytes. A width of 0 gives a count of 0 instead of a division by zero, so
  // a test can still write such a layer.
  const uint32_t weights_count =
      bytes_per_weight > 0 ? static_cast<uint32_t>(weights.size()) / bytes_per_weight : 0;
  // Explicit bias_bytes win over biases, which lets a test write a blob that no int32 list would
  // give.
  Bytes bias_blob = bias_bytes;
  if (bias_blob.empty()) {
    for (int32_t b : biases) {
      // Each bias takes four bytes, lowest first, whatever bytes_per_bias says: 258 becomes 2, 1,
      // 0, 0. The cast to unsigned makes the shift well defined for negative biases.
      for (int k = 0; k < 4; ++k) bias_blob.push_back(static_cast<uint8_t>(static_cast<uint32_t>(b) >> (8 * k)));
    }
  }
  // Taken from the blob's length, so the count follows the declared width: three int32 biases are
  // 12 bytes, which count as 3 at width 4 but as 6 at width 2.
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
  // The length and the blob are written together or not at all; a network without an engine model
  // has neither field.
  if (!qel_model.empty()) {
    net.U32(248, static_cast<uint32_t>(qel_model.size())).Blob(7, qel_model, 16);
  }
  return net;
}

osvi_testing::Bytes TestNetwork::ToBytes() const { return ToRecord().ToBytes(); }

// Random int8 weights and optional biases, repeatable for a given seed. The weights are drawn
// before the biases, so switching biases on leaves the weights unchanged. stride must be at least
// inputs, or rows would overlap and the last would run past the vector; cells beyond inputs stay
// 0. With 10 inputs and stride 16, output 1 has its weights at 16 to 25 and zeros at 26 to 31.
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
  layer.weights.assign(static_cast<size_t>(stride) * outputs, 0);
  for (int32_t k = 0; k < outputs; ++k) {
    for (int32_t t = 0; t < inputs; ++t) layer.weights[k * stride + t] = static_cast<int8_t>(weight(rng));
  }
  if (biases) {
    for (int32_t k = 0; k < outputs; ++k) layer.biases.push_back(bias(rng));
  }
  return layer;
}

namespace {

// True for an empty list as well, which then gets the range 0 to 255 in QuantizedMatrix.
bool AllIntegers(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return v == std::floor(v); });
}

// Values quantized into a uint8 matrix field. Integers that span at most 255
// get the range (smallest, smallest + 255), whose scale is 1 and whose
// offset is the smallest value, so that every one of them is stored
// exactly; other values get their own smallest and largest value.
qel_testing::MatrixRecipe QuantizedMatrix(const std::vector<float>& stored, int32_t layout) {
  float lo = 0.0f, hi = 0.0f;
  if (!stored.empty()) {
    lo = *std::min_element(stored.begin(), stored.end());
    hi = *std::max_element(stored.begin(), stored.end());
  }
  // Stored values -100, 0 and 27 get the range -100 to 155 and become bytes 0, 100 and 127.
  // Widening also keeps equal integers from giving a range of zero width. Integers spanning more
  // than 255, such as -128 and 128, keep their own limits.
  if (AllIntegers(stored) && hi - lo <= 255.0f) hi = lo + 255.0f;
  qel_testing::Bytes bytes(stored.size());
  qel::QuantizeToUint8(stored.data(), static_cast<int>(stored.size()), bytes.data(), lo, hi);
  return qel_testing::Uint8Matrix(bytes, lo, hi, layout);
}

}  // namespace

// Joins the layers into a chain, each feeding the next. Weights come in input by input (k *
// n_outputs + j) whatever the layout, and biases one per output. An empty list makes last -1, so
// the loop is skipped and the network has no layers, inputs or outputs.
std::vector<uint8_t> EngineChainModel(const std::vector<EngineDnnLayer>& layers) {
  qel_testing::NetworkRecipe network;
  network.n_inputs = layers.empty() ? 0 : static_cast<uint16_t>(layers.front().n_inputs);
  network.n_outputs = layers.empty() ? 0 : static_cast<uint16_t>(layers.back().n_outputs);
  const int16_t last = static_cast<int16_t>(layers.size()) - 1;
  for (int16_t i = 0; i <= last; ++i) {
    const EngineDnnLayer& layer = layers[i];
    std::vector<float> stored = layer.weights;
    // Layout 1 stores the matrix output by output, so it is transposed here. With 3 inputs and 2
    // outputs, the weight from input 2 to output 0 moves from index 4 to index 2.
    if (layer.layout == 1) {
      for (int32_t k = 0; k < layer.n_inputs; ++k) {
        for (int32_t j = 0; j < layer.n_outputs; ++j) {
          stored[j * layer.n_inputs + k] = layer.weights[k * layer.n_outputs + j];
        }
      }
    }
    qel_testing::DnnRecipe dnn = qel_testing::FloatDnn(layer.n_inputs, layer.n_outputs, stored,
                                                     layer.biases, i, layer.activation);
    dnn.weight_matrices[0].layout = layer.layout;
    // Replaces the whole float matrix, including the layout set just above, which is why the
    // layout is passed again. The biases stay as FloatDnn stored them.
    if (layer.weight_type == 1) {
      dnn.weight_type = 1;
      dnn.weight_matrices[0] = QuantizedMatrix(stored, layer.layout);
    }
    // Bit 1 marks the first layer and bit 2 the last; a chain of one layer gets both, 3.
    int32_t mode = 0;
    if (i == 0) mode |= 1;
    if (i == last) mode |= 2;
    std::vector<qel_testing::ConnectionRecipe> connections;
    if (i != last) connections.push_back({static_cast<int16_t>(i + 1), static_cast<int16_t>(i + 1)});
    network.layers.push_back(qel_testing::DnnLayer(dnn, i, mode, connections));
  }
  return qel_testing::NetworkBytes(network);
}

// A single convolution layer that is both first and last, hence the mode 3. Every filter weight is
// byte 255 in the range 0 to 1, the top of that range, and all biases are 0.
std::vector<uint8_t> EngineConvolutionNetwork(int32_t inputs, int32_t filters, int32_t filter,
                                              int32_t convolutions) {
  qel_testing::ConvolutionRecipe conv;
  conv.n_inputs = inputs;
  conv.n_outputs = 1;
  conv.filter_dimension = filter;
  conv.n_filters = filters;
  conv.n_convolutions = convolutions;
  conv.pooling_dimension = 1;
  conv.weight_type = 1;
  conv.biases.assign(static_cast<size_t>(filters), 0.0f);
  conv.input_connection_ids = {0};
  conv.filter_matrix = qel_testing::Uint8Matrix(
      qel_testing::Bytes(static_cast<size_t>(filters) * static_cast<size_t>(filter), 255), 0.0f,
      1.0f);
  qel_testing::NetworkRecipe network;
  network.n_inputs = static_cast<uint16_t>(inputs);
  network.n_outputs = 1;
  network.layers.push_back(qel_testing::ConvolutionLayer(conv, 0, 3));
  return qel_testing::NetworkBytes(network);
}

// Wraps an engine model in a network whose two layers are given nothing here but a scale: the
// first carries the input scale, the second the output scale.
TestNetwork EngineNetwork(std::vector<uint8_t> qel_model, int32_t input_scale,
                          int32_t output_scale, int32_t output_function,
                          float qel_output_scale) {
  TestNetwork net;
  TestLayer input_layer;
  input_layer.output_scale = input_scale;
  TestLayer output_layer;
  output_layer.output_scale = output_scale;
  net.layers = {input_layer, output_layer};
  net.model_type = 1;
  net.output_function = output_function;
  net.qel_output_scale = qel_output_scale;
  net.qel_model = std::move(qel_model);
  return net;
}

namespace {

// The int8 weight of output j over input k.
int32_t OwnWeight(const TestLayer& layer, int32_t j, int32_t k) {
  return layer.weights[static_cast<size_t>(j * layer.weights_stride + k)];
}

int32_t OwnBias(const TestLayer& layer, int32_t j) {
  return layer.biases.empty() ? 0 : layer.biases[static_cast<size_t>(j)];
}

// Accepts only networks that TwinLayer can translate; on refusal it writes the reason to why,
// which must not be null. Raw bias_bytes are refused because OwnBias reads only biases, and wider
// weights because OwnWeight takes one element per weight.
bool Twinnable(const TestNetwork& own, std::string* why) {
  if (own.model_type != 0 || own.layers.size() < 2) {
    *why = "not an own network of two layers or more";
    return false;
  }
  for (size_t i = 0; i < own.layers.size(); ++i) {
    const TestLayer& layer = own.layers[i];
    const bool last = i + 1 == own.layers.size();
    if (layer.filter_type != 0 || layer.patch_dimension != 0 || layer.bytes_per_weight != 1 ||
        layer.delay_before_output != 0 || layer.use_partial_input != 0 ||
        !layer.bias_bytes.empty()) {
      *why = "layer " + std::to_string(i) + " is not a plain dense layer";
      return false;
    }
    // TwinLayer doubles input_dimension to read the previous layer's pairs, so the two sizes must
    // match exactly.
    if (i > 0 && layer.input_dimension != own.layers[i - 1].output_dimension) {
      *why = "layer " + std::to_string(i) + " reads more than the previous layer's outputs";
      return false;
    }
    if (!last && (layer.activation_type != 0 || layer.output_scale != 1)) {
      *why = "hidden layer " + std::to_string(i) + " is not a ReLU layer of scale 1";
      return false;
    }
  }
  return true;
}

// Engine layer i of the twin. Hidden layers give the pairs relu(a) and
// relu(a - 127) (first all a's, then all shifted ones); the next layer reads
// their difference.
EngineDnnLayer TwinLayer(const TestNetwork& own, size_t i) {
  const TestLayer& layer = own.layers[i];
  const bool last = i + 1 == own.layers.size();
  const int32_t outputs = layer.output_dimension;
  // The difference of a pair is a held to 0..127: a = 200 gives 200 - 73 = 127, a = 50 gives 50 -
  // 0, and a = -5 gives 0 - 0. Layers after the first therefore have two engine inputs per own
  // input.
  const int32_t inputs = i == 0 ? layer.input_dimension : 2 * layer.input_dimension;
  EngineDnnLayer twin;
  twin.n_inputs = inputs;
  twin.n_outputs = last ? outputs : 2 * outputs;
  // The two codings run opposite ways: own type 0 is ReLU, which is engine activation 1.
  twin.activation = (last && layer.activation_type != 0) ? 0 : 1;
  twin.weights.assign(static_cast<size_t>(twin.n_inputs) * twin.n_outputs, 0.0f);
  for (int32_t copy = 0; copy < (last ? 1 : 2); ++copy) {
    for (int32_t j = 0; j < outputs; ++j) {
      const int32_t column = copy * outputs + j;
      for (int32_t k = 0; k < layer.input_dimension; ++k) {
        const float w = static_cast<float>(OwnWeight(layer, j, k));
        if (i == 0) {
          twin.weights[k * twin.n_outputs + column] = w;
        } else {
          // With 3 own inputs, input 1 is read from engine inputs 1 and 4. For w = 2 and a = 200
          // they add 400 - 146 = 254, which is 2 * 127.
          twin.weights[k * twin.n_outputs + column] = w;
          twin.weights[(k + layer.input_dimension) * twin.n_outputs + column] = -w;
        }
      }
      // Lowering the bias by 127 is what turns a into a - 127 in the second copy. The loops push
      // biases in column order, so each lines up with its weights.
      twin.biases.push_back(static_cast<float>(OwnBias(layer, j) - (copy == 1 ? 127 : 0)));
    }
  }
  return twin;
}

// On refusal twin is left untouched and why holds the reason.
bool TwinOfWeightType(const TestNetwork& own, int32_t weight_type, TestNetwork* twin,
                      std::string* why) {
  if (!Twinnable(own, why)) return false;
  std::vector<EngineDnnLayer> layers;
  for (size_t i = 0; i < own.layers.size(); ++i) {
    layers.push_back(TwinLayer(own, i));
    // Only the storage changes: TwinLayer's weights stay input by input, and EngineChainModel
    // transposes and quantizes them.
    if (weight_type == 1) {
      layers.back().weight_type = 1;
      layers.back().layout = 1;
    }
  }
  *twin = EngineNetwork(EngineChainModel(layers), 1, own.layers.back().output_scale,
                        own.output_function);
  return true;
}

}  // namespace

bool EngineTwin(const TestNetwork& own, TestNetwork* twin, std::string* why) {
  return TwinOfWeightType(own, 0, twin, why);
}

bool Uint8EngineTwin(const TestNetwork& own, TestNetwork* twin, std::string* why) {
  return TwinOfWeightType(own, 1, twin, why);
}

BuiltNetwork::BuiltNetwork(const TestNetwork& network, int32_t frames_per_step,
                           int16_t left_context, int16_t right_context) {
  osvi::InitHeapArena(&arena_);
  // Zeroing leaves no patch and no rewind, so each step reads one window of left_context + 1 +
  // right_context consecutive frames.
  std::memset(&stacker_, 0, sizeof(stacker_));
  stacker_.stacked_frame_left_context = left_context;
  stacker_.stacked_frame_right_context = right_context;
  stacker_.stacked_frame_step = 1;
  stacker_.process_steps = 1;
  model_ = std::make_unique<osvi_testing::AlignedBytes>(network.ToBytes());
  // Must exist before the first load call, so that messages from all three stages end up in
  // errors_ and not in the test log.
  osvi_testing::StderrCapture capture;
  osvi::ReadBuffer reader = model_->Reader();
  int ok = 0;
  config_ = osvi::ReadNeuralNetConfig(&reader, nullptr, &ok, &arena_);
  // Each stage runs only if the one before gave a result, so a rejected model stops here without a
  // crash.
  if (config_ != nullptr) data_ = osvi::PopulateNeuralNetData(frames_per_step, config_, nullptr, &arena_);
  if (data_ != nullptr) state_ = osvi::AllocNeuralNetState(&stacker_, data_, &arena_);
  errors_ = capture.Take();
}

// Both engine releases use objects made with arena_, so the arena is freed last.
BuiltNetwork::~BuiltNetwork() {
  osvi::ReleaseNeuralNetStateEngine(state_);
  osvi::ReleaseNeuralNetDataEngine(data_);
  osvi::FreeArena(&arena_);
}

}  // namespace osvi_nn_testing
