// A plain reference for the products of this library: each sum is formed
// term by term in wrapping 32-bit unsigned arithmetic, converted to float
// as a signed 32-bit integer and multiplied by the scale once. Every layout
// flag, offset and leading dimension of the product entry is honoured.
#ifndef QUARVEL_TESTING_GEMM_ORACLE_H_
#define QUARVEL_TESTING_GEMM_ORACLE_H_

#include <cstdint>
#include <vector>

namespace quarvel_testing {

// Element (i, j) of a uint8 matrix: at i x ld + j when row_major, else at
// i + j x ld.
inline uint8_t ElementAt(const uint8_t* data, bool row_major, int32_t ld, int32_t i, int32_t j) {
  const int64_t index = row_major ? int64_t{i} * ld + j : int64_t{i} + int64_t{j} * ld;
  return data[index];
}

// sum over p < k of (A(i, p) + a_offset) x (B(p, j) + b_offset), wrapped to
// 32 bits. A is m x k, B is k x n.
int32_t NaiveSum(bool a_row_major, bool b_row_major, int32_t k, const uint8_t* a, int32_t a_offset,
                 int32_t lda, const uint8_t* b, int32_t b_offset, int32_t ldb, int32_t i, int32_t j);

// Every sum of the m x n product, row by row (entry i x n + j).
std::vector<int32_t> NaiveSums(bool a_row_major, bool b_row_major, int32_t m, int32_t n, int32_t k,
                               const uint8_t* a, int32_t a_offset, int32_t lda, const uint8_t* b,
                               int32_t b_offset, int32_t ldb);

// float(sum) x scale, the value every product writes for a sum.
float ScaledSum(int32_t sum, float scale);

// The whole product, written into the m x n window of C (C's layout and
// leading dimension); nothing else of C is touched.
void NaiveQuantizedGemmToFloat(bool a_row_major, bool b_row_major, bool c_row_major, int32_t m,
                               int32_t n, int32_t k, const uint8_t* a, int32_t a_offset,
                               int32_t lda, const uint8_t* b, int32_t b_offset, int32_t ldb,
                               float* c, float scale, int32_t ldc);

// The fast path's convention: lhs is rows x depth bytes row by row, rhs is
// cols columns of depth contiguous bytes; the rows x cols results, row by
// row with row stride result_stride (only the window is written).
void NaiveFastGemm(const uint8_t* lhs, const uint8_t* rhs, int32_t rows, int32_t cols,
                   int32_t depth, int32_t lhs_offset, int32_t rhs_offset, float scale,
                   float* result, int32_t result_stride);

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTING_GEMM_ORACLE_H_
