/*
 * Computes how far a layer's kernel reaches into its weights, biases and input, and how many
 * outputs it writes. ComputeLayerExtents settles the last layer first, then chooses by filter
 * type, with small helpers for rows, patches and temporal filters. Each case mirrors a loop in
 * layer_kernels.cc, so a change to a kernel's reads must be made here too. Products are formed in
 * int64 so that large model fields do not wrap.
 */
#include "speech/osvi/nn/layer_extents.h"

namespace osvi {
namespace {

// Rows of `length` weights, `row_step` apart; the dot product reads `group`
// at a time.
void RowReads(int64_t rows, int64_t length, int64_t row_step, int64_t group, LayerExtents* e) {
  if (rows <= 0 || length <= 0) return;
  // With 3 rows of 10 weights, 16 apart, and groups of 8, the kernel needs 2 * 16 + 10 = 42
  // weights but reads up to 48.
  e->weight_end = (rows - 1) * row_step + length;
  e->weight_read_end = (rows - 1) * row_step + RoundUpTo(length, group);
}

// Patches of `length` input values, `stride` apart, read `group` at a time.
int64_t PatchInputEnd(int64_t patches, int64_t stride, int64_t length, int64_t group) {
  if (patches <= 0 || length <= 0) return 0;
  return (patches - 1) * stride + RoundUpTo(length, group);
}

// One weight per input value: 2 taps for 8 outputs make 16 of each, with no rounding to groups.
void TemporalReads(const LayerData* layer, LayerExtents* e) {
  const int64_t values = static_cast<int64_t>(layer->weights_stride) * layer->output_dimension;
  e->weight_end = e->weight_read_end = values;
  e->input_end = values;
  e->bias_count = layer->output_dimension;
  e->output_count = layer->output_dimension;
}

}  // namespace

LayerExtents ComputeLayerExtents(const LayerData* layer, LayerRole role,
                                 int32_t input_patch_stride) {
  // Whatever a case leaves unset stays zero, meaning nothing is read or written.
  LayerExtents e = {0, 0, 0, false, 0, 0};
  const TwoDPatchData& p = layer->patch;
  const int64_t row_step = WeightRowStep(layer);
  const int64_t in = layer->input_dimension;
  const int64_t out = layer->output_dimension;
  const int64_t patch_outputs = static_cast<int64_t>(p.num_patches) * p.patch_node_depth;
  // Comes before the switch because the last layer's kernel ignores filter_type.
  if (role == LayerRole::kLast) {
    RowReads(out, in, row_step, 8, &e);
    e.bias_count = out;
    e.biases_required = true;
    e.input_end = RoundUpTo(in, 8);
    e.output_count = out;
    return e;
  }
  const bool first = role == LayerRole::kFirst;
  const int64_t group = first ? 4 : 8;
  switch (layer->filter_type) {
    case kFilterDense:
      RowReads(out, in, row_step, group, &e);
      e.bias_count = out;
      e.biases_required = !first;  // the first layer adds them only when present
      e.input_end = RoundUpTo(in, group);
      e.output_count = out;
      break;
    case kFilterLocalPatches:
      RowReads(patch_outputs, p.patch_size, row_step, group, &e);
      e.bias_count = patch_outputs;
      e.biases_required = true;
      e.input_end = first ? PatchInputEnd(p.num_patches, input_patch_stride, p.patch_size, 4)
                          : PatchInputEnd(p.num_patches, RoundUpTo(p.patch_size, 16),
                                          p.patch_size, 8);
      e.output_count = patch_outputs;
      break;
    case kFilterSharedPatches:
    case kFilterStreamingConv:
      if (!first) break;  // int8 layers write nothing for these
      // Every patch reuses the same rows, so the patch count extends the input but not the
      // weights.
      RowReads(p.patch_node_depth, p.patch_size, row_step, 4, &e);
      e.bias_count = p.patch_node_depth;
      e.biases_required = true;
      e.input_end = PatchInputEnd(p.num_patches, input_patch_stride, p.patch_size, 4);
      // For the streaming type this counts all positions, since its kernel also shifts the older
      // outputs in place.
      e.output_count = patch_outputs;
      break;
    case kFilterMaxPool:
      if (first) break;  // the first layer writes nothing for it
      // Pooling has no weights or biases. With 3 patches of 2 vectors, depth 4 and stride 1, the
      // input ends at 2 * 4 + 8 = 16.
      if (p.num_patches > 0 && p.patch_cols > 0 && p.patch_node_depth > 0) {
        e.input_end = (static_cast<int64_t>(p.num_patches) - 1) * p.patch_node_depth *
                          p.stride_cols +
                      static_cast<int64_t>(p.patch_cols) * p.patch_node_depth;
      }
      e.output_count = patch_outputs;
      break;
    case kFilterTemporal:
      TemporalReads(layer, &e);
      break;
    default:
      break;  // nothing read, nothing written
  }
  return e;
}

}  // namespace osvi
