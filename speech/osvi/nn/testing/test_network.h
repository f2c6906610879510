// Test support: networks described as plain values, written as model bytes
// with the record writer and built into data and state the way a model
// loader does.
#ifndef OSVI_NN_TESTING_TEST_NETWORK_H_
#define OSVI_NN_TESTING_TEST_NETWORK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/nn/neural_net_config.h"
#include "speech/osvi/nn/neural_net_data.h"
#include "speech/osvi/nn/neural_net_state.h"
#include "speech/osvi/data/testing/record_writer.h"

namespace osvi_nn_testing {

struct TestPatch {
  int8_t patch_rows = 0, patch_cols = 0, stride_rows = 0, stride_cols = 0;
  int16_t patch_node_depth = 0;
};

struct TestLayer {
  std::vector<int8_t> weights;  // written as bytes; weights_size is their count / bytes_per_weight
  std::vector<int32_t> biases;  // written as int32 (bytes_per_bias 4) unless bias_bytes is set
  std::vector<uint8_t> bias_bytes;  // raw bias blob, overriding `biases` when not empty
  int32_t output_scale = 1;
  int32_t input_dimension = 0;
  int32_t output_dimension = 0;
  int32_t weights_stride = 0;
  int8_t bytes_per_weight = 1;
  int8_t bytes_per_bias = 4;
  uint8_t activation_type = 0;
  int8_t patch_dimension = 0;
  uint8_t filter_type = 0;
  TestPatch patch;
  int16_t delay_before_output = 0;
  int32_t use_partial_input = 0;

  osvi_testing::Record ToRecord() const;
};

struct TestNetwork {
  std::vector<TestLayer> layers;
  int32_t output_function = 0;
  uint8_t model_type = 0;
  float qel_output_scale = 1.0f;
  std::vector<uint8_t> qel_model;

  // The NeuralNetConfig record, to nest in a model file.
  osvi_testing::Record ToRecord() const;
  osvi_testing::Bytes ToBytes() const;
};

// A DNN layer of an engine network: `weights` holds the logical
// n_inputs x n_outputs matrix, element (k, j) at k * n_outputs + j.
struct EngineDnnLayer {
  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t activation = 0;  // 0 linear, 1 ReLU, 2 softmax, 3 logistic, 4 tanh
  std::vector<float> weights;
  std::vector<float> biases;
  int32_t layout = 0;  // 1: the weights are stored transposed
  // 1: a uint8 layer; integer weights spanning at most 255 are stored
  // exactly, others quantized with their own smallest and largest value as
  // the range.
  int32_t weight_type = 0;
};

// The engine bytes (current version) of a chain of DNN layers: layer i has
// id i and reads connection i; layer 0 reads the network input.
std::vector<uint8_t> EngineChainModel(const std::vector<EngineDnnLayer>& layers);

// The engine bytes of a network of one uint8 convolution layer with one
// output and `filters` filters of `filter` values (all 1) over `inputs`
// inputs, applied at `convolutions` places: widths that size buffers and
// work far beyond what the few stored values suggest.
std::vector<uint8_t> EngineConvolutionNetwork(int32_t inputs, int32_t filters, int32_t filter,
                                              int32_t convolutions);

// A model-type-1 network around engine bytes: the two layers the speech
// library keeps of it, with the input divisor and the last layer's scale.
TestNetwork EngineNetwork(std::vector<uint8_t> qel_model, int32_t input_scale,
                          int32_t output_scale, int32_t output_function,
                          float qel_output_scale = 1.0f);

// The model-type-1 twin of an own network of dense int8 layers: engine
// float layers that compute the same last-layer values exactly, so the twin
// gives the same outputs step for step. Each hidden layer's clamped output
// min(max(a, 0), 127) is formed as relu(a) - relu(a - 127). It needs dense
// layers without delays or partial inputs, hidden layers with ReLU and an
// output_scale of 1, each layer reading exactly the previous one's outputs,
// and values small enough to be exact in float; `why` receives the reason
// when a network has no twin.
bool EngineTwin(const TestNetwork& own, TestNetwork* twin, std::string* why);

// The same twin with uint8 layers, their weights stored one row per output
// (the shape the engine's NEON build hands to the matrix multiplication):
// integer weights spanning at most 255 quantize exactly, but each layer
// quantizes its input to 8 bits, so the twin computes about the same
// values rather than the same ones.
bool Uint8EngineTwin(const TestNetwork& own, TestNetwork* twin, std::string* why);

// A dense layer with `rows` rows of `length` random weights, `stride` bytes
// apart (zeros behind each row), and optional random biases.
TestLayer DenseLayer(uint32_t seed, int32_t inputs, int32_t outputs, int32_t stride,
                     bool biases, int32_t output_scale);

// Reads, builds data and state: what a model loader and a recognizer do.
class BuiltNetwork {
 public:
  BuiltNetwork(const TestNetwork& network, int32_t frames_per_step, int16_t left_context,
               int16_t right_context);
  ~BuiltNetwork();
  BuiltNetwork(const BuiltNetwork&) = delete;
  BuiltNetwork& operator=(const BuiltNetwork&) = delete;

  bool read_ok() const { return config_ != nullptr; }
  const osvi::NeuralNetConfig* config() const { return config_; }
  osvi::NeuralNetData* data() const { return data_; }
  osvi::NeuralNetState* state() const { return state_; }
  // Everything written to standard error while reading and building.
  const std::string& errors() const { return errors_; }

 private:
  std::unique_ptr<osvi_testing::AlignedBytes> model_;
  osvi::MemoryArena arena_;
  osvi::FrontendToNNInputData stacker_;
  osvi::NeuralNetConfig* config_ = nullptr;
  osvi::NeuralNetData* data_ = nullptr;
  osvi::NeuralNetState* state_ = nullptr;
  std::string errors_;
};

}  // namespace osvi_nn_testing

#endif  // OSVI_NN_TESTING_TEST_NETWORK_H_
