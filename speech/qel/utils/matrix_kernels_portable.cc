// The portable forms: plain loops in row-major order.
#include <cfloat>
#include <cmath>

#include "speech/qel/utils/matrix_kernels.h"
#include "speech/qel/utils/scratch_buffer.h"

namespace qel {
namespace matrix_kernels {

// Both forms call this, so they agree bit for bit. With the input held to [-30, 30], expf stays
// finite, at most about 1.07e13; an input of 0 gives 1 / (1 + 1) = 0.5.
float SigmoidOfClamped(float clamped) { return 1.0f / (1.0f + expf(-clamped)); }

// Needs a clamped input: at 30, e is about 1.1e26, well inside float range. Unclamped, an input
// above about 44.4 would make e infinite and the quotient infinity / infinity, a NaN.
float TanhOfClamped(float clamped) {
  const float e = expf(2.0f * clamped);
  return (e - 1.0f) / (e + 1.0f);
}

namespace {

// Each output row: a scratch row summed over the inner index in order.
void PlainProduct(const MatrixView* a, const MatrixView* b, MatrixView* c, bool accumulate) {
  const int cols = a->cols, inner = a->rows, input_rows = b->rows;
  // Besides skipping empty output, this keeps a negative width from turning into a huge size_t in
  // the scratch allocation below.
  if (cols <= 0) return;
  ScratchArray<float> scratch(static_cast<size_t>(cols));
  for (int row = 0; row < input_rows; ++row) {
    const float* input = WindowRow(b, row);
    // The scratch row is reused, so it must be cleared for each input row.
    for (int k = 0; k < cols; ++k) scratch[k] = 0.0f;
    for (int j = 0; j < inner; ++j) {
      const float x = input[j];
      const float* weights = WindowRow(a, j);
      // For input (1, 2) and weight rows (3, 4) and (5, 6), scratch goes from (3, 4) to (13, 16).
      for (int k = 0; k < cols; ++k) scratch[k] += x * weights[k];
    }
    float* out = WindowRow(c, row);
    // C is touched only once the row's sums are complete. When accumulating, the finished sum is
    // added in one rounding; adding term by term into C could change the last bits.
    for (int k = 0; k < cols; ++k) StoreOrAdd(out + k, scratch[k], accumulate);
  }
}

// Each output element: a dot product of an input row with a stored column.
void TransposedProduct(const MatrixView* a, const MatrixView* b, MatrixView* c, bool accumulate) {
  const int inner = b->cols, cols = a->cols, input_rows = b->rows;
  // Columns form the outer loop so one stored weight row serves all input rows before the next is
  // fetched.
  for (int i = 0; i < cols; ++i) {
    const float* column = TransposedColumn(a, i);
    for (int row = 0; row < input_rows; ++row) {
      const float* input = WindowRow(b, row);
      // With an inner length of zero this stays 0, so C is set to 0, or has 0 added when
      // accumulating.
      float sum = 0.0f;
      for (int k = 0; k < inner; ++k) sum += input[k] * column[k];
      StoreOrAdd(WindowRow(c, row) + i, sum, accumulate);
    }
  }
}

// The width comes from count, not from A's cols: columns of C from count on keep their old values,
// and both v and A's rows must hold count floats.
void RowMultiply(const float* v, int count, const MatrixView* a, MatrixView* c) {
  const int rows = a->rows;
  for (int i = 0; i < rows; ++i) {
    const float* in = WindowRow(a, i);
    float* out = WindowRow(c, i);
    for (int k = 0; k < count; ++k) out[k] = v[k] * in[k];
  }
}

// out = f(in) over in's rows x cols.
template <typename F>
void Unary(const MatrixView* in, MatrixView* out, F f) {
  const int rows = in->rows, cols = in->cols;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(in, r);
    float* y = WindowRow(out, r);
    // Each element is read before its own output is written and is not read again, which is what
    // allows out to be the same window as in.
    for (int k = 0; k < cols; ++k) y[k] = f(x[k]);
  }
}

// out = f(a, b) over a's rows x cols.
template <typename F>
void Binary(const MatrixView* a, const MatrixView* b, MatrixView* out, F f) {
  // Only A's shape is consulted; B and out must cover at least as many rows and columns.
  const int rows = a->rows, cols = a->cols;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(a, r);
    const float* y = WindowRow(b, r);
    float* z = WindowRow(out, r);
    for (int k = 0; k < cols; ++k) z[k] = f(x[k], y[k]);
  }
}

void Copy(const MatrixView* source, MatrixView* destination) {
  Unary(source, destination, [](float x) { return x; });
}

void Zero(MatrixView* m) {
  const int rows = m->rows, cols = m->cols;
  for (int r = 0; r < rows; ++r) {
    float* y = WindowRow(m, r);
    for (int k = 0; k < cols; ++k) y[k] = 0.0f;
  }
}

void Add(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  Binary(a, b, out, [](float x, float y) { return x + y; });
}

void ElementwiseProduct(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  Binary(a, b, out, [](float x, float y) { return x * y; });
}

void ElementwiseMax(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  // Ties and comparisons with a NaN fall to b's element, so a NaN in a is dropped while one in b
  // reaches the output.
  Binary(a, b, out, [](float x, float y) { return x > y ? x : y; });
}

void OneMinus(const MatrixView* in, MatrixView* out) {
  Unary(in, out, [](float x) { return 1.0f - x; });
}

void SubtractScalar(const MatrixView* in, float v, MatrixView* out) {
  Unary(in, out, [v](float x) { return x - v; });
}

void ClampMin(const MatrixView* in, float v, MatrixView* out) {
  // With v = 0, -2 becomes 0 and 3 stays 3. A NaN element fails the comparison and passes through.
  Unary(in, out, [v](float x) { return v > x ? v : x; });
}

void ClampMax(const MatrixView* in, float v, MatrixView* out) {
  // With v = 6, 8 becomes 6 and 3 stays 3; a NaN element passes through here too.
  Unary(in, out, [v](float x) { return v < x ? v : x; });
}

void Sigmoid(const MatrixView* in, MatrixView* out) {
  Unary(in, out, [](float x) { return SigmoidOfClamped(ClampToThirty(x)); });
}

void Tanh(const MatrixView* in, MatrixView* out) {
  Unary(in, out, [](float x) { return TanhOfClamped(ClampToThirty(x)); });
}

void Exp(const MatrixView* in, MatrixView* out) {
  // There is no clamp here, so inputs above about 88.7 give infinity. The NEON table's exp
  // forwards to this function.
  Unary(in, out, [](float x) { return expf(x); });
}

// Folds every element in row-major order into `value`.
template <typename F>
float Fold(const MatrixView* m, float value, F f) {
  // An empty window returns the starting value untouched, so each caller's start is also its empty
  // result.
  const int rows = m->rows, cols = m->cols;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(m, r);
    for (int k = 0; k < cols; ++k) value = f(value, x[k]);
  }
  return value;
}

