// The products with their portable bodies. Compiled twice: as the plain
// build and, as a generated copy, as the NEON build (build_namespace.h);
// both copies give the same results.
#include "speech/qel/utils/uint8_products.h"

#include <cstddef>

#include "speech/qel/utils/build_namespace.h"
#include "speech/qel/utils/has_neon.h"
#include "speech/qel/utils/scratch_buffer.h"
#include "speech/qel/utils/uint8_sum.h"

namespace qel {
QEL_BEGIN_BUILD_NAMESPACE

namespace {

// Row r of `matrix` (depth bytes) dotted with `vec`, for r < rows: the
// vector widened once with its offset, then one plain sum per row.
void PortableRowDots(const uint8_t* vec, int32_t vec_offset, const uint8_t* matrix, int depth,
                     int rows, int32_t matrix_offset, float scale, float* out, int out_step) {
  if (rows <= 0) return;
  // A negative depth counts as 0. Cast to size_t as it is, it would ask for a huge block; as 0,
  // every row still gets a result, from an empty sum.
  const int length = depth > 0 ? depth : 0;
  ScratchArray<uint32_t> widened(static_cast<size_t>(length));
  for (int j = 0; j < length; ++j) widened[j] = OffsetByte(vec[j], vec_offset);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = matrix + static_cast<ptrdiff_t>(r) * length;
    // Unsigned, so that a large sum wraps modulo 2^32, where signed overflow would be undefined.
    // The NEON lanes wrap the same way, which keeps the two bodies equal.
    uint32_t sum = 0;
    for (int j = 0; j < length; ++j) sum += OffsetByte(row[j], matrix_offset) * widened[j];
    out[static_cast<ptrdiff_t>(r) * out_step] = ScaledSum(sum, scale);
  }
}

// Column c of `matrix` (rows bytes) dotted with `vec`, for c < cols: one
// accumulator per column, the matrix read row by row.
void PortableColumnDots(const uint8_t* matrix, int cols, int rows, int32_t matrix_offset,
                        const uint8_t* vec, int32_t vec_offset, float scale, float* out,
                        int out_step) {
  if (cols <= 0) return;
  const int length = rows > 0 ? rows : 0;
  ScratchArray<uint32_t> widened(static_cast<size_t>(length));
  // Zeroed because the loop below only adds to it. With no rows the sums stay 0, and each column
  // still gets its result.
  ScratchArray<uint32_t> sums(static_cast<size_t>(cols), /*zeroed=*/true);
  for (int r = 0; r < length; ++r) widened[r] = OffsetByte(vec[r], vec_offset);
  for (int r = 0; r < length; ++r) {
    const uint8_t* row = matrix + static_cast<ptrdiff_t>(r) * cols;
    const uint32_t v = widened[r];
    for (int c = 0; c < cols; ++c) sums[c] += OffsetByte(row[c], matrix_offset) * v;
  }
  for (int c = 0; c < cols; ++c)
    out[static_cast<ptrdiff_t>(c) * out_step] = ScaledSum(sums[c], scale);
}

// The body of every product: the NEON kernels or the portable loops, chosen
// once per product call.
class DotBodies {
 public:
  // The choice is read once here, so one product cannot switch bodies between its vectors.
  DotBodies() : neon_(UseNeon()) {}

  void RowDots(const uint8_t* vec, int32_t vec_offset, const uint8_t* matrix, int depth, int rows,
               int32_t matrix_offset, float scale, float* out, int out_step) const {
#if defined(OSVI_NEON_KERNELS)
    if (neon_) {
      Uint8RowDotProducts(vec, vec_offset, matrix, depth, rows, matrix_offset, scale, out,
                          out_step);
      return;
    }
#endif
    PortableRowDots(vec, vec_offset, matrix, depth, rows, matrix_offset, scale, out, out_step);
  }

  void ColumnDots(const uint8_t* matrix, int cols, int rows, int32_t matrix_offset,
                  const uint8_t* vec, int32_t vec_offset, float scale, float* out,
                  int out_step) const {
#if defined(OSVI_NEON_KERNELS)
    if (neon_) {
      Uint8ColumnDotProducts(matrix, cols, rows, matrix_offset, vec, vec_offset, scale, out,
                             out_step);
      return;
    }
#endif
    PortableColumnDots(matrix, cols, rows, matrix_offset, vec, vec_offset, scale, out, out_step);
  }

 private:
  static bool UseNeon() {
#if defined(OSVI_NEON_KERNELS)
    return HasNeon();
#else
    return false;
#endif
  }

  bool neon_;
};

// Copies column `column` of a rows x cols byte matrix into `out`.
void GatherColumn(const uint8_t* matrix, int cols, int rows, int column, uint8_t* out) {
  const uint8_t* p = matrix + column;
  // The index is widened before the multiplication, so that r x cols cannot overflow int in a
  // large matrix.
  for (int r = 0; r < rows; ++r) out[r] = p[static_cast<ptrdiff_t>(r) * cols];
}

}  // namespace

