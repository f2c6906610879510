// The blocked product: any uint8 product, in every combination of row-major
// and column-major operands and result, into a 32-bit integer result. It is
// cut into cache-sized blocks; each block of each operand is packed for the
// 12 x 4 kernel with its per-unit sums, and the zero-point offsets are
// applied when the accumulators are unpacked.
#ifndef QUARVEL_BLOCKED_GEMM_H_
#define QUARVEL_BLOCKED_GEMM_H_

#include <cstdint>

#include "quarvel/gemm_state.h"

namespace quarvel {

// For every i < m, j < n: I(i, j) = sum over p < k of
// (A(i, p) + a_offset) x (B(p, j) + b_offset), wrapping in 32 bits. A flag 1
// means row-major (element (i, j) at i x ld + j), 0 column-major (at
// i + j x ld). Only the m x n window of I is written; nothing is written
// when m, n or k is 0. A bit depth other than 0 or 1 aborts before anything
// is computed. Uses the state's budgets, allocator and, with a thread cap
// other than 1, its worker pool.
void BlockedGemmCase(bool a_row_major, bool b_row_major, bool c_row_major, GemmGlobalState* state,
                     int32_t m, int32_t n, int32_t k, const uint8_t* A, int32_t a_offset,
                     int32_t lda, const uint8_t* B, int32_t b_offset, int32_t ldb, int32_t* I,
                     int32_t ldc, int32_t bit_depth);

}  // namespace quarvel

#endif  // QUARVEL_BLOCKED_GEMM_H_
