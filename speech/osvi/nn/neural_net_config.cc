#include "speech/osvi/nn/neural_net_config.h"

#include <cstddef>

namespace osvi {

constexpr FieldRecipe kTwoDPatchConfigFields[] = {
    OSVI_SCALAR(TwoDPatchConfig, 1, patch_rows).Default(0),
    OSVI_SCALAR(TwoDPatchConfig, 2, patch_cols).Default(0),
    OSVI_SCALAR(TwoDPatchConfig, 3, stride_rows).Default(0),
    OSVI_SCALAR(TwoDPatchConfig, 4, stride_cols).Default(0),
    OSVI_SCALAR(TwoDPatchConfig, 5, patch_node_depth).Default(0),
};
constexpr RecordRecipe kTwoDPatchConfigRecipe = OSVI_RECORD(TwoDPatchConfig, kTwoDPatchConfigFields);

// Required fields are checked in this order, which is why the table does not
// follow the struct: the first missing one is the one named.
constexpr FieldRecipe kLayerConfigFields[] = {
    OSVI_SCALAR(LayerConfig, 254, weights_size).Required(),
    OSVI_SCALAR(LayerConfig, 7, bytes_per_weight).Required(),
    OSVI_BLOB(LayerConfig, 1, weights, /*count_id=*/254).WidthFrom(7).Align(16).Padded().Required(),
    OSVI_SCALAR(LayerConfig, 253, biases_size).Required(),
    OSVI_SCALAR(LayerConfig, 8, bytes_per_bias).Required(),
    OSVI_BLOB(LayerConfig, 2, biases, /*count_id=*/253).WidthFrom(8).Align(16).Padded().Required(),
    OSVI_SCALAR(LayerConfig, 3, output_scale).Required(),
    OSVI_SCALAR(LayerConfig, 4, input_dimension).Required(),
    OSVI_SCALAR(LayerConfig, 5, output_dimension).Required(),
    OSVI_SCALAR(LayerConfig, 6, weights_stride).Required(),
    OSVI_SCALAR(LayerConfig, 9, activation_type).Default(0),
    OSVI_SCALAR(LayerConfig, 10, patch_dimension_DEPRECATED).Default(0),
    OSVI_SCALAR(LayerConfig, 11, patch_size_NOT_USED).Default(0),
    OSVI_SCALAR(LayerConfig, 12, num_patches_NOT_USED).Default(0),
    OSVI_SCALAR(LayerConfig, 13, patch_node_depth_NOT_USED).Default(0),
    OSVI_SCALAR(LayerConfig, 14, filter_type).Default(0),
    OSVI_INLINE(LayerConfig, 15, patch_info, kTwoDPatchConfigRecipe),
    OSVI_SCALAR(LayerConfig, 16, delay_before_output).Default(0),
    OSVI_SCALAR(LayerConfig, 17, use_partial_input).Default(0),
};
constexpr RecordRecipe kLayerConfigRecipe = OSVI_RECORD(LayerConfig, kLayerConfigFields);

constexpr FieldRecipe kNeuralNetConfigFields[] = {
    OSVI_SCALAR(NeuralNetConfig, 1, num_layers).Required(),
    OSVI_RECORD_ARRAY(NeuralNetConfig, 2, layers, /*count_id=*/1, kLayerConfigRecipe).Required(),
    OSVI_SCALAR(NeuralNetConfig, 3, weight_type).Required(),
    OSVI_SCALAR(NeuralNetConfig, 4, bias_type).Required(),
    OSVI_SCALAR(NeuralNetConfig, 5, flags).Required(),
    OSVI_SCALAR(NeuralNetConfig, 6, model_type).Default(0),
    OSVI_SCALAR(NeuralNetConfig, 248, qel_model_size).Default(0),
    OSVI_BLOB(NeuralNetConfig, 7, qel_model, /*count_id=*/248).Align(16),
    OSVI_SCALAR(NeuralNetConfig, 8, qel_output_scale).Default(1.0f),
    OSVI_SCALAR(NeuralNetConfig, 9, output_function).Default(0),
};
constexpr RecordRecipe kNeuralNetConfigRecipe =
    OSVI_RECORD(NeuralNetConfig, kNeuralNetConfigFields).Magic(128);

TwoDPatchConfig* ReadTwoDPatchConfig(ReadBuffer* buffer, TwoDPatchConfig* obj, int* ok,
                                     MemoryArena* arena) {
  return ReadRecordAs(kTwoDPatchConfigRecipe, buffer, obj, ok, arena);
}

LayerConfig* ReadLayerConfig(ReadBuffer* buffer, LayerConfig* obj, int* ok, MemoryArena* arena) {
  return ReadRecordAs(kLayerConfigRecipe, buffer, obj, ok, arena);
}

NeuralNetConfig* ReadNeuralNetConfig(ReadBuffer* buffer, NeuralNetConfig* obj, int* ok,
                                     MemoryArena* arena) {
  return ReadRecordAs(kNeuralNetConfigRecipe, buffer, obj, ok, arena);
}

}  // namespace osvi
