#include "speech/osvi/math/window.h"

#include <math.h>

#include "speech/osvi/math/int_arith.h"

namespace osvi {

namespace {

double Q12Rounded(float v) { return floor(static_cast<double>(v * 4096.0f) + 0.5); }

}  // namespace

int16_t FloatToQ12(float v) { return SaturatingToInt16(Q12Rounded(v)); }

bool Q12FitsInt16(float v) {
  const double q = Q12Rounded(v);
  return q >= -32768.0 && q <= 32767.0;  // false for NaN
}

void InitWindow(int32_t n, int32_t format, void* out, int32_t use_sqrt) {
  if (n <= 0 || (format != kWindowFloat && format != kWindowQ12)) return;
  // The angle step is formed in single precision and widened; the cosine
  // and the rest are double.
  const double step = static_cast<double>(6.2831855f / static_cast<float>(n));
  for (int32_t i = 0; i < n; ++i) {
    float w = static_cast<float>(0.5 - 0.5 * cos((i + 0.5) * step));
    if (use_sqrt) w = sqrtf(w);
    if (format == kWindowFloat) {
      static_cast<float*>(out)[i] = w;
    } else {
      static_cast<int16_t*>(out)[i] = FloatToQ12(w);
    }
  }
}

void ComputePreemphasis(float coefficient, int16_t* out_preemp, int16_t* out_one_minus) {
  *out_preemp = FloatToQ12(coefficient);
  *out_one_minus = FloatToQ12(1.0f - coefficient);
}

}  // namespace osvi
