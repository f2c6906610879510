/*
 * Runs one step of a layer: each output is a dot product of input and a weight row, plus a bias
 * with wrapping addition, then scaled, activated and clamped to int8. The three entry points serve
 * the first, middle and last layers, and the first two choose a kernel by filter type. Max pooling
 * only compares values, and the last layer keeps its int32 sums. Nothing here checks bounds; the
 * kernels rely on the build having checked the extents from ComputeLayerExtents. Only the
 * streaming convolution depends on what `out` held before the call.
 */
#include "speech/osvi/nn/layer_kernels.h"

#include <cstring>

#include "speech/osvi/math/int_arith.h"
#include "speech/osvi/nn/dot_product.h"
#include "speech/osvi/nn/layer_arith.h"
#include "speech/osvi/nn/layer_extents.h"
#include "speech/osvi/nn/temporal_filter.h"

namespace osvi {
namespace {

// Offsets are formed in int64: the build bounds them, but int32 products of
// model fields could wrap on the way.
// Without weights no row is ever read (the build saw to it).
inline const int8_t* Row(const LayerData* layer, int64_t row) {
  // Adding an offset to a null pointer would be undefined, even if the result were never read.
  if (layer->weights == nullptr) return nullptr;
  return layer->weights + row * WeightRowStep(layer);
}

void FirstDense(const int16_t* x, const LayerData* layer, int8_t* out) {
  for (int32_t k = 0; k < layer->output_dimension; ++k) {
    int32_t a = Int16Int8DotProduct(x, Row(layer, k), layer->input_dimension);
    // The one kernel here that tests for missing biases; ComputeLayerExtents marks them optional
    // for a dense first layer only.
    if (layer->biases != nullptr) a = WrapAdd32(a, layer->biases[k]);
    // With a scale of 300, a sum of 5000 gives 16 and 50000 gives 166, clamped to 127. A sum of
    // -5000 gives 0 for activation type 0 and -16 otherwise.
    out[k] = ScaleAndActivate(a, layer->output_scale, layer->activation_type);
  }
}

// Locally connected (own rows per patch) or shared (rows restart at every
// patch); outputs patch-major.
void FirstPatches(const int16_t* x, const LayerData* layer, int32_t stride, bool shared,
                  int8_t* out) {
  const TwoDPatchData& p = layer->patch;
  for (int32_t patch = 0; patch < p.num_patches; ++patch) {
    const int16_t* xp = x + static_cast<int64_t>(patch) * stride;
    for (int32_t j = 0; j < p.patch_node_depth; ++j) {
      const int64_t unit = static_cast<int64_t>(patch) * p.patch_node_depth + j;
      // At depth 2, patch 3 and j 1 the output is unit 7. Local patches use row 7 for it, shared
      // ones row 1, and the bias follows the row, not the unit.
      const int64_t row = shared ? j : unit;
      const int32_t a =
          WrapAdd32(Int16Int8DotProduct(xp, Row(layer, row), p.patch_size), layer->biases[row]);
      out[unit] = ScaleAndActivate(a, layer->output_scale, layer->activation_type);
    }
  }
}

// Outputs channel-major ([j][p]) over the patch positions; each step drops
// the oldest stride_patches positions and computes only the newest.
void FirstStreamingConv(const int16_t* x, const LayerData* layer, int32_t stride, int8_t* out) {
  const TwoDPatchData& p = layer->patch;
  const int32_t positions = p.num_patches;
  // Must lie between 0 and `positions`; a negative difference would become a huge size in the
  // memmove below.
  const int32_t fresh = p.stride_patches;
  for (int32_t j = 0; j < p.patch_node_depth; ++j) {
    // `out` must still hold the previous step's outputs. With 4 positions and 1 fresh, a channel a
    // b c d becomes b c d and a new value. The ranges can overlap, hence memmove.
    int8_t* channel = out + static_cast<int64_t>(j) * positions;
    std::memmove(channel, channel + fresh, static_cast<size_t>(positions - fresh));
    for (int32_t pos = positions - fresh; pos < positions; ++pos) {
      // `x` is the whole window, so the newest positions read its last patches.
      const int16_t* xp = x + static_cast<int64_t>(pos) * stride;
      const int32_t a =
          WrapAdd32(Int16Int8DotProduct(xp, Row(layer, j), p.patch_size), layer->biases[j]);
      channel[pos] = ScaleAndActivate(a, layer->output_scale, layer->activation_type);
    }
  }
}

void Int8Dense(const int8_t* x, const LayerData* layer, int8_t* out) {
  for (int32_t k = 0; k < layer->output_dimension; ++k) {
    const int32_t a =
        WrapAdd32(Int8DotProduct(x, Row(layer, k), layer->input_dimension), layer->biases[k]);
    out[k] = ScaleAndActivate(a, layer->output_scale, layer->activation_type);
  }
}

void Int8LocalPatches(const int8_t* x, const LayerData* layer, int8_t* out) {
  const TwoDPatchData& p = layer->patch;
  // Patches start at multiples of 16 values: a patch_size of 10 puts them at 0, 16 and 32.
  // ComputeLayerExtents assumes the same spacing, so the two must change together.
  const int64_t stride = RoundUpTo(p.patch_size, 16);
  for (int32_t patch = 0; patch < p.num_patches; ++patch) {
    const int8_t* xp = x + patch * stride;
    for (int32_t j = 0; j < p.patch_node_depth; ++j) {
      const int64_t unit = static_cast<int64_t>(patch) * p.patch_node_depth + j;
      const int32_t a =
          WrapAdd32(Int8DotProduct(xp, Row(layer, unit), p.patch_size), layer->biases[unit]);
      out[unit] = ScaleAndActivate(a, layer->output_scale, layer->activation_type);
    }
  }
}

// Element-wise maximum of patch_cols consecutive vectors of V values per
// patch; patches stride_cols vectors apart.
void Int8MaxPool(const int8_t* x, const LayerData* layer, int8_t* out) {
  const TwoDPatchData& p = layer->patch;
  const int64_t depth = p.patch_node_depth;
  for (int32_t patch = 0; patch < p.num_patches; ++patch) {
    const int8_t* xp = x + patch * depth * p.stride_cols;
    int8_t* op = out + patch * depth;
    for (int64_t v = 0; v < depth; ++v) {
      // Starting from the first vector rather than 0 keeps the result right when all values are
      // negative. Vectors (1, -4) and (2, -6) give (2, -4). No scale or activation is applied.
      int8_t m = xp[v];
      for (int32_t c = 1; c < p.patch_cols; ++c) {
        if (xp[c * depth + v] > m) m = xp[c * depth + v];
      }
      op[v] = m;
    }
  }
}

}  // namespace

void RunFirstLayerKernel(const int16_t* x, const LayerData* layer, int32_t input_patch_stride,
                         int8_t* out) {
  switch (layer->filter_type) {
    case kFilterDense:
      FirstDense(x, layer, out);
      break;
    case kFilterLocalPatches:
      FirstPatches(x, layer, input_patch_stride, /*shared=*/false, out);
      break;
    case kFilterSharedPatches:
      FirstPatches(x, layer, input_patch_stride, /*shared=*/true, out);
      break;
    case kFilterStreamingConv:
      FirstStreamingConv(x, layer, input_patch_stride, out);
      break;
    case kFilterTemporal:
      // The temporal filter takes weights_stride as its taps per output and does not use the patch
      // stride.
      Int16TemporalFilter(x, layer->weights, layer->biases, layer->output_dimension,
                          layer->weights_stride, layer->output_scale, layer->activation_type,
                          out);
      break;
    // Max pooling also lands here, leaving `out` as it was; the extents likewise count no outputs
    // for it.
    default:
      break;  // nothing written
  }
}

void RunInt8LayerKernel(const int8_t* x, const LayerData* layer, int8_t* out) {
  switch (layer->filter_type) {
    case kFilterDense:
      Int8Dense(x, layer, out);
      break;
    case kFilterLocalPatches:
      Int8LocalPatches(x, layer, out);
      break;
    case kFilterMaxPool:
      Int8MaxPool(x, layer, out);
      break;
    case kFilterTemporal:
      Int8TemporalFilter(x, layer->weights, layer->biases, layer->output_dimension,
                         layer->weights_stride, layer->output_scale, layer->activation_type, out);
      break;
    // Shared patches and the streaming convolution end here, as they are first-layer types only.
    default:
      break;  // nothing written
  }
}

// Ignores filter_type and output_scale, and needs biases for every output.
void RunLastLayerKernel(const int8_t* x, const LayerData* layer, int32_t* out) {
  for (int32_t k = 0; k < layer->output_dimension; ++k) {
    const int32_t t =
        WrapAdd32(Int8DotProduct(x, Row(layer, k), layer->input_dimension), layer->biases[k]);
    // A sum of -7 becomes 0 for activation type 0 and stays -7 for other types.
    out[k] = (layer->activation_type != 0 || t >= 0) ? t : 0;
  }
}

}  // namespace osvi