bool IsZero(const MatrixView* m) {
  const int rows = m->rows, cols = m->cols;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(m, r);
    for (int k = 0; k < cols; ++k) {
      // Written as a negated equality so that a NaN, which equals nothing, makes the window
      // non-zero.
      if (!(x[k] == 0.0f)) return false;
    }
  }
  return true;
}

float Max(const MatrixView* m) {
  // The start is the lowest finite float, so a window holding only NaNs or negative infinities
  // also returns -FLT_MAX.
  return Fold(m, -FLT_MAX, [](float best, float x) { return x > best ? x : best; });
}

float Min(const MatrixView* m) {
  // Likewise, a window of only NaNs or positive infinities returns FLT_MAX.
  return Fold(m, FLT_MAX, [](float best, float x) { return x < best ? x : best; });
}

float Sum(const MatrixView* m) {
  return Fold(m, 0.0f, [](float sum, float x) { return sum + x; });
}

// In the order of the table's fields.
const MatrixKernels kPortable = {
    PlainProduct,
    TransposedProduct,
    RowMultiply,
    Copy,
    Zero,
    Add,
    ElementwiseProduct,
    ElementwiseMax,
    OneMinus,
    SubtractScalar,
    ClampMin,
    ClampMax,
    Sigmoid,
    Tanh,
    Exp,
    IsZero,
    Max,
    Min,
    Sum,
};

}  // namespace

const MatrixKernels& PortableKernels() { return kPortable; }

}  // namespace matrix_kernels
}  // namespace qel
