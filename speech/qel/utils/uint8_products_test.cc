/*
 * Tests the uint8 products, mainly by comparing them bit for bit with Oracle, a scalar sum written
 * straight from the definition. The first group runs the row and column dot products under each
 * available kernel form, through the RowDots and ColumnDots helpers, and varies block tails,
 * offsets, output steps and alignment. The second group runs the products of both builds from one
 * table of function pointers, so each case is put to both. Inputs come from generators with fixed
 * seeds, and output buffers start out filled with a sentinel, so that stray writes show.
 */
#include "speech/qel/utils/uint8_products.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quarvel/testing/guarded_buffer.h"
#include "testing/lcg.h"
#include "speech/qel/utils/kernel_forms_test_util.h"

namespace qel {
namespace {

using qel_testing::AvailableForms;
using qel_testing::FormName;
using qel_testing::KernelForm;
using qel_testing::ScopedKernelForm;
using quarvel_testing::GuardedBuffer;

constexpr float kSentinel = -777.0f;

// Results are compared by bit pattern, which is stricter than float equality: 0 and -0 compare
// equal as floats but differ here. An empty sum divided by the scale -0.75 is -0, so a body that
// wrote a plain 0 would be caught.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

// The definition: a wrapping 32-bit sum of offset bytes, converted once.
class Oracle {
 public:
  Oracle(int32_t x_offset, int32_t y_offset, float scale)
      : x_offset_(x_offset), y_offset_(y_offset), scale_(scale) {}
  // Sum over l < depth of (x[l x x_step] + x_offset)(y[l x y_step] + y_offset).
  float Dot(const uint8_t* x, int x_step, const uint8_t* y, int y_step, int depth) const {
    // Unsigned arithmetic gives the wrapping sum without undefined behaviour. The offsets are
    // converted for the same reason, so a negative one is added modulo 2^32.
    uint32_t sum = 0;
    for (int l = 0; l < depth; ++l) {
      sum += (x[l * x_step] + static_cast<uint32_t>(x_offset_)) *
             (y[l * y_step] + static_cast<uint32_t>(y_offset_));
    }
    // The sum must go back to signed before it becomes a float. For byte 0 with offset -128 times
    // byte 1 with offset 0, the unsigned sum is 4294967168, which reads as -128.
    return static_cast<float>(static_cast<int32_t>(sum)) / scale_;
  }

