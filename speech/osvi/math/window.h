// Analysis windows and the pre-emphasis pair of the front end; the echo
// canceller builds its windows here too.
#ifndef OSVI_MATH_WINDOW_H_
#define OSVI_MATH_WINDOW_H_

#include <cstdint>

namespace osvi {

enum WindowFormat : int32_t {
  kWindowFloat = 0,  // float32 values
  kWindowQ12 = 1,    // int16 values, 4096 = 1.0
};

// Fills out[0 .. n) with the periodic Hann window sampled at bin centres,
// w[i] = 0.5 - 0.5 cos((i + 0.5) 2 pi / n), or its square root when use_sqrt
// is set. `out` holds float32 for kWindowFloat and int16 for kWindowQ12; any
// other format, and n <= 0, writes nothing.
void InitWindow(int32_t n, int32_t format, void* out, int32_t use_sqrt);

// The Q12 value of a float, rounded half up, as the window and pre-emphasis
// tables store it: floor(v * 4096 + 0.5) with the product in single
// precision. Out-of-range values saturate; callers that must refuse them
// check Q12FitsInt16 first.
int16_t FloatToQ12(float v);
bool Q12FitsInt16(float v);

// The pre-emphasis coefficient p and 1 - p in Q12.
void ComputePreemphasis(float coefficient, int16_t* out_preemp, int16_t* out_one_minus);

}  // namespace osvi

#endif  // OSVI_MATH_WINDOW_H_
