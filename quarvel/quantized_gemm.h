// The one door into the low-precision matrix multiplication.
#ifndef QUARVEL_QUANTIZED_GEMM_H_
#define QUARVEL_QUANTIZED_GEMM_H_

#include <cstdint>

namespace quarvel {

// For every i < m, j < n: C(i, j) = float(S) x scale, with S the sum over
// p < k of (A(i, p) + a_offset) x (B(p, j) + b_offset), exact in wrapping
// 32-bit arithmetic and converted to float once. A is m x k, B k x n, C
// m x n; a layout flag true means row-major (element (i, j) at i x ld + j),
// false column-major (at i + j x ld). Only the m x n window of C is
// overwritten; C is never read. `bit_depth` must be 0 or 1 (anything else
// aborts); both compute the same, and only 0 admits the fast path. With
// k = 0 every element is float(0) x scale.
//
// Products run one at a time under one process-wide mutex; one must not be
// started from inside another.
void QuantizedGemmToFloat(bool a_row_major, bool b_row_major, bool c_row_major, int32_t m,
                          int32_t n, int32_t k, const uint8_t* A, int32_t a_offset, int32_t lda,
                          const uint8_t* B, int32_t b_offset, int32_t ldb, float* C, float scale,
                          int32_t ldc, int32_t bit_depth);

// How many threads products that start afterwards may use: n, or one per
// processor when n is 0. A negative n is taken as 1. The library sets 1 at
// load.
void SetGemmMaxThreads(int32_t n);

}  // namespace quarvel

#endif  // QUARVEL_QUANTIZED_GEMM_H_