 private:
  int32_t x_offset_, y_offset_;
  float scale_;
};

// The generator is taken by reference, so each call continues the sequence; adding or reordering
// cases changes the bytes of all later ones in that test.
std::vector<uint8_t> RandomBytes(size_t n, osvi_testing::Lcg& lcg) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(lcg.Below(256));
  return v;
}

const int32_t kOffsets[] = {0, -128, 127, 25500};  // 25500 squared wraps at depth 8

// The row and column dot products of each kernel form: with out_step 1
// through the vector product under that form, which calls the NEON kernel
// or runs the portable body; with a larger out_step (which only the matrix
// product uses, covered below) the NEON kernels directly.
std::vector<int> OutSteps(KernelForm form) {
  // Step 5 leaves four floats between results, enough to show a kernel that stores neighbouring
  // results together.
  if (form == qel_testing::kNeonForm) return {1, 5};
  return {1};
}

void RowDots(KernelForm form, const uint8_t* vec, int32_t vec_offset, const uint8_t* matrix,
             int depth, int rows, int32_t matrix_offset, float scale, float* out, int out_step) {
#if defined(OSVI_NEON_KERNELS)
  // A larger step bypasses the form argument. OutSteps offers one for the NEON form alone, so the
  // kernel called here is still the one the caller asked for.
  if (out_step != 1) {
    Uint8RowDotProducts(vec, vec_offset, matrix, depth, rows, matrix_offset, scale, out, out_step);
    return;
  }
#endif
  // The vector product has no step parameter and packs its results, so any other step has to stop
  // here. The assertion returns from this helper only, and the caller goes on to its own checks.
  ASSERT_EQ(out_step, 1);
  // Has to be in place before the product is called, since the product picks its body on entry and
  // keeps it to the end.
  ScopedKernelForm scoped(form);
  Uint8MatrixTimesVector(matrix, depth, rows, matrix_offset, true, vec, vec_offset, scale, out);
}

void ColumnDots(KernelForm form, const uint8_t* matrix, int cols, int rows, int32_t matrix_offset,
                const uint8_t* vec, int32_t vec_offset, float scale, float* out, int out_step) {
#if defined(OSVI_NEON_KERNELS)
  if (out_step != 1) {
    Uint8ColumnDotProducts(matrix, cols, rows, matrix_offset, vec, vec_offset, scale, out,
                           out_step);
    return;
  }
#endif
  ASSERT_EQ(out_step, 1);
  ScopedKernelForm scoped(form);
  // With by_rows false the call gives cols results, and vec must hold rows bytes.
  Uint8MatrixTimesVector(matrix, cols, rows, matrix_offset, false, vec, vec_offset, scale, out);
}

// Strided results land at out[i x out_step]; everything between stays.
void ExpectStridedResults(const std::vector<float>& out, const std::vector<float>& expected,
                          int out_step) {
  // The loop covers the whole buffer, including the spare floats after the last result. With step
  // 5 and 17 results in 88 floats, index 80 holds result 16; index 85 is also a multiple of 5, but
  // 85 / 5 is 17, past the last result, so it must still hold the sentinel.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % out_step == 0 && i / out_step < expected.size()) {
      EXPECT_EQ(Bits(out[i]), Bits(expected[i / out_step])) << "result " << i / out_step;
    } else {
      EXPECT_EQ(out[i], kSentinel) << "gap " << i;
    }
  }
}

TEST(Uint8DotKernelsTest, RowDotProductsMatchTheOracle) {
  osvi_testing::Lcg lcg(5);
  for (KernelForm form : AvailableForms()) {
    // The depths lie around the NEON block of 16 bytes: 15 is all tail, 16 is one block without a
    // tail, 17 adds one element, and 33 is two blocks and one element.
    for (int depth : {0, 1, 4, 15, 16, 17, 20, 28, 33}) {
      for (int rows : {0, 1, 17}) {
        for (int out_step : OutSteps(form)) {
          for (int32_t offset : kOffsets) {
            SCOPED_TRACE(std::string(FormName(form)) + " depth " + std::to_string(depth) +
                         " rows " + std::to_string(rows) + " step " + std::to_string(out_step) +
                         " offset " + std::to_string(offset));
            const std::vector<uint8_t> vec = RandomBytes(depth, lcg);
            const std::vector<uint8_t> matrix = RandomBytes(size_t(depth) * rows, lcg);
            // The two offsets differ in every case, so exchanging them would change the sums.
            // Offset 25500 gives -12747 for the matrix, and -128 gives 67.
            const int32_t vec_offset = offset, matrix_offset = -offset / 2 + 3;
            const float scale = 3.0f;
            // Three spare floats follow the last result's slot to catch writes past the end. With
            // 0 rows they are the whole buffer and must stay untouched.
            std::vector<float> out(size_t(rows) * out_step + 3, kSentinel);
            RowDots(form, vec.data(), vec_offset, matrix.data(), depth, rows, matrix_offset, scale,
                    out.data(), out_step);
            const Oracle oracle(matrix_offset, vec_offset, scale);
            std::vector<float> expected;
            for (int r = 0; r < rows; ++r) {
              expected.push_back(oracle.Dot(matrix.data() + r * depth, 1, vec.data(), 1, depth));
            }
            ExpectStridedResults(out, expected, out_step);
          }
        }
      }
    }
  }
}

