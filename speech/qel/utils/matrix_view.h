// A window on a float matrix, as the engine's layers pass their weights,
// inputs and outputs to the matrix operations. It owns nothing.
#ifndef SPEECH_QEL_UTILS_MATRIX_VIEW_H_
#define SPEECH_QEL_UTILS_MATRIX_VIEW_H_

#include <cstddef>
#include <cstdint>

namespace qel {

struct MatrixView {
  float* data;         // element (0, 0) of the whole matrix
  int32_t stride;      // row length of the whole matrix, in floats
  int32_t total_rows;  // row count of the whole matrix
  int32_t col_offset;  // first column of the window
  int32_t row_offset;  // first row of the window
  int32_t cols;        // columns of the window
  int32_t rows;        // rows of the window
};

// A one-row window over `n` contiguous floats.
inline MatrixView VectorView(float* v, int32_t n) { return MatrixView{v, n, 1, 0, 0, n, 1}; }

// The first element of row `r` of the window: element (r, c) is at
// WindowRow(m, r)[c].
inline float* WindowRow(const MatrixView* m, int32_t r) {
  return m->data + m->col_offset + static_cast<ptrdiff_t>(m->row_offset + r) * m->stride;
}

// For an operand read transposed (stored with one row of `total_rows` floats
// per logical column): the stored row of logical column `c`, whose element k
// is the logical element (k, c) of the window.
inline float* TransposedColumn(const MatrixView* m, int32_t c) {
  return m->data + static_cast<ptrdiff_t>(m->col_offset + c) * m->total_rows + m->row_offset;
}

inline bool IsEmptyWindow(const MatrixView* m) { return m->rows <= 0 || m->cols <= 0; }

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_MATRIX_VIEW_H_