// With by_rows, vec must hold cols bytes and out receives rows results; otherwise vec must hold
// rows bytes and out receives cols results. A matrix of 5 rows and 7 columns thus takes 7 bytes
// and gives 5 floats by rows, and the reverse by columns.
void Uint8MatrixTimesVector(const uint8_t* matrix, int cols, int rows, int32_t matrix_offset,
                            bool by_rows, const uint8_t* vec, int32_t vec_offset, float scale,
                            float* out) {
  const DotBodies bodies;
  if (by_rows) {
    bodies.RowDots(vec, vec_offset, matrix, cols, rows, matrix_offset, scale, out, 1);
  } else {
    bodies.ColumnDots(matrix, cols, rows, matrix_offset, vec, vec_offset, scale, out, 1);
  }
}

void Uint8VectorTimesMatrix(const uint8_t* vec, int32_t vec_offset, const uint8_t* matrix, int cols,
                            int rows, int32_t matrix_offset, bool by_columns, float scale,
                            float* out) {
  // The flag is negated because by_columns asks for dots with the columns, which is by_rows false.
  // The operands of each multiplication commute, so the same two bodies serve both orders.
  Uint8MatrixTimesVector(matrix, cols, rows, matrix_offset, !by_columns, vec, vec_offset, scale,
                         out);
}

void Uint8MatrixProduct(bool a_by_rows, bool b_by_columns, const uint8_t* a, int a_cols, int a_rows,
                        int32_t a_offset, const uint8_t* b, int b_cols, int b_rows,
                        int32_t b_offset, float scale, float* c) {
  // Rows of a can be dotted in place, so b supplies the outer loop; columns of a must be gathered
  // first, so a supplies it. Both halves store c in the same layout, with a's index running
  // fastest.
  if (a_by_rows) {
    Uint8ProductByResultColumns(a_by_rows, b_by_columns, a, a_cols, a_rows, a_offset, b, b_cols,
                                b_rows, b_offset, scale, c);
  } else {
    Uint8ProductByResultRows(a_by_rows, b_by_columns, a, a_cols, a_rows, a_offset, b, b_cols,
                             b_rows, b_offset, scale, c);
  }
}

// Vector i of b fills the a_rows consecutive results from c[i x a_rows]: with a_rows 3, vector 2
// writes c[6] to c[8]. The depth is a_cols, which must equal b_rows when b is by columns and
// b_cols otherwise.
void Uint8ProductByResultColumns(bool a_by_rows, bool b_by_columns, const uint8_t* a, int a_cols,
                                 int a_rows, int32_t a_offset, const uint8_t* b, int b_cols,
                                 int b_rows, int32_t b_offset, float scale, float* c) {
  const DotBodies bodies;
  const int vectors = b_by_columns ? b_cols : b_rows;
  // Rows of b are used in place, so the copy has a size only when b is by columns. The one buffer
  // is refilled for each vector.
  ScratchArray<uint8_t> gathered(b_by_columns && b_rows > 0 ? static_cast<size_t>(b_rows) : 0);
  for (int i = 0; i < vectors; ++i) {
    const uint8_t* v = b + static_cast<ptrdiff_t>(i) * b_cols;
    if (b_by_columns) {
      GatherColumn(b, b_cols, b_rows, i, gathered.get());
      v = gathered.get();
    }
    bodies.RowDots(v, b_offset, a, a_cols, a_rows, a_offset, scale,
                   c + static_cast<ptrdiff_t>(i) * a_rows, 1);
  }
}

// Column i of a is dotted with each vector of b, and result r lands at c[i + r x a_cols]: with
// a_cols 3, column 1 writes c[1], c[4], c[7] and so on. The depth is a_rows, which must equal
// b_rows when b is by columns and b_cols otherwise.
void Uint8ProductByResultRows(bool a_by_rows, bool b_by_columns, const uint8_t* a, int a_cols,
                              int a_rows, int32_t a_offset, const uint8_t* b, int b_cols,
                              int b_rows, int32_t b_offset, float scale, float* c) {
  const DotBodies bodies;
  ScratchArray<uint8_t> gathered(a_rows > 0 ? static_cast<size_t>(a_rows) : 0);
  for (int i = 0; i < a_cols; ++i) {
    GatherColumn(a, a_cols, a_rows, i, gathered.get());
    if (b_by_columns) {
      bodies.ColumnDots(b, b_cols, b_rows, b_offset, gathered.get(), a_offset, scale, c + i,
                        a_cols);
    } else {
      bodies.RowDots(gathered.get(), a_offset, b, b_cols, b_rows, b_offset, scale, c + i, a_cols);
    }
  }
}

QEL_END_BUILD_NAMESPACE
}  // namespace qel