TEST(Uint8DotKernelsTest, ColumnDotProductsMatchTheOracle) {
  osvi_testing::Lcg lcg(6);
  for (KernelForm form : AvailableForms()) {
    // Here the columns are what the NEON kernel takes in blocks of 16, so the widths cover tail
    // only, exact blocks and both: 40 is two blocks and 8 single columns.
    for (int cols : {1, 15, 16, 17, 40}) {
      for (int rows : {0, 1, 4, 17, 33}) {
        for (int out_step : OutSteps(form)) {
          for (int32_t offset : kOffsets) {
            SCOPED_TRACE(std::string(FormName(form)) + " cols " + std::to_string(cols) + " rows " +
                         std::to_string(rows) + " step " + std::to_string(out_step) + " offset " +
                         std::to_string(offset));
            const std::vector<uint8_t> vec = RandomBytes(rows, lcg);
            const std::vector<uint8_t> matrix = RandomBytes(size_t(cols) * rows, lcg);
            // For offset 25500 the vector's is -8501, for -128 it is 41, so again the two never
            // match.
            const int32_t vec_offset = -offset / 3 - 1, matrix_offset = offset;
            // A negative scale checks that the sign survives the division. With 0 rows each
            // expected result is -0.
            const float scale = -0.75f;
            std::vector<float> out(size_t(cols) * out_step + 3, kSentinel);
            ColumnDots(form, matrix.data(), cols, rows, matrix_offset, vec.data(), vec_offset,
                       scale, out.data(), out_step);
            const Oracle oracle(matrix_offset, vec_offset, scale);
            std::vector<float> expected;
            for (int c = 0; c < cols; ++c) {
              // Column c starts at byte c and moves on by cols, the length of a row.
              expected.push_back(oracle.Dot(matrix.data() + c, cols, vec.data(), 1, rows));
            }
            ExpectStridedResults(out, expected, out_step);
          }
        }
      }
    }
  }
}

TEST(Uint8DotKernelsTest, KnownSums) {
  for (KernelForm form : AvailableForms()) {
    SCOPED_TRACE(FormName(form));
    // 16 x 16 bytes of 255 times a vector of 255s: 16 x 65025 per result.
    const std::vector<uint8_t> full(256, 255);
    std::vector<float> out(16, kSentinel);
    RowDots(form, full.data(), 0, full.data(), 16, 16, 0, 1.0f, out.data(), 1);
    // The sum is below 2^24, so float holds it exactly and plain equality is enough.
    for (float v : out) EXPECT_EQ(v, 1040400.0f);
    out.assign(16, kSentinel);
    ColumnDots(form, full.data(), 16, 16, 0, full.data(), 0, 1.0f, out.data(), 1);
    for (float v : out) EXPECT_EQ(v, 1040400.0f);

    // Zero bytes with offsets 25500 at depth 8: 8 x 650250000 wraps to
    // 907032704.
    const std::vector<uint8_t> zeros(8 * 3, 0);
    out.assign(3, kSentinel);
    RowDots(form, zeros.data(), 25500, zeros.data(), 8, 3, 25500, 1.0f, out.data(), 1);
    // The wrapped sum is a multiple of 64, the spacing of floats of this size, so it converts
    // without rounding.
    for (float v : out) EXPECT_EQ(v, 907032704.0f);
    ColumnDots(form, zeros.data(), 3, 8, 25500, zeros.data(), 25500, 1.0f, out.data(), 1);
    for (float v : out) EXPECT_EQ(v, 907032704.0f);

    // Depth 0 writes 0 into every result.
    out.assign(3, kSentinel);
    // The offsets are nonzero, so a body that read even one element would give 25 / 2 instead of
    // 0.
    RowDots(form, zeros.data(), 5, zeros.data(), 0, 3, 5, 2.0f, out.data(), 1);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    out.assign(3, kSentinel);
    ColumnDots(form, zeros.data(), 3, 0, 5, zeros.data(), 5, 2.0f, out.data(), 1);
    for (float v : out) EXPECT_EQ(v, 0.0f);
  }
}

