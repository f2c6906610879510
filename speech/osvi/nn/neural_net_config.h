// The small network's records as model files carry them: the network
// (headed by the int16 magic 128), its layers and their patch descriptions.
// Blobs point into the model buffer.
#ifndef OSVI_NN_NEURAL_NET_CONFIG_H_
#define OSVI_NN_NEURAL_NET_CONFIG_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/record_reader.h"

namespace osvi {

struct TwoDPatchConfig {
  int8_t patch_rows;         // 1, default 0
  int8_t patch_cols;         // 2, default 0
  int8_t stride_rows;        // 3, default 0
  int8_t stride_cols;        // 4, default 0
  int16_t patch_node_depth;  // 5, default 0
};

struct LayerConfig {
  uint32_t weights_size;               // 254, required: number of weights
  const int8_t* weights;               // 1, bytes_per_weight x weights_size, 16-aligned, padded
  uint32_t biases_size;                // 253, required
  const int32_t* biases;               // 2, bytes_per_bias x biases_size, 16-aligned, padded
  int32_t output_scale;                // 3, required
  int32_t input_dimension;             // 4, required
  int32_t output_dimension;            // 5, required
  int32_t weights_stride;              // 6, required: bytes per weight row (taps for type 5)
  int8_t bytes_per_weight;             // 7, required
  int8_t bytes_per_bias;               // 8, required
  uint8_t activation_type;             // 9, default 0 (ReLU)
  int8_t patch_dimension_DEPRECATED;   // 10, default 0
  int16_t patch_size_NOT_USED;         // 11, default 0
  int16_t num_patches_NOT_USED;        // 12, default 0
  int16_t patch_node_depth_NOT_USED;   // 13, default 0
  uint8_t filter_type;                 // 14, default 0
  TwoDPatchConfig patch_info;          // 15, inline, defaults
  int16_t delay_before_output;         // 16, default 0
  int32_t use_partial_input;           // 17, default 0
};

struct NeuralNetConfig {
  int32_t num_layers;         // 1, required
  LayerConfig* layers;        // 2, num_layers records, required
  int8_t weight_type;         // 3, required
  int8_t bias_type;           // 4, required
  int32_t flags;              // 5, required
  uint8_t model_type;         // 6, default 0: own network; 1: engine format
  uint32_t qel_model_size;    // 248, default 0
  const uint8_t* qel_model;   // 7, qel_model_size bytes, 16-aligned
  float qel_output_scale;     // 8, default 1.0
  int32_t output_function;    // 9, default 0
};

extern const RecordRecipe kTwoDPatchConfigRecipe;
extern const RecordRecipe kLayerConfigRecipe;
extern const RecordRecipe kNeuralNetConfigRecipe;

TwoDPatchConfig* ReadTwoDPatchConfig(ReadBuffer* buffer, TwoDPatchConfig* obj, int* ok,
                                     MemoryArena* arena);
LayerConfig* ReadLayerConfig(ReadBuffer* buffer, LayerConfig* obj, int* ok, MemoryArena* arena);
NeuralNetConfig* ReadNeuralNetConfig(ReadBuffer* buffer, NeuralNetConfig* obj, int* ok,
                                     MemoryArena* arena);

}  // namespace osvi

#endif  // OSVI_NN_NEURAL_NET_CONFIG_H_
