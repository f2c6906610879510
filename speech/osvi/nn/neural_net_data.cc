/*
 * Turns a network record into the data the kernels run on, refusing shapes and arrays that a
 * kernel would read or write past. The model type picks the path: an own network has its layers
 * copied and their patch geometry derived, then its buffer sizes and finally its kernel extents
 * checked, while an engine network is loaded by the engine and described by two layers that carry
 * only sizes and scales. The order matters, because each check relies on ranges settled by the one
 * before. The helpers at the end derive strides and sizes from the finished data, and some already
 * serve the checks.
 */
#include "speech/osvi/nn/neural_net_data.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/nn/layer_extents.h"

namespace osvi {
namespace {

constexpr int64_t kInt16Max = 32767;
constexpr int64_t kInt32Max = 2147483647;

// Asked before a 64-bit count is narrowed into one of the int16 patch fields.
bool FitsInt16(int64_t v) { return v >= -32768 && v <= kInt16Max; }

// Weights and biases are taken over as pointers, so the model buffer must outlive the network
// data. Of the patch only the depth is copied, as BuildPatch works out the rest and needs the
// stored depth to choose its way.
void CopyLayerFields(const LayerConfig* cfg, LayerData* layer) {
  layer->weights_size = cfg->weights_size;
  layer->weights = cfg->weights;
  layer->biases_size = cfg->biases_size;
  layer->biases = cfg->biases;
  layer->output_scale = cfg->output_scale;
  layer->input_dimension = cfg->input_dimension;
  layer->output_dimension = cfg->output_dimension;
  layer->weights_stride = cfg->weights_stride;
  layer->bytes_per_weight = cfg->bytes_per_weight;
  layer->bytes_per_bias = cfg->bytes_per_bias;
  layer->activation_type = cfg->activation_type;
  layer->filter_type = cfg->filter_type;
  layer->delay_before_output = cfg->delay_before_output;
  layer->use_partial_input = cfg->use_partial_input;
  layer->patch.patch_node_depth = cfg->patch_info.patch_node_depth;
}

// Patch shape, patch size, patch count and outputs per patch. Returns false
// (after the message) for shapes no kernel can walk.
bool BuildPatch(int index, const LayerConfig* cfg, LayerData* layer) {
  TwoDPatchData& p = layer->patch;
  const int d = cfg->patch_dimension_DEPRECATED;
  bool is_patch_layer = false;
  // A nonzero old-style dimension stands for a square patch with equal strides and wins over
  // patch_info: 4 gives 4 rows, 4 columns, strides of 4 and a patch size of 16. A layer marked
  // dense becomes a local patch layer by it.
  if (d != 0) {
    if (layer->filter_type == kFilterDense) layer->filter_type = kFilterLocalPatches;
    is_patch_layer = layer->filter_type != kFilterTemporal;
    p.patch_rows = p.patch_cols = p.stride_rows = p.stride_cols = static_cast<int8_t>(d);
  } else if (layer->filter_type != kFilterDense) {
    is_patch_layer = layer->filter_type != kFilterTemporal;
    p.patch_rows = cfg->patch_info.patch_rows;
    p.patch_cols = cfg->patch_info.patch_cols;
    p.stride_rows = cfg->patch_info.stride_rows;
    p.stride_cols = cfg->patch_info.stride_cols;
  }
  // Dense and temporal layers leave here without patch counts.
  if (!is_patch_layer) return true;
  if (p.patch_rows < 0 || p.patch_cols < 0 || p.stride_rows < 0 || p.stride_cols < 0 ||
      p.patch_node_depth < 0) {
    std::fprintf(stderr, "Layer %d has a negative patch shape.\n", index);
    return false;
  }
  // With the shape known to be non-negative, the size is at most 127 * 127 = 16129, so it fits
  // int16 and needs no check of its own below.
  const int64_t patch_size = d != 0 ? static_cast<int64_t>(d) * d
                                    : static_cast<int64_t>(p.patch_rows) * p.patch_cols;
  const int64_t in = layer->input_dimension;
  const int64_t out = layer->output_dimension;
  int64_t num_patches;
  int64_t depth = p.patch_node_depth;
  // With a stored depth the patches follow from the outputs: 64 outputs at depth 16 make 4
  // patches. A remainder is dropped.
  if (depth != 0) {
    num_patches = out / depth;
  } else {
    // Without a depth the patches follow from the input: 64 inputs in patches of 16 make 4, and 32
    // outputs then give a depth of 8. This test keeps both divisions away from zero, since an
    // input of at least one patch yields num_patches of 1 or more.
    if (patch_size == 0 || in < patch_size) {
      std::fprintf(stderr, "Layer %d patch size %lld does not fit its input_dimension %lld.\n",
                   index, static_cast<long long>(patch_size), static_cast<long long>(in));
      return false;
    }
    num_patches = in / patch_size;
    depth = out / num_patches;
  }
  // The dimensions are 32-bit, so either quotient may be too large for the fields it goes into.
  if (!FitsInt16(num_patches) || !FitsInt16(depth)) {
    std::fprintf(stderr, "Layer %d patch counts do not fit in 16 bits.\n", index);
    return false;
  }
  p.patch_size = static_cast<int16_t>(patch_size);
  p.num_patches = static_cast<int16_t>(num_patches);
  p.patch_node_depth = static_cast<int16_t>(depth);
  return true;
}

// Holds the extents a layer's kernel will touch against what is really there: weights, biases,
// input values and outputs. The caller passes one layer as both layer and out_layer, so the
// weights must be copied before the pointer is replaced.
bool CheckArrays(int index, const LayerData* layer, const LayerExtents& e, int64_t input_size,
                 MemoryArena* arena, LayerData* out_layer) {
  // Null weights or a width of zero or less count as no bytes, which passes only for a kernel that
  // needs none.
  const int64_t weight_bytes =
      layer->weights == nullptr || layer->bytes_per_weight <= 0
          ? 0
          : static_cast<int64_t>(layer->bytes_per_weight) * layer->weights_size;
  // Compares with the true weights, not the padding, so that padding can cover the overrun of a
  // grouped read but not replace missing weights.
  if (e.weight_end > weight_bytes) {
    std::fprintf(stderr, "Layer %d weights hold %lld bytes, its kernel reads %lld.\n", index,
                 static_cast<long long>(weight_bytes), static_cast<long long>(e.weight_end));
    return false;
  }
  // The dot products read whole groups: a last row that ends near the blob's
  // end may read up to 7 bytes past it. When that passes the blob's padding
  // (which lies in the model buffer), the rows are copied with zeros behind.
  const int64_t padded_bytes =
      weight_bytes == 0 ? 0
                        : static_cast<int64_t>(layer->bytes_per_weight) *
                              RoundUpTo(layer->weights_size, 8);
  // For 12 one-byte weights the padded size is 16: a kernel reading up to 16 uses the blob in
  // place, one reading further gets the copy.
  if (e.weight_read_end > padded_bytes) {
    // The arena block is zeroed and as long as the furthest read, so only the true weights need
    // copying and zeros follow them. It belongs to the arena and is not freed separately.
    int8_t* copy = static_cast<int8_t*>(
        ArenaAlloc(arena, 16, static_cast<size_t>(e.weight_read_end), /*zero=*/1));
    if (copy == nullptr) {
      std::fprintf(stderr, "Failed to alloc the weights of layer %d.\n", index);
      return false;
    }
    std::memcpy(copy, layer->weights, static_cast<size_t>(weight_bytes));
    out_layer->weights = copy;
  }
  const int64_t bias_bytes =
      layer->biases == nullptr || layer->bytes_per_bias <= 0
          ? 0
          : static_cast<int64_t>(layer->bytes_per_bias) * layer->biases_size;
  // Null biases are accepted when the kernel can do without them. Biases that are present must
  // suffice even where they are optional.
  const bool reads_biases = e.bias_count > 0 && (e.biases_required || layer->biases != nullptr);
  // Kernels read 4 bytes per bias whatever the record's width says: two biases of width 4 hold the
  // 8 bytes needed, two of width 1 hold 2 and are refused.
  if (reads_biases && 4 * e.bias_count > bias_bytes) {
    std::fprintf(stderr, "Layer %d biases hold %lld bytes, its kernel reads %lld.\n", index,
                 static_cast<long long>(bias_bytes), static_cast<long long>(4 * e.bias_count));
    return false;
  }
  if (e.input_end > input_size) {
    std::fprintf(stderr, "Layer %d reads %lld input values of %lld.\n", index,
                 static_cast<long long>(e.input_end), static_cast<long long>(input_size));
    return false;
  }
  if (e.output_count > layer->output_dimension) {
    std::fprintf(stderr, "Layer %d writes %lld values for %d outputs.\n", index,
                 static_cast<long long>(e.output_count), layer->output_dimension);
    return false;
  }
  return true;
}

// Fills one layer and checks what can be judged without its neighbours. The copy comes first
// because the checks and BuildPatch work on the layer, not on the record.
bool BuildLayer(int index, int32_t frames_per_step, const LayerConfig* cfg, LayerData* layer) {
  CopyLayerFields(cfg, layer);
  if (layer->delay_before_output < 0) {
    std::fprintf(stderr, "Layer %d delay_before_output %d is negative.\n", index,
                 layer->delay_before_output);
    return false;
  }
  if (frames_per_step > 1 && layer->delay_before_output != 0) {
    std::fprintf(stderr, "Layer %d delay_before_output %d needs a stacker step of 1, not %d.\n",
                 index, layer->delay_before_output, frames_per_step);
    return false;
  }
  // Must come before BuildPatch, which divides these dimensions and would derive negative counts
  // from them.
  if (layer->input_dimension < 0 || layer->output_dimension < 0 || layer->weights_stride < 0) {
    std::fprintf(stderr, "Layer %d has a negative dimension or weights_stride.\n", index);
    return false;
  }
  if (!BuildPatch(index, cfg, layer)) return false;
  // Only a streaming convolution in layer 0 takes its step from the stacker. It needs num_patches
  // from BuildPatch: with 20 positions a step of 2 is stored and 21 is refused. As num_patches
  // fits int16, the accepted step does too.
  if (index == 0 && layer->filter_type == kFilterStreamingConv) {
    if (frames_per_step < 0 || frames_per_step > layer->patch.num_patches) {
      std::fprintf(stderr, "Layer 0 steps %d of its %d patch positions.\n", frames_per_step,
                   layer->patch.num_patches);
      return false;
    }
    layer->patch.stride_patches = static_cast<int16_t>(frames_per_step);
  }
  if (layer->output_scale == 0) {
    std::fprintf(stderr, "Layer %d output_scale is 0.\n", index);
    return false;
  }
  return true;
}

// Sizes of the buffers behind a step: the network input, which callers
// clear for every window, and the activation histories, which move by a
// layer's outputs every step. Both are held to kMaxNetworkBufferValues.
bool CheckSizes(const NeuralNetData* data) {
  const LayerData& first = data->layers[0];
  const bool plain_input =
      first.filter_type == kFilterDense || first.filter_type == kFilterTemporal;
  // Each patch is padded to a multiple of 8, so 10 patches of 20 values take 240, not 200. This
  // has to agree with NeuralNetInputBufferSize, whose narrowing to 32 bits relies on this limit.
  const int64_t input =
      plain_input ? RoundUpTo(first.input_dimension, 4)
                  : RoundUpTo(first.patch.patch_size, 8) * first.patch.num_patches;
  // Layer 0 is left out because it reads the network input and has no history.
  int64_t activations = 0;
  for (int i = 1; i < data->num_layers; ++i) {
    activations += RoundUpTo(data->layers[i].input_dimension, 8);
  }
  if (input > kMaxNetworkBufferValues || activations > kMaxNetworkBufferValues) {
    std::fprintf(stderr, "The network's input of %lld values or its activations of %lld values "
                 "exceed %d.\n", static_cast<long long>(input),
                 static_cast<long long>(activations), kMaxNetworkBufferValues);
    return false;
  }
  int64_t product = 1;
  for (int i = 0; i < data->num_layers; ++i) {
    const int64_t delay = data->layers[i].delay_before_output;
    // A delay of 0 adds no factor, so delays of 2, 0 and 3 make 6. Testing after each step keeps
    // the 64-bit product from overflowing, as the next factor has at most 15 bits.
    if (delay != 0) product *= delay;
    if (product > kInt32Max) {
      std::fprintf(stderr, "The layer delays multiply to more than 2147483647 steps.\n");
      return false;
    }
  }
  return true;
}

// Every kernel read against the arrays and buffers behind it.
bool CheckKernels(NeuralNetData* data, MemoryArena* arena) {
  const int n = data->num_layers;
  // Taken from layer 0 and used for the extents of all layers, so layer 0 must be built already.
  const int32_t stride = PaddedInputPatchStride(&data->layers[0]);
  for (int i = 0; i < n; ++i) {
    LayerData* layer = &data->layers[i];
    // There are at least two layers by now, so the first one is never also the last.
    const LayerRole role = i == 0 ? LayerRole::kFirst
                                  : (i == n - 1 ? LayerRole::kLast : LayerRole::kMiddle);
    const LayerExtents e = ComputeLayerExtents(layer, role, stride);
    // The sizes match those CheckSizes counted: the input buffer for layer 0 and a history padded
    // to 8 for the others.
    const int64_t input_size = i == 0 ? NeuralNetInputBufferSize(data)
                                      : RoundUpTo(layer->input_dimension, 8);
    // BuildPatch lets zero columns through when the record gives a depth, so a pooling layer is
    // checked for them here.
    if (role == LayerRole::kMiddle && layer->filter_type == kFilterMaxPool &&
        e.output_count > 0 && layer->patch.patch_cols < 1) {
      std::fprintf(stderr, "Layer %d pools over %d columns.\n", i, layer->patch.patch_cols);
      return false;
    }
    if (!CheckArrays(i, layer, e, input_size, arena, layer)) return false;
  }
  return true;
}

// Builds all layers before the network-wide checks, because those need the layer sizes together.
// On failure the result is null and data may be partly filled; what was taken from the arena stays
// there.
NeuralNetData* PopulateOwnNetwork(int32_t frames_per_step, const NeuralNetConfig* config,
                                  NeuralNetData* data, MemoryArena* arena) {
  if (config->num_layers < 2 || config->layers == nullptr) {
    std::fprintf(stderr, "A network needs at least two layers, not %d.\n", config->num_layers);
    return nullptr;
  }
  if (config->num_layers > 65535) {
    std::fprintf(stderr, "A network has at most 65535 layers, not %d.\n", config->num_layers);
    return nullptr;
  }
  data->num_layers = config->num_layers;
  data->weight_type = config->weight_type;
  data->bias_type = config->bias_type;
  data->flags = config->flags;
  data->model_type = kOwnNetwork;
  // Null marks that there is no engine to delete, which makes ReleaseNeuralNetDataEngine do
  // nothing for this network.
  data->qel_nn_config_wrapper = nullptr;
  data->qel_output_scale = config->qel_output_scale;
  data->output_function = config->output_function;
  if (!AllocArrayOf(0, data->num_layers, 1, 16, &data->layers, arena)) {
    std::fprintf(stderr, "Failed to alloc NeuralNetData.layers.\n");
    return nullptr;
  }
  for (int i = 0; i < data->num_layers; ++i) {
    if (!BuildLayer(i, frames_per_step, &config->layers[i], &data->layers[i])) return nullptr;
  }
  if (!CheckSizes(data) || !CheckKernels(data, arena)) return nullptr;
  return data;
}

NeuralNetData* PopulateEngineNetwork(const NeuralNetConfig* config, NeuralNetData* data,
                                     MemoryArena* arena) {
  // Clears the struct first so that an early return leaves a null wrapper behind. An engine still
  // held by a reused struct must therefore be released before this call.
  std::memset(data, 0, sizeof(*data));
  data->model_type = kEngineNetwork;
  data->qel_output_scale = config->qel_output_scale;
  data->output_function = config->output_function;
  if (config->num_layers != 2 || config->layers == nullptr) {
    std::fprintf(stderr, "An engine network needs exactly two layers, not %d.\n",
                 config->num_layers);
    return nullptr;
  }
  // The run divides the input by layer 0's scale and the output function
  // divides by layer 1's.
  for (int i = 0; i < 2; ++i) {
    if (config->layers[i].output_scale == 0) {
      std::fprintf(stderr, "Layer %d output_scale is 0.\n", i);
      return nullptr;
    }
  }
  // From here data owns the engine object, and a later failure has to release it before returning
  // null.
  data->qel_nn_config_wrapper = LoadEngineConfig(config->qel_model, config->qel_model_size);
  if (data->qel_nn_config_wrapper == nullptr) {
    std::fprintf(stderr, "Failed to load the engine network.\n");
    return nullptr;
  }
  data->num_layers = 2;
  if (!AllocArrayOf(0, 2, 1, 16, &data->layers, arena)) {
    std::fprintf(stderr, "Failed to alloc NeuralNetData.layers.\n");
    ReleaseNeuralNetDataEngine(data);
    return nullptr;
  }
  // The sizes come from the loaded engine, not from the record, whose two layers supply only their
  // scales.
  data->layers[0].input_dimension = EngineConfigInputs(data->qel_nn_config_wrapper);
  data->layers[0].output_scale = config->layers[0].output_scale;
  data->layers[1].output_dimension = EngineConfigOutputs(data->qel_nn_config_wrapper);
  data->layers[1].output_scale = config->layers[1].output_scale;
  return data;
}

}  // namespace

// Returns null for a null config without a message, and for other failures after one. A null data
// is taken from the arena, otherwise the caller's struct is filled and returned. An engine network
// makes no use of frames_per_step.
NeuralNetData* PopulateNeuralNetData(int32_t frames_per_step, const NeuralNetConfig* config,
                                     NeuralNetData* data, MemoryArena* arena) {
  if (config == nullptr) return nullptr;
  // Tested before the allocation, so an unknown type takes nothing from the arena.
  if (config->model_type != kOwnNetwork && config->model_type != kEngineNetwork) {
    std::fprintf(stderr, "Unknown model_type %d.\n", config->model_type);
    return nullptr;
  }
  if (data == nullptr) {
    data = static_cast<NeuralNetData*>(ArenaAlloc(arena, 16, sizeof(NeuralNetData), 1));
    if (data == nullptr) {
      std::fprintf(stderr, "Failed to alloc NeuralNetData.\n");
      return nullptr;
    }
  }
  if (config->model_type == kEngineNetwork) return PopulateEngineNetwork(config, data, arena);
  return PopulateOwnNetwork(frames_per_step, config, data, arena);
}

int32_t FramesBetweenOutputs(const NeuralNetData* data) {
  int64_t product = 1;
  for (int i = 0; i < data->num_layers; ++i) {
    const int64_t delay = data->layers[i].delay_before_output;
    if (delay != 0) product *= delay;
  }
  // CheckSizes has already held an own network's product to this limit, so the clamp leaves it
  // unchanged. With no delays the result is 1.
  return product > kInt32Max ? static_cast<int32_t>(kInt32Max) : static_cast<int32_t>(product);
}

void ReleaseNeuralNetDataEngine(NeuralNetData* data) {
  if (data == nullptr || data->qel_nn_config_wrapper == nullptr) return;
  DeleteEngineWrapper(data->qel_nn_config_wrapper);
  // Clearing the pointer makes a second release harmless. The layers belong to the arena and are
  // left alone.
  data->qel_nn_config_wrapper = nullptr;
}

// Converts the stride from bytes to weights so a kernel can step a typed pointer: 48 bytes are 24
// weights of 2 bytes or 12 of 4. Other widths give 0.
int32_t WeightRowStep(const LayerData* layer) {
  switch (layer->bytes_per_weight) {
    case 1:
      return layer->weights_stride;
    case 2:
      return layer->weights_stride >> 1;
    case 4:
      return layer->weights_stride >> 2;
    case 8:
      return layer->weights_stride >> 3;
    default:
      return 0;
  }
}

int32_t PaddedInputPatchStride(const LayerData* first_layer) {
  const TwoDPatchData& p = first_layer->patch;
  // Overlapping patches share columns, so the next one starts stride_cols padded columns later: 40
  // rows with a column stride of 1 give 40. Otherwise patches lie one behind the other and the
  // step is a whole padded patch, 320 for 40 rows by 8 columns.
  if (p.stride_cols < p.patch_cols) {
    return static_cast<int32_t>(RoundUpTo(RoundUpTo(p.patch_rows, 4), 8) * p.stride_cols);
  }
  return static_cast<int32_t>(RoundUpTo(RoundUpTo(p.patch_size, 4), 8));
}

int32_t NeuralNetInputSize(const NeuralNetData* data) {
  const LayerData& first = data->layers[0];
  if (first.filter_type == kFilterDense || first.filter_type == kFilterTemporal) {
    return first.input_dimension;
  }
  return static_cast<int32_t>(RoundUpTo(RoundUpTo(first.patch.patch_size, 4), 8) *
                              first.patch.num_patches);
}

int32_t NeuralNetInputBufferSize(const NeuralNetData* data) {
  // Matters for dense and temporal inputs, where 6 values become 8. Patch inputs are already a
  // multiple of 8.
  return static_cast<int32_t>(RoundUpTo(NeuralNetInputSize(data), 4));
}

// Needs at least one layer, as it reads the last one without a check.
int32_t NeuralNetNumOutputs(const NeuralNetData* data) {
  return data->layers[data->num_layers - 1].output_dimension;
}

}  // namespace osvi