// Operands one byte off any alignment, and operands whose last byte sits
// just before a protected page: a kernel that reads past either faults.
TEST(Uint8DotKernelsTest, ReadsNeitherPastNorAssumesAlignment) {
  osvi_testing::Lcg lcg(8);
  for (KernelForm form : AvailableForms()) {
    for (int depth : {1, 4, 15, 16, 17, 20, 33}) {
      SCOPED_TRACE(std::string(FormName(form)) + " depth " + std::to_string(depth));
      const int rows = 3;
      const std::vector<uint8_t> vec = RandomBytes(depth, lcg);
      const std::vector<uint8_t> matrix = RandomBytes(size_t(depth) * rows, lcg);
      std::vector<uint8_t> shifted_vec(depth + 1), shifted_matrix(matrix.size() + 1);
      std::memcpy(shifted_vec.data() + 1, vec.data(), vec.size());
      std::memcpy(shifted_matrix.data() + 1, matrix.data(), matrix.size());
      GuardedBuffer guarded_vec(vec.size()), guarded_matrix(matrix.size());
      guarded_vec.CopyFrom(vec.data());
      guarded_matrix.CopyFrom(matrix.data());
      // The matrix is Oracle's first operand, so -7 belongs to it and 11 to the vector, as in the
      // calls below.
      const Oracle oracle(-7, 11, 1.0f);
      std::vector<float> expected_rows, expected_cols;
      for (int r = 0; r < rows; ++r) {
        expected_rows.push_back(oracle.Dot(matrix.data() + r * depth, 1, vec.data(), 1, depth));
      }
      // The same bytes as a depth x rows matrix read by columns, the vector
      // then having depth bytes.
      for (int c = 0; c < rows; ++c) {
        // Both readings cover the same rows x depth bytes, so the guarded matrix ends at its
        // protected page in either one.
        expected_cols.push_back(oracle.Dot(matrix.data() + c, rows, vec.data(), 1, depth));
      }
      for (int layout = 0; layout < 2; ++layout) {
        // Layout 0 takes the shifted copies and layout 1 the guarded ones. Both hold the same
        // bytes, so the expected values serve for both.
        const uint8_t* v = layout == 0 ? shifted_vec.data() + 1 : guarded_vec.data();
        const uint8_t* m = layout == 0 ? shifted_matrix.data() + 1 : guarded_matrix.data();
        std::vector<float> out(rows, kSentinel);
        RowDots(form, v, 11, m, depth, rows, -7, 1.0f, out.data(), 1);
        ExpectStridedResults(out, expected_rows, 1);
        out.assign(rows, kSentinel);
        ColumnDots(form, m, rows, depth, -7, v, 11, 1.0f, out.data(), 1);
        ExpectStridedResults(out, expected_cols, 1);
      }
    }
  }
}

// ---------------------------------------------------------------- products

// The products of both builds: they must agree with each other and with the
// oracle under either kernel form.
struct Products {
  const char* name;
  // The pointer types come from the plain build's functions. The NEON build's twins fit them
  // because both sets are declared from the same include file.
  decltype(&qel::Uint8MatrixTimesVector) matrix_times_vector;
  decltype(&qel::Uint8VectorTimesMatrix) vector_times_matrix;
  decltype(&qel::Uint8MatrixProduct) matrix_product;
};
const Products kProducts[] = {
    {"plain build", qel::Uint8MatrixTimesVector, qel::Uint8VectorTimesMatrix,
     qel::Uint8MatrixProduct},
    {"NEON build", qel::neon::Uint8MatrixTimesVector, qel::neon::Uint8VectorTimesMatrix,
     qel::neon::Uint8MatrixProduct},
};

