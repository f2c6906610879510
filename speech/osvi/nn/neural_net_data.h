// A small network's derived data, built once per model and read-only after:
// per layer the sizes, weights and biases (pointing into the model buffer)
// and the patch geometry the kernels use. Everything a kernel will read is
// checked here against the arrays and buffers it reads from, so running a
// network built from any model bytes stays inside its memory.
#ifndef OSVI_NN_NEURAL_NET_DATA_H_
#define OSVI_NN_NEURAL_NET_DATA_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/nn/engine_adapter.h"
#include "speech/osvi/nn/neural_net_config.h"

namespace osvi {

// Filter types of a layer.
enum : int32_t {
  kFilterDense = 0,
  kFilterLocalPatches = 1,   // each patch its own weights
  kFilterSharedPatches = 2,  // a convolution; first layer only
  kFilterMaxPool = 3,        // int8 layers only
  kFilterStreamingConv = 4,  // convolution over time; first layer only
  kFilterTemporal = 5,       // per-channel temporal filter
};

// The largest network input and the largest sum of activation histories
// built, in values: a thousand times those of real models. Anything larger
// would only make every step clear or move megabytes.
constexpr int32_t kMaxNetworkBufferValues = 1 << 20;

enum : int32_t {
  kOwnNetwork = 0,
  kEngineNetwork = 1,
};

struct TwoDPatchData {
  int8_t patch_rows;
  int8_t patch_cols;
  int8_t stride_rows;
  int8_t stride_cols;
  int16_t patch_node_depth;  // outputs computed per patch
  int16_t patch_size;        // inputs per patch
  int16_t num_patches;
  int16_t stride_patches;  // new patch positions per step (streaming convolution)
};

struct LayerData {
  uint32_t weights_size;
  const int8_t* weights;
  uint32_t biases_size;
  const int32_t* biases;
  int32_t output_scale;
  int32_t input_dimension;
  int32_t output_dimension;
  int32_t weights_stride;
  int8_t bytes_per_weight;
  int8_t bytes_per_bias;
  int32_t activation_type;
  int16_t delay_before_output;
  int32_t filter_type;
  TwoDPatchData patch;
  int32_t use_partial_input;
};

struct NeuralNetData {
  int32_t num_layers;
  LayerData* layers;
  int8_t weight_type;
  int8_t bias_type;
  int32_t flags;
  int32_t model_type;
  EngineWrapper* qel_nn_config_wrapper;  // engine networks only
  float qel_output_scale;
  int32_t output_function;
};

// Builds the data of `config` (into `data`, or a record from `arena`).
// frames_per_step is the front end's stacker step for hotword networks and 0
// for the endpointer. Returns null, with a line on standard error, for a
// network that cannot be run. An engine network's data must be released
// with ReleaseNeuralNetDataEngine before the arena is freed.
NeuralNetData* PopulateNeuralNetData(int32_t frames_per_step, const NeuralNetConfig* config,
                                     NeuralNetData* data, MemoryArena* arena);

// Input steps between two outputs of a running network: the product of the
// non-zero layer delays, 1 when there is none. The build refuses products
// beyond int32.
int32_t FramesBetweenOutputs(const NeuralNetData* data);

// Deletes an engine network's configuration holder; null data or holders
// are ignored.
void ReleaseNeuralNetDataEngine(NeuralNetData* data);

// Row step of a layer's weights in int8 elements: weights_stride divided by
// bytes_per_weight when that is 1, 2, 4 or 8, otherwise 0.
int32_t WeightRowStep(const LayerData* layer);

// Values from one patch to the next in the network input, from the first
// layer's patch geometry.
int32_t PaddedInputPatchStride(const LayerData* first_layer);

// The int16 values a step reads: the first layer's input_dimension for dense
// and temporal layers, else its patch size raised to a multiple of 8 times
// its patch count. NeuralNetInputBufferSize is that raised to a multiple of
// 4: the zero-filled network input must hold that many values, since the
// int16 dot products read whole groups of 4.
int32_t NeuralNetInputSize(const NeuralNetData* data);
int32_t NeuralNetInputBufferSize(const NeuralNetData* data);

// output_dimension of the last layer.
int32_t NeuralNetNumOutputs(const NeuralNetData* data);

}  // namespace osvi

#endif  // OSVI_NN_NEURAL_NET_DATA_H_
