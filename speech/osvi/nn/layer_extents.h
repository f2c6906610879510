// What a layer's kernel reads and writes, in elements, so the build can hold
// every read to the arrays and buffers behind it. Layers play one of three
// roles: the first layer reads the int16 network input, middle layers read
// int8 activations, and the last layer is always a dense int8 layer without
// scaling.
#ifndef OSVI_NN_LAYER_EXTENTS_H_
#define OSVI_NN_LAYER_EXTENTS_H_

#include <cstdint>

#include "speech/osvi/nn/neural_net_data.h"

namespace osvi {

enum class LayerRole { kFirst, kMiddle, kLast };

// v raised to a multiple of m (m > 0); values <= 0 are returned as they are.
inline int64_t RoundUpTo(int64_t v, int64_t m) { return v <= 0 ? v : (v + m - 1) / m * m; }

struct LayerExtents {
  int64_t weight_end;          // int8 weights the kernel needs, from the first
  int64_t weight_read_end;     // the same with the dot products' whole groups
  int64_t bias_count;          // int32 biases read per step
  bool biases_required;        // the kernel adds biases unconditionally
  int64_t input_end;           // input values read, from the first
  int64_t output_count;        // values written per step
};

// `input_patch_stride` is the first layer's padded patch stride (unused for
// other roles).
LayerExtents ComputeLayerExtents(const LayerData* layer, LayerRole role,
                                 int32_t input_patch_stride);

}  // namespace osvi

#endif  // OSVI_NN_LAYER_EXTENTS_H_