TEST(Uint8ProductsTest, VectorProductsMatchTheOracle) {
  osvi_testing::Lcg lcg(9);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const Products& p : kProducts) {
      for (int cols : {1, 7, 16, 21}) {
        for (int rows : {1, 5, 16, 19}) {
          for (int32_t offset : kOffsets) {
            SCOPED_TRACE(std::string(FormName(form)) + " " + p.name + " " + std::to_string(rows) +
                         "x" + std::to_string(cols) + " offset " + std::to_string(offset));
            const std::vector<uint8_t> matrix = RandomBytes(size_t(cols) * rows, lcg);
            // The same vector is dotted with rows, which takes cols bytes, and with columns, which
            // takes rows bytes, so it is as long as the larger of the two.
            const std::vector<uint8_t> vec = RandomBytes(cols > rows ? cols : rows, lcg);
            // The offsets have opposite signs for the nonzero entries of the table: 25500 goes
            // with -25499, and -128 with 129.
            const int32_t vec_offset = offset, matrix_offset = 1 - offset;
            const float scale = 0.37f;
            const Oracle oracle(matrix_offset, vec_offset, scale);
            std::vector<float> by_rows, by_cols;
            for (int r = 0; r < rows; ++r) {
              by_rows.push_back(oracle.Dot(matrix.data() + r * cols, 1, vec.data(), 1, cols));
            }
            for (int c = 0; c < cols; ++c) {
              by_cols.push_back(oracle.Dot(matrix.data() + c, cols, vec.data(), 1, rows));
            }
            std::vector<float> out(rows, kSentinel);
            p.matrix_times_vector(matrix.data(), cols, rows, matrix_offset, true, vec.data(),
                                  vec_offset, scale, out.data());
            ExpectStridedResults(out, by_rows, 1);
            out.assign(rows, kSentinel);
            // by_columns false means dots with the rows, so this call must repeat the results of
            // the one before it, with the operands given in the other order.
            p.vector_times_matrix(vec.data(), vec_offset, matrix.data(), cols, rows, matrix_offset,
                                  false, scale, out.data());
            ExpectStridedResults(out, by_rows, 1);
            out.assign(cols, kSentinel);
            p.matrix_times_vector(matrix.data(), cols, rows, matrix_offset, false, vec.data(),
                                  vec_offset, scale, out.data());
            ExpectStridedResults(out, by_cols, 1);
            out.assign(cols, kSentinel);
            p.vector_times_matrix(vec.data(), vec_offset, matrix.data(), cols, rows, matrix_offset,
                                  true, scale, out.data());
            ExpectStridedResults(out, by_cols, 1);
          }
        }
      }
    }
  }
}

// The matrix product's expected results by its definition: per result
// column (a_by_rows) or per result row, with b read by rows or columns.
std::vector<float> ExpectedMatrixProduct(bool a_by_rows, bool b_by_columns,
                                         const std::vector<uint8_t>& a, int a_cols, int a_rows,
                                         int32_t a_offset, const std::vector<uint8_t>& b,
                                         int b_cols, int b_rows, int32_t b_offset, float scale) {
  const Oracle a_first(a_offset, b_offset, scale);
  std::vector<float> c;
  if (a_by_rows) {
    const int vectors = b_by_columns ? b_cols : b_rows;
    c.assign(size_t(vectors) * a_rows, 0.0f);
    for (int i = 0; i < vectors; ++i) {
      // Vector i of b is column i, starting at byte i with a step of b_cols, or row i, starting at
      // i x b_cols with a step of 1. Reading it in place keeps the reference independent of the
      // copying done in the product.
      const uint8_t* v = b_by_columns ? b.data() + i : b.data() + i * b_cols;
      const int v_step = b_by_columns ? b_cols : 1;
      for (int r = 0; r < a_rows; ++r) {
        // Here a holds its vectors as rows, so the depth is a_cols and the a_rows results of one b
        // vector lie side by side.
        c[i * a_rows + r] = a_first.Dot(a.data() + r * a_cols, 1, v, v_step, a_cols);
      }
    }
  } else {
    const int results = b_by_columns ? b_cols : b_rows;
    c.assign(size_t(results) * a_cols, 0.0f);
    for (int i = 0; i < a_cols; ++i) {
      for (int r = 0; r < results; ++r) {
        const uint8_t* w = b_by_columns ? b.data() + r : b.data() + r * b_cols;
        const int w_step = b_by_columns ? b_cols : 1;
        // Here the vectors are a's columns, so the depth is a_rows and neighbouring results of one
        // column lie a_cols apart. The index of a still runs fastest, as in the other branch.
        c[i + r * a_cols] = a_first.Dot(a.data() + i, a_cols, w, w_step, a_rows);
      }
    }
  }
  return c;
}

