// Per-channel temporal filters: with C channels and T taps the input holds T
// frames of C values (frame-major) and the weights T x C values in the same
// layout; channel k sums weights[k + t*C] * x[k + t*C] over t < T (32-bit
// wrapping), adds biases[k] when there are biases, divides by the output
// scale (truncating), clamps to int8 and, for activation type 0, drops
// negative results.
#ifndef OSVI_NN_TEMPORAL_FILTER_H_
#define OSVI_NN_TEMPORAL_FILTER_H_

#include <cstdint>

namespace osvi {

// output_scale must not be 0. biases may be null.
void Int16TemporalFilter(const int16_t* x, const int8_t* weights, const int32_t* biases,
                         int32_t channels, int32_t taps, int32_t output_scale,
                         int32_t activation_type, int8_t* out);

// The int8-input form, NEON when CpuHasNeon() holds. The NEON form differs on
// the channels it takes eight at a time (the largest multiple of 8 not above
// the channel count): there the sum plus bias is multiplied in single
// precision by the float reciprocal of the scale (1.0 / scale in double,
// converted), truncated back to an integer with saturation, clamped to int8,
// and made non-negative unless the activation type is exactly 1. The other
// channels follow the integer rule above.
void Int8TemporalFilter(const int8_t* x, const int8_t* weights, const int32_t* biases,
                        int32_t channels, int32_t taps, int32_t output_scale,
                        int32_t activation_type, int8_t* out);

void Int8TemporalFilterPortable(const int8_t* x, const int8_t* weights, const int32_t* biases,
                                int32_t channels, int32_t taps, int32_t output_scale,
                                int32_t activation_type, int8_t* out);
#if defined(OSVI_NEON_KERNELS)
void Int8TemporalFilterNeon(const int8_t* x, const int8_t* weights, const int32_t* biases,
                            int32_t channels, int32_t taps, int32_t output_scale,
                            int32_t activation_type, int8_t* out);
#endif

// The integer rule for channels first .. channels - 1, shared by both forms.
void Int8TemporalFilterChannels(const int8_t* x, const int8_t* weights, const int32_t* biases,
                                int32_t first, int32_t channels, int32_t taps,
                                int32_t output_scale, int32_t activation_type, int8_t* out);

}  // namespace osvi

#endif  // OSVI_NN_TEMPORAL_FILTER_H_
