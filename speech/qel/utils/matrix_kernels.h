// The two forms of the matrix operations as tables of functions: the
// portable loops and, on ARM builds, the NEON intrinsics. The public
// operations (matrix_ops.h) pick a table per call; tests use the tables
// directly to compare the forms.
#ifndef SPEECH_QEL_UTILS_MATRIX_KERNELS_H_
#define SPEECH_QEL_UTILS_MATRIX_KERNELS_H_

#include "speech/qel/utils/matrix_view.h"

namespace qel {
namespace matrix_kernels {

struct MatrixKernels {
  // C = B x A, or C += B x A with `accumulate`, reading A as stored or
  // transposed (see MatMul).
  void (*plain_product)(const MatrixView* a, const MatrixView* b, MatrixView* c, bool accumulate);
  void (*transposed_product)(const MatrixView* a, const MatrixView* b, MatrixView* c,
                             bool accumulate);
  void (*row_multiply)(const float* v, int count, const MatrixView* a, MatrixView* c);
  void (*copy)(const MatrixView* source, MatrixView* destination);
  void (*zero)(MatrixView* m);
  void (*add)(const MatrixView* a, const MatrixView* b, MatrixView* out);
  void (*elementwise_product)(const MatrixView* a, const MatrixView* b, MatrixView* out);
  void (*elementwise_max)(const MatrixView* a, const MatrixView* b, MatrixView* out);
  void (*one_minus)(const MatrixView* in, MatrixView* out);
  void (*subtract_scalar)(const MatrixView* in, float v, MatrixView* out);
  void (*clamp_min)(const MatrixView* in, float v, MatrixView* out);
  void (*clamp_max)(const MatrixView* in, float v, MatrixView* out);
  void (*sigmoid)(const MatrixView* in, MatrixView* out);
  void (*tanh)(const MatrixView* in, MatrixView* out);
  void (*exp)(const MatrixView* in, MatrixView* out);
  bool (*is_zero)(const MatrixView* m);
  float (*max)(const MatrixView* m);
  float (*min)(const MatrixView* m);
  float (*sum)(const MatrixView* m);
};

const MatrixKernels& PortableKernels();
#if defined(OSVI_NEON_KERNELS)
const MatrixKernels& NeonKernels();
#endif
// The NEON table when this build has it and qel::HasNeon() holds, else the
// portable one.
const MatrixKernels& ActiveKernels();

// The formulas both forms share, element by element.
inline void StoreOrAdd(float* out, float value, bool accumulate) {
  *out = accumulate ? *out + value : value;
}
inline float ClampToThirty(float x) { return x > 30.0f ? 30.0f : (x < -30.0f ? -30.0f : x); }
float SigmoidOfClamped(float clamped);
float TanhOfClamped(float clamped);

}  // namespace matrix_kernels
}  // namespace qel

#endif  // SPEECH_QEL_UTILS_MATRIX_KERNELS_H_