TEST(Uint8ProductsTest, MatrixProductHalvesMatchTheOracle) {
  osvi_testing::Lcg lcg(10);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const Products& p : kProducts) {
      for (bool a_by_rows : {false, true}) {
        for (bool b_by_columns : {false, true}) {
          for (int depth : {0, 1, 9, 16, 23}) {
            for (int32_t offset : kOffsets) {
              // Random sizes vary the counts on both sides of 16, so the products run with and
              // without whole blocks of columns. The trace below prints them, since a failure
              // cannot be placed without them.
              const int m = 1 + static_cast<int>(lcg.Below(20));
              const int n = 2 + static_cast<int>(lcg.Below(20));
              SCOPED_TRACE(std::string(FormName(form)) + " " + p.name +
                           (a_by_rows ? " a by rows" : " a by columns") +
                           (b_by_columns ? ", b by columns" : ", b by rows") + " depth " +
                           std::to_string(depth) + " offset " + std::to_string(offset) + " m " +
                           std::to_string(m) + " n " + std::to_string(n));
              // Per result column, a holds m rows of depth bytes; per result
              // row, depth rows of m bytes. b holds the n vectors of depth
              // bytes as rows, or as columns.
              const int a_cols = a_by_rows ? depth : m, a_rows = a_by_rows ? m : depth;
              const int b_cols = b_by_columns ? n : depth, b_rows = b_by_columns ? depth : n;
              const std::vector<uint8_t> a = RandomBytes(size_t(m) * depth, lcg);
              const std::vector<uint8_t> b = RandomBytes(size_t(n) * depth, lcg);
              const int32_t a_offset = offset, b_offset = 17 - offset;
              const float scale = 1.5f;
              const std::vector<float> expected =
                  ExpectedMatrixProduct(a_by_rows, b_by_columns, a, a_cols, a_rows, a_offset, b,
                                        b_cols, b_rows, b_offset, scale);
              // The buffer is exactly m x n floats, so every entry is a result and none may keep
              // the sentinel. That includes depth 0, where each one must be a written zero.
              std::vector<float> c(expected.size(), kSentinel);
              p.matrix_product(a_by_rows, b_by_columns, a.data(), a_cols, a_rows, a_offset,
                               b.data(), b_cols, b_rows, b_offset, scale, c.data());
              ExpectStridedResults(c, expected, 1);
            }
          }
        }
      }
    }
  }
}

TEST(Uint8ProductsTest, NoRowsOrColumnsWriteNothing) {
  const std::vector<uint8_t> bytes(64, 9);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const Products& p : kProducts) {
      std::vector<float> out(4, kSentinel);
      // No rows for the row dots, then no columns for the column dots on the next line: in each
      // case it is the count of results that is 0.
      p.matrix_times_vector(bytes.data(), 4, 0, 1, true, bytes.data(), 1, 1.0f, out.data());
      p.matrix_times_vector(bytes.data(), 0, 4, 1, false, bytes.data(), 1, 1.0f, out.data());
      // A negative count must act like 0. With by_columns true, cols is the number of results.
      p.vector_times_matrix(bytes.data(), 1, bytes.data(), -3, 4, 1, true, 1.0f, out.data());
      // The three rows of b are still visited, but a has no rows, so each visit writes nothing. In
      // the call after it a has no columns, and the loop over them never starts.
      p.matrix_product(true, false, bytes.data(), 4, 0, 1, bytes.data(), 4, 3, 1, 1.0f, out.data());
      p.matrix_product(false, false, bytes.data(), 0, 4, 1, bytes.data(), 4, 3, 1, 1.0f,
                       out.data());
      EXPECT_EQ(out, std::vector<float>(4, kSentinel)) << FormName(form) << " " << p.name;
    }
  }
}

}  // namespace
}  // namespace qel
