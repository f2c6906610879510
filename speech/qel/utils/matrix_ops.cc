// The public operations: one NEON query per call picks the table of forms;
// the range reports are built from the table's own reductions.
#include "speech/qel/utils/matrix_ops.h"

#include <cfloat>

#include "speech/qel/utils/has_neon.h"
#include "speech/qel/utils/matrix_kernels.h"
#include "speech/qel/utils/scratch_buffer.h"

namespace qel {

namespace matrix_kernels {

// The choice is made anew on each call, so a test override takes effect from the next operation.
// Builds without the NEON kernels do not query the processor here.
const MatrixKernels& ActiveKernels() {
#if defined(OSVI_NEON_KERNELS)
  if (HasNeon()) return NeonKernels();
#endif
  return PortableKernels();
}

}  // namespace matrix_kernels

namespace {

using matrix_kernels::ActiveKernels;
using matrix_kernels::MatrixKernels;

void Product(const MatrixKernels& k, bool transposed, const MatrixView* a, const MatrixView* b,
             MatrixView* c, bool accumulate) {
  (transposed ? k.transposed_product : k.plain_product)(a, b, c, accumulate);
}

// Slot 0 receives the minimum and slot 1 the maximum, in two passes over the window.
void ReportRange(const MatrixKernels& k, const MatrixView* m, float* min_max) {
  min_max[0] = k.min(m);
  min_max[1] = k.max(m);
}

}  // namespace

void MatMulAccumulate(bool transposed, const MatrixView* a, const MatrixView* b, MatrixView* c,
                      float* min_max) {
  // The table is fetched once, so the product, its range and the addition all use the same form.
  const MatrixKernels& k = ActiveKernels();
  if (min_max == nullptr) {
    Product(k, transposed, a, b, c, /*accumulate=*/true);
    return;
  }
  // The range of the product alone: form it apart, then add it to C. The sum
  // added is the same as the one the accumulating product adds, so C gets
  // the same bits either way.
  const int rows = c->rows > 0 ? c->rows : 0;
  // Negative dimensions count as zero; cast to size_t unchanged, they would ask for an enormous
  // scratch array.
  const int cols = c->cols > 0 ? c->cols : 0;
  ScratchArray<float> scratch(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  MatrixView product = {scratch.get(), cols, rows, 0, 0, cols, rows};
  Product(k, transposed, a, b, &product, /*accumulate=*/false);
  // Must precede the addition: if C holds 10 and the product is -2, the range reports -2 and C
  // ends as 8.
  ReportRange(k, &product, min_max);
  k.add(c, &product, c);
}

void MatMul(bool transposed, const MatrixView* a, const MatrixView* b, MatrixView* c,
            float* min_max) {
  const MatrixKernels& k = ActiveKernels();
  Product(k, transposed, a, b, c, /*accumulate=*/false);
  // The range is read back from C, so C's window must match the product's shape, or elements the
  // product did not write would count too.
  if (min_max != nullptr) ReportRange(k, c, min_max);
}

void MatrixRowwiseMulAdd(const float* v, int count, const MatrixView* a, const MatrixView* b,
                         MatrixView* c, float* min_max) {
  const MatrixKernels& k = ActiveKernels();
  // C is overwritten before B is read, so B must not share C's storage, or the products would be
  // added to themselves.
  k.row_multiply(v, count, a, c);
  // Taken between the two steps: v = 2, A = 3 and B = 1 report 6 while C ends as 7. If count is
  // less than C's cols, the older values beyond it enter the range.
  if (min_max != nullptr) ReportRange(k, c, min_max);
  k.add(c, b, c);
}

void MatrixRowMultiply(const float* v, int count, const MatrixView* a, MatrixView* c) {
  ActiveKernels().row_multiply(v, count, a, c);
}

void MatrixCopy(const MatrixView* source, MatrixView* destination) {
  ActiveKernels().copy(source, destination);
}

void MatrixZero(MatrixView* m) { ActiveKernels().zero(m); }

void MatrixAdd(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  ActiveKernels().add(a, b, out);
}

void MatrixElementwiseProduct(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  ActiveKernels().elementwise_product(a, b, out);
}

void MatrixElementwiseMax(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  ActiveKernels().elementwise_max(a, b, out);
}

void MatrixOneMinus(const MatrixView* in, MatrixView* out) { ActiveKernels().one_minus(in, out); }

void MatrixSubtractScalar(const MatrixView* in, float v, MatrixView* out) {
  ActiveKernels().subtract_scalar(in, v, out);
}

// Here out comes before v, unlike in MatrixClampMax; the table entry takes v first, so the
// arguments are swapped on the way.
void MatrixClampMin(const MatrixView* in, MatrixView* out, float v) {
  ActiveKernels().clamp_min(in, v, out);
}

void MatrixClampMax(const MatrixView* in, float v, MatrixView* out) {
  ActiveKernels().clamp_max(in, v, out);
}

void MatrixSigmoid(const MatrixView* in, MatrixView* out) { ActiveKernels().sigmoid(in, out); }

void MatrixTanh(const MatrixView* in, MatrixView* out) { ActiveKernels().tanh(in, out); }

void MatrixExp(const MatrixView* in, MatrixView* out) { ActiveKernels().exp(in, out); }

bool MatrixIsZero(const MatrixView* m) { return ActiveKernels().is_zero(m); }

float MatrixMax(const MatrixView* m) { return ActiveKernels().max(m); }

float MatrixMin(const MatrixView* m) { return ActiveKernels().min(m); }

float MatrixSum(const MatrixView* m) { return ActiveKernels().sum(m); }

float MatrixMean(const MatrixView* m) {
  // The element count is multiplied as int before the conversion, so cols x rows must fit an int.
  // A 2 x 3 window summing to 12 gives 2.
  return MatrixSum(m) / static_cast<float>(m->cols * m->rows);
}

}  // namespace qel
