/*
 * Computes reference products one element at a time. NaiveSum does the arithmetic for a single
 * result; the other functions loop over it, either collecting the raw sums or scaling them into a
 * float matrix, and the fast-path form only fixes the layouts.
 */
#include "quarvel/testing/gemm_oracle.h"

#include <cstddef>

namespace quarvel_testing {

int32_t NaiveSum(bool a_row_major, bool b_row_major, int32_t k, const uint8_t* a, int32_t a_offset,
                 int32_t lda, const uint8_t* b, int32_t b_offset, int32_t ldb, int32_t i, int32_t j) {
  // Unsigned because signed overflow is undefined, while this wraps. A negative offset still
  // works: 1 + uint32_t(-3) is 2^32 - 2, which stands for -2. With k of 0 the sum is 0.
  uint32_t sum = 0;
  for (int32_t p = 0; p < k; ++p) {
    const uint32_t x = ElementAt(a, a_row_major, lda, i, p) + static_cast<uint32_t>(a_offset);
    const uint32_t y = ElementAt(b, b_row_major, ldb, p, j) + static_cast<uint32_t>(b_offset);
    sum += x * y;
  }
  return static_cast<int32_t>(sum);
}

std::vector<int32_t> NaiveSums(bool a_row_major, bool b_row_major, int32_t m, int32_t n, int32_t k,
                               const uint8_t* a, int32_t a_offset, int32_t lda, const uint8_t* b,
                               int32_t b_offset, int32_t ldb) {
  std::vector<int32_t> sums;
  // Leaves before the casts below could turn a negative size into a huge reservation.
  if (m <= 0 || n <= 0) return sums;
  sums.reserve(static_cast<size_t>(m) * static_cast<size_t>(n));
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      sums.push_back(NaiveSum(a_row_major, b_row_major, k, a, a_offset, lda, b, b_offset, ldb, i, j));
    }
  }
  return sums;
}

float ScaledSum(int32_t sum, float scale) { return static_cast<float>(sum) * scale; }

void NaiveQuantizedGemmToFloat(bool a_row_major, bool b_row_major, bool c_row_major, int32_t m,
                               int32_t n, int32_t k, const uint8_t* a, int32_t a_offset,
                               int32_t lda, const uint8_t* b, int32_t b_offset, int32_t ldb,
                               float* c, float scale, int32_t ldc) {
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      const int32_t sum = NaiveSum(a_row_major, b_row_major, k, a, a_offset, lda, b, b_offset, ldb, i, j);
      // Computed in 64 bits so that large strides cannot overflow. With ldc = 3, element (1, 0) is
      // at 3 by rows and at 1 by columns.
      const int64_t index = c_row_major ? int64_t{i} * ldc + j : int64_t{i} + int64_t{j} * ldc;
      c[index] = ScaledSum(sum, scale);
    }
  }
}

void NaiveFastGemm(const uint8_t* lhs, const uint8_t* rhs, int32_t rows, int32_t cols,
                   int32_t depth, int32_t lhs_offset, int32_t rhs_offset, float scale,
                   float* result, int32_t result_stride) {
  // Depth is the leading dimension of both operands: lhs rows and rhs columns are each depth
  // contiguous bytes.
  NaiveQuantizedGemmToFloat(true, false, true, rows, cols, depth, lhs, lhs_offset, depth, rhs,
                            rhs_offset, depth, result, scale, result_stride);
}

}  // namespace quarvel_testing
