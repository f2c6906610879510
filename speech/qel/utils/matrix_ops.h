// The float matrix operations of the engine's layers. Each exists in a
// portable form and in a four-lane NEON form; every call picks one by the
// engine's NEON query (qel::HasNeon). Shapes are not validated: callers pass
// windows whose shapes agree as stated. Output windows may be the input
// windows (in-place use) for every element-wise operation and activation.
//
// Summation orders are fixed, since layer outputs depend on them in the last
// bits:
// - the plain product sums each output over the inner index in order, in both
//   forms, so both give the same bits;
// - the transposed product and MatrixSum sum in order in the portable form;
//   the NEON form keeps four lane sums over the first multiple of four
//   elements, combines them as (lane0 + lane1) + (lane2 + lane3) and then
//   adds the rest in order;
// - maxima and minima select with strict comparisons in both forms, so a NaN
//   is never selected and both forms agree.
// Multiplications and additions are separate roundings (no fused
// multiply-add). The NEON forms flush denormal inputs and results to zero;
// the portable forms keep them.
#ifndef SPEECH_QEL_UTILS_MATRIX_OPS_H_
#define SPEECH_QEL_UTILS_MATRIX_OPS_H_

#include "speech/qel/utils/matrix_view.h"

namespace qel {

// Products with A the weights, B the input rows and C the output:
// C (B.rows x A.cols) = B (B.rows x inner) x A (inner x A.cols).
// Not transposed, A is read as stored and the inner length is A.rows.
// Transposed, A is stored with one row of A.total_rows floats per logical
// column (see TransposedColumn), A.cols counts the output columns from
// A.col_offset on, and the inner length is B.cols.
//
// C += B x A. With `min_max` (two floats), the smallest and largest element
// of the product alone (not of C after the addition) are written there first;
// FLT_MAX and -FLT_MAX when C is empty.
void MatMulAccumulate(bool transposed, const MatrixView* a, const MatrixView* b, MatrixView* c,
                      float* min_max = nullptr);
// C = B x A. With `min_max`, the range of C over its window afterwards.
void MatMul(bool transposed, const MatrixView* a, const MatrixView* b, MatrixView* c,
            float* min_max = nullptr);

// C[i][k] = v[k] x A[i][k] for i < A.rows, k < count; then C += B over C's
// window. With `min_max`, the range of the products over C's window, before
// B is added.
void MatrixRowwiseMulAdd(const float* v, int count, const MatrixView* a, const MatrixView* b,
                         MatrixView* c, float* min_max = nullptr);
// C[i][k] = v[k] x A[i][k] for i < A.rows, k < count.
void MatrixRowMultiply(const float* v, int count, const MatrixView* a, MatrixView* c);

// Copies `cols` floats of each of the source's `rows` rows.
void MatrixCopy(const MatrixView* source, MatrixView* destination);
void MatrixZero(MatrixView* m);

// Element-wise over the first window's rows x cols.
void MatrixAdd(const MatrixView* a, const MatrixView* b, MatrixView* out);
void MatrixElementwiseProduct(const MatrixView* a, const MatrixView* b, MatrixView* out);
// a when a > b, else b.
void MatrixElementwiseMax(const MatrixView* a, const MatrixView* b, MatrixView* out);
// 1 - x.
void MatrixOneMinus(const MatrixView* in, MatrixView* out);
// x - v.
void MatrixSubtractScalar(const MatrixView* in, float v, MatrixView* out);
// v when v > x, else x (a ReLU with v = 0).
void MatrixClampMin(const MatrixView* in, MatrixView* out, float v);
// v when v < x, else x.
void MatrixClampMax(const MatrixView* in, float v, MatrixView* out);

// Activations; x is first clamped to [-30, 30] for the sigmoid and tanh, and
// both forms call expf per element and divide in IEEE single precision, so
// they give the same bits.
// 1 / (1 + expf(-x)).
void MatrixSigmoid(const MatrixView* in, MatrixView* out);
// (e - 1) / (e + 1) with e = expf(2x).
void MatrixTanh(const MatrixView* in, MatrixView* out);
// expf(x).
void MatrixExp(const MatrixView* in, MatrixView* out);

// True when every element compares equal to 0 (-0 counts, a NaN does not);
// true for an empty window.
bool MatrixIsZero(const MatrixView* m);
// The largest element; -FLT_MAX for an empty window.
float MatrixMax(const MatrixView* m);
// The smallest element; FLT_MAX for an empty window.
float MatrixMin(const MatrixView* m);
// The sum of all elements; 0 for an empty window.
float MatrixSum(const MatrixView* m);
// MatrixSum divided by the float value of cols x rows (NaN for an empty
// window, 0 / 0).
float MatrixMean(const MatrixView* m);

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_MATRIX_OPS_H_
