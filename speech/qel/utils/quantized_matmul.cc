// Compiled twice: as the plain build and, as a generated copy, as the NEON
// build (build_namespace.h). The copies differ only in the hand-off to the
// matrix library, which the NEON build alone makes.
#include "speech/qel/utils/quantized_matmul.h"

#include <utility>

#if defined(QEL_NEON_BUILD)
#include <atomic>

#include "quarvel/quantized_gemm.h"
#endif

#include "speech/qel/utils/build_namespace.h"
#include "speech/qel/utils/quantization_params.h"
#include "speech/qel/utils/uint8_products.h"

namespace qel {
QEL_BEGIN_BUILD_NAMESPACE

namespace {

// One operand of the product as the steps below see it.
struct Operand {
  const uint8_t* data;
  int32_t offset;
  bool transposed;
};

// c stored by columns (transpose_c clear): each operand's storage described
// as rows of bytes, then the product that fits the shape.
void ProductIntoColumns(int m, int n, int k, Operand a, Operand b, float s, float* c) {
  // With transpose_a, A is m rows of k bytes; without, it is stored by
  // columns: k rows of m bytes. B likewise (k x n by rows, or n rows of k).
  const int a_rows = a.transposed ? m : k;
  const int a_cols = a.transposed ? k : m;
  const int b_rows = b.transposed ? k : n;
  const int b_cols = b.transposed ? n : k;
  if (m == 1) {
    Uint8VectorTimesMatrix(a.data, a.offset, b.data, b_cols, b_rows, b.offset, b.transposed, s, c);
  } else if (n == 1) {
    Uint8MatrixTimesVector(a.data, a_cols, a_rows, a.offset, a.transposed, b.data, b.offset, s, c);
  } else {
    Uint8MatrixProduct(a.transposed, b.transposed, a.data, a_cols, a_rows, a.offset, b.data, b_cols,
                       b_rows, b.offset, s, c);
  }
}

#if defined(QEL_NEON_BUILD)
std::atomic<int64_t> hand_offs{0};

// The depths the matrix library's fast path takes.
constexpr int kMinHandOffDepth = 8;
constexpr int kMaxHandOffDepth = 2048;

// The layers' common product: weights stored one row per output times a
// batch of input rows.
bool HandsOff(bool transpose_a, bool transpose_b, bool transpose_c, int k) {
  return transpose_a && !transpose_b && !transpose_c && k >= kMinHandOffDepth &&
         k <= kMaxHandOffDepth;
}

// A stored as m rows of k bytes, B as n rows of k bytes, c by columns: c
// read as n rows of m is B times A transposed, which the library computes
// from B's rows and A's rows taken as the columns of A transposed, all
// dense. It multiplies the exact sum by the product of the two steps
// instead of dividing by the product of the two scales.
void HandOff(int m, int n, int k, const uint8_t* a, float a_min, float a_max, const uint8_t* b,
             float b_min, float b_max, float* c) {
  const float scale = (QuantizationParamsForRange(a_min, a_max).range / 255.0f) *
                      (QuantizationParamsForRange(b_min, b_max).range / 255.0f);
  hand_offs.fetch_add(1, std::memory_order_relaxed);
  const int32_t a_offset = ProductOffsetForRange(a_min, a_max);
  const int32_t b_offset = ProductOffsetForRange(b_min, b_max);
  quarvel::QuantizedGemmToFloat(/*a_row_major=*/true, /*b_row_major=*/false,
                                /*c_row_major=*/true, n, m, k, b, b_offset, k, a, a_offset, k, c,
                                scale, m, /*bit_depth=*/0);
}
#endif

}  // namespace

#if defined(QEL_NEON_BUILD)
int64_t QuantizedMatMulHandOffsForTest() { return hand_offs.load(std::memory_order_relaxed); }
#endif

void QuantizedMatMul(bool transpose_a, bool transpose_b, bool transpose_c, int m, int n, int k,
                     const uint8_t* a, float a_min, float a_max, const uint8_t* b, float b_min,
                     float b_max, float* c) {
#if defined(QEL_NEON_BUILD)
  if (HandsOff(transpose_a, transpose_b, transpose_c, k)) {
    HandOff(m, n, k, a, a_min, a_max, b, b_min, b_max, c);
    return;
  }
#endif
  const float s =
      QuantizationParamsForRange(a_min, a_max).scale * QuantizationParamsForRange(b_min, b_max).scale;
  Operand first{a, ProductOffsetForRange(a_min, a_max), transpose_a};
  Operand second{b, ProductOffsetForRange(b_min, b_max), transpose_b};
  if (transpose_c) {
    // c by rows is c transposed by columns, and c transposed = B transposed
    // times A transposed.
    std::swap(first, second);
    std::swap(m, n);
  }
  ProductIntoColumns(m, n, k, first, second, s, c);
}

QEL_END_BUILD_NAMESPACE
}  // namespace qel
