// The per-layer kernels of a network step, by filter type. Each writes the
// layer's new outputs to `out`; the caller keeps the output histories.
#ifndef OSVI_NN_LAYER_KERNELS_H_
#define OSVI_NN_LAYER_KERNELS_H_

#include <cstdint>

#include "speech/osvi/nn/neural_net_data.h"

namespace osvi {

// The first layer, on the int16 network input; patches are
// `input_patch_stride` values apart.
void RunFirstLayerKernel(const int16_t* x, const LayerData* layer, int32_t input_patch_stride,
                         int8_t* out);

// A middle layer, on int8 activations.
void RunInt8LayerKernel(const int8_t* x, const LayerData* layer, int8_t* out);

// The last layer: dense, raw accumulators (negative ones dropped for
// activation type 0), no scaling.
void RunLastLayerKernel(const int8_t* x, const LayerData* layer, int32_t* out);

}  // namespace osvi

#endif  // OSVI_NN_LAYER_KERNELS_H_
