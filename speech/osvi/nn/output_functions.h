// Output functions that turn a network's last-layer accumulators into its
// result: posteriors in fixed point with `range` as 1.0 (32768 for Q15).
// Each takes the accumulators `values` (count of them) and the last layer's
// output scale, writes `out` and leaves the value behind each output as a
// float in `work`. `range` must be positive and `scale` non-zero (the model
// build refuses zero output scales).
#ifndef OSVI_NN_OUTPUT_FUNCTIONS_H_
#define OSVI_NN_OUTPUT_FUNCTIONS_H_

#include <cstdint>

namespace osvi {

// Single-precision softmax of values / scale; work receives the
// probabilities, out their integer part times range (at most range - 1).
void FloatSoftmax(const int32_t* values, int32_t count, int32_t scale, int32_t range,
                  uint16_t* out, float* work);

// Integer softmax: each value's distance below the maximum, in units of
// scale / 65536, goes through the fixed-point exponential FixedExp2p25; the
// results are normalised by their sum. The sum is kept in 64 bits, so any
// number of outputs is fine (a 32-bit sum wraps to 0 at 128 equal values).
void FixedSoftmax(const int32_t* values, int32_t count, int32_t scale, int32_t range,
                  uint16_t* out, float* work);

// Integer logistic function of values / scale, saturating at 32767.
void FixedSigmoid(const int32_t* values, int32_t count, int32_t scale, int32_t range,
                  uint16_t* out, float* work);

// floor(d * 65536 / scale) for a non-negative distance d, the scale taken as
// its unsigned 32-bit pattern, saturated to 32 bits: the fixed-point
// argument of the tables below.
uint32_t ScaledTableArgument(uint32_t d, int32_t scale);

// The piecewise approximations, exact as tabulated (32-bit wrapping
// arithmetic). FixedExp2p25(x) ~ 2^25 * exp(-x / 65536);
// FixedSigmoidNegativeTable(x) ~ 2^25 / (1 + exp(x / 65536)) and
// FixedSigmoidPositiveTable(x) ~ 2^25 / (1 + exp(-x / 65536)), both 2^24 at 0.
int32_t FixedExp2p25(uint32_t x);
int32_t FixedSigmoidNegativeTable(uint32_t x);
int32_t FixedSigmoidPositiveTable(uint32_t x);

}  // namespace osvi

#endif  // OSVI_NN_OUTPUT_FUNCTIONS_H_
