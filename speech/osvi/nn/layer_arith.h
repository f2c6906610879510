// Small integer steps shared by the layer kernels.
#ifndef OSVI_NN_LAYER_ARITH_H_
#define OSVI_NN_LAYER_ARITH_H_

#include <cstdint>

#include "speech/osvi/math/int_arith.h"

namespace osvi {

// a / s truncating toward zero; s is never 0 (the build refuses a zero
// output scale). INT32_MIN / -1 wraps to INT32_MIN instead of trapping.
inline int32_t DivideTruncating(int32_t a, int32_t s) {
  return s == -1 ? WrapNeg32(a) : a / s;
}

inline int8_t ClampToInt8(int32_t a) {
  return static_cast<int8_t>(a > 127 ? 127 : (a < -128 ? -128 : a));
}

// Scale and activation of a layer output of filter types 0 to 4: ReLU first
// (activation type 0), then the division, then the int8 clamp.
inline int8_t ScaleAndActivate(int32_t a, int32_t output_scale, int32_t activation_type) {
  if (activation_type == 0 && a < 0) a = 0;
  return ClampToInt8(DivideTruncating(a, output_scale));
}

}  // namespace osvi

#endif  // OSVI_NN_LAYER_ARITH_H_
