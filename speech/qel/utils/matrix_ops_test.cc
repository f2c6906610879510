/*
 * Checks the float matrix operations against references written out here, with summation order,
 * rounding and the sign of zeros as part of what is expected. Most tests loop over the available
 * kernel forms, force one with ScopedKernelForm and then call the public operations, which pick
 * their table accordingly; the random comparison of the two forms calls both tables directly.
 * Operands are usually windows cut from larger Stored matrices, so a write outside a window shows
 * as a lost sentinel. Random values come from generators with fixed seeds drawn in sequence, so an
 * extra draw in a test shifts the values that follow it.
 */
#include "speech/qel/utils/matrix_ops.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/lcg.h"
#include "speech/qel/utils/kernel_forms_test_util.h"
#include "speech/qel/utils/matrix_kernels.h"

namespace qel {
namespace {

using qel_testing::AvailableForms;
using qel_testing::FormName;
using qel_testing::KernelForm;
using qel_testing::kNeonForm;
using qel_testing::kPortableForm;
using qel_testing::NeonFormAvailable;
using qel_testing::ScopedKernelForm;

// Exact in float, and not a value the generators below draw: MixedValue gives magnitudes up to 1
// or thousands, and ElementValue stays within 100. An output still equal to it was therefore not
// written.
constexpr float kSentinel = -777.0f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the representation with memcpy, as reading a float through a uint32_t pointer would break
// the aliasing rules. Comparing bits tells -0 from +0, which == treats as equal, and lets a NaN
// match an identical NaN, which == does not.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

// Exact comparison, NaN equal to NaN.
#define EXPECT_SAME_FLOAT(expected, actual) \
  EXPECT_EQ(Bits(expected), Bits(actual)) << (expected) << " vs " << (actual)

// A stored matrix whose elements start as a sentinel, and windows on it.
struct Stored {
  // total_rows is widened to size_t before the multiplication, so the product is not formed in
  // int. Inside the initialisers the names mean the parameters, so sizing `values` does not depend
  // on `stride` and `total_rows`, which are initialised after it.
  Stored(int total_rows, int stride, float fill = kSentinel)
      : values(static_cast<size_t>(total_rows) * stride, fill),
        stride(stride),
        total_rows(total_rows) {}
  // The view points into `values`, so this object must outlive it and `values` must not be resized
  // while it is in use. The bounds are not checked: the caller keeps offset plus size within the
  // store.
  MatrixView Window(int row_offset, int col_offset, int rows, int cols) {
    // MatrixView lists column before row in both pairs, the reverse of the parameters here:
    // Window(2, 1, 3, 4) ends in col_offset 1, row_offset 2, cols 4, rows 3.
    return MatrixView{values.data(), stride, total_rows, col_offset, row_offset, cols, rows};
  }
  std::vector<float> values;
  int stride;
  int total_rows;
};

// r and c count from the window's corner. The reference is writable even though the view is const,
// because constness covers the view's fields and not the floats they point to; FillWindow and the
// tests write through it.
float& At(const MatrixView& m, int r, int c) { return WindowRow(&m, r)[c]; }

// Values of mixed magnitudes, so that sums depend on their order.
float MixedValue(osvi_testing::Lcg& lcg) {
  // The cast to int comes before the subtraction, so that it is signed: a draw of 250 becomes -750
  // and gives -0.75.
  const float unit = static_cast<float>(static_cast<int>(lcg.Below(2001)) - 1000) / 1000.0f;
  // About one value in four is scaled up. Floats just below 1e6 are 0.0625 apart, so adding a
  // value below 1 to such a term drops its low bits, and a different order of additions gives a
  // different sum.
  return lcg.Below(4) == 0 ? unit * 1e6f : unit;
}

// Each element takes two draws in row-major order, so the shape of one window decides which values
// the next fill receives.
void FillWindow(const MatrixView& m, osvi_testing::Lcg& lcg) {
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) At(m, r, c) = MixedValue(lcg);
  }
}

// The dot product in the order the form uses for transposed products and
// sums: in order (portable), or four lane sums combined pairwise and the
// rest in order (NEON).
float FormDot(KernelForm form, const float* x, const float* y, int n, int stride_y = 1) {
  // Only y is stepped by stride_y, which lets y be a column of a matrix stored by rows: with
  // stride 5 the factors are y[0], y[5], y[10] and so on.
  if (form == kPortableForm) {
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum += x[k] * y[k * stride_y];
    return sum;
  }
  float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Rounds down to a multiple of four: n = 7 gives 4 and leaves elements 4 to 6 to the tail loop,
  // while n = 3 gives 0 and sums everything in order.
  const int vector_n = n & ~3;
  for (int k = 0; k < vector_n; ++k) lanes[k % 4] += x[k] * y[k * stride_y];
  // The pairing must be that of CombineLanes in the NEON kernels, because another grouping can
  // round differently. The tail is then added to this combined sum, not gathered separately.
  float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (int k = vector_n; k < n; ++k) sum += x[k] * y[k * stride_y];
  return sum;
}

// Expects every element of `stored` outside `window` to be the sentinel.
void ExpectOnlyWindowWritten(const Stored& stored, const MatrixView& window) {
  // Walks the whole store, so it needs one built with the default fill; a store filled with
  // another value would fail wherever the window does not reach.
  for (int r = 0; r < stored.total_rows; ++r) {
    for (int c = 0; c < stored.stride; ++c) {
      const bool inside = r >= window.row_offset && r < window.row_offset + window.rows &&
                          c >= window.col_offset && c < window.col_offset + window.cols;
      if (!inside) {
        EXPECT_EQ(stored.values[r * stored.stride + c], kSentinel) << "(" << r << ", " << c << ")";
      }
    }
  }
}

// ---------------------------------------------------------------- products

struct OrderCase {
  // The terms to add. The product tests use them as an input row against weights of one, so each
  // product is the term itself; the reduction test sums them as a matrix row.
  std::vector<float> values;
  // The result of adding strictly from left to right. Floats near 1e8 are 8 apart, so for {1e8, 1,
  // -1e8, 1, 1, 1, 1} the first 1 is lost, -1e8 brings the sum to 0, and the four remaining ones
  // give 4.
  float portable_sum;
  // The result of the four-lane order. With eight terms the lanes become 1e8, 2, -1e8 and 2, as
  // the ones added to the large lanes are lost; 1e8 + 2 and -1e8 + 2 round back to 1e8 and -1e8,
  // so the total is 0 where the portable order gives 5.
  float neon_sum;
};

// 1e8 + 1 is 1e8 in float: the order of the additions decides the result.
const OrderCase kOrderCases[] = {
    {{1e8f, 1, -1e8f}, 0, 0},                 // lanes stay 0, tail in order
    {{1e8f, 1, -1e8f, 1}, 1, 0},              // (1e8 + 1) + (-1e8 + 1)
    {{1e8f, 1, -1e8f, 1, 1}, 2, 1},           // then one tail element
    {{1e8f, 1, -1e8f, 1, 1, 1, 1}, 4, 3},     // three tail elements
    {{1e8f, 1, -1e8f, 1, 1, 1, 1, 1}, 5, 0},  // two lane passes
};

float ExpectedFor(KernelForm form, const OrderCase& c) {
  return form == kNeonForm ? c.neon_sum : c.portable_sum;
}

TEST(MatrixProductTest, TransposedSumsInTheFormsOrder) {
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const OrderCase& c : kOrderCases) {
      const int inner = static_cast<int>(c.values.size());
      SCOPED_TRACE(std::string(FormName(form)) + " inner " + std::to_string(inner));
      std::vector<float> input = c.values;
      std::vector<float> weights(inner, 1.0f);  // one stored column of ones
      // In a transposed A, total_rows is the distance between stored columns, cols the number of
      // outputs and rows the length of each column; here one output sums `inner` terms.
      MatrixView a = {weights.data(), 1, inner, 0, 0, 1, inner};
      MatrixView b = VectorView(input.data(), inner);
      float out = kSentinel;
      MatrixView cv = VectorView(&out, 1);
      MatMul(true, &a, &b, &cv);
      EXPECT_EQ(out, ExpectedFor(form, c));
      // A nonzero start shows whether the product is summed apart from C. Adding the terms of the
      // first case straight into 10 would give 1e8 + 8 after rounding and finally 8, not the
      // expected 10 + 0.
      out = 10.0f;
      MatMulAccumulate(true, &a, &b, &cv);
      EXPECT_EQ(out, 10.0f + ExpectedFor(form, c));
    }
  }
}

TEST(MatrixProductTest, PlainProductSumsInOrderInBothForms) {
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const OrderCase& c : kOrderCases) {
      const int inner = static_cast<int>(c.values.size());
      SCOPED_TRACE(std::string(FormName(form)) + " inner " + std::to_string(inner));
      std::vector<float> input = c.values;
      // Five equal output columns: four in lanes, one summed as a scalar.
      std::vector<float> weights(static_cast<size_t>(inner) * 5, 1.0f);
      MatrixView a = {weights.data(), 5, inner, 0, 0, 5, inner};
      MatrixView b = VectorView(input.data(), inner);
      std::vector<float> out(5, kSentinel);
      MatrixView cv = VectorView(out.data(), 5);
      MatMul(false, &a, &b, &cv);
      // Both forms must reach portable_sum here. In the plain product a lane holds a whole output
      // column rather than a share of one sum, so its additions follow the inner index just like
      // the scalar fifth column.
      for (float v : out) EXPECT_EQ(v, c.portable_sum);
    }
  }
}

struct ProductShape {
  int inner, cols, input_rows;
};

std::vector<ProductShape> ProductShapes() {
  std::vector<ProductShape> shapes;
  // The lengths lie around multiples of four, so the vector loop, the tail, or both have work.
  // Inner length 0 asks for an empty sum: 0 when C is replaced, and the old value when it is
  // accumulated.
  for (int inner : {0, 1, 3, 4, 5, 7, 8, 17}) {
    for (int cols : {1, 3, 4, 5, 8, 9}) {
      for (int input_rows : {1, 3}) shapes.push_back({inner, cols, input_rows});
    }
  }
  return shapes;
}

// One product over windows inside larger matrices, against the sum in the
// order the form uses: in order over the inner index for the plain product
// (both forms), FormDot for the transposed one. The output keeps its
// surroundings.
void CheckProductOverWindows(KernelForm form, bool transposed, const ProductShape& s,
                             bool accumulate, osvi_testing::Lcg& lcg) {
  SCOPED_TRACE(std::string(FormName(form)) + (transposed ? " transposed" : " plain") + " inner " +
               std::to_string(s.inner) + " cols " + std::to_string(s.cols) + " rows " +
               std::to_string(s.input_rows) + (accumulate ? " accumulate" : ""));
  // Plain: a window at row 2, column 1. Transposed: stored rows of
  // total_rows floats, one per logical column, the window from stored row 1
  // and element 2 of each.
  const int total_rows = s.inner + 3;
  // Both stores leave a margin on each side of the window. The transposed one has cols + 2 stored
  // rows, of which 1 to cols are used, and inner + 3 floats in each, of which 2 to inner + 1 are
  // used.
  Stored as = transposed ? Stored(s.cols + 2, total_rows) : Stored(s.inner + 3, s.cols + 3);
  // The transposed view swaps the meaning of the offsets: col_offset 1 picks the first stored row,
  // and row_offset 2 is the first element read in each.
  const MatrixView a =
      transposed ? MatrixView{as.values.data(), total_rows, total_rows, 1, 2, s.cols, s.inner}
                 : as.Window(2, 1, s.inner, s.cols);
  // Elements outside the window keep the sentinel, so a product that reads past an edge takes in
  // terms of -777 and misses the expected sum.
  for (int i = 0; i < s.cols; ++i) {
    for (int k = 0; k < s.inner; ++k) {
      (transposed ? TransposedColumn(&a, i)[k] : At(a, k, i)) = MixedValue(lcg);
    }
  }
  Stored bs(s.input_rows + 1, s.inner + 2);
  Stored cs(s.input_rows + 2, s.cols + 4);
  const MatrixView b = bs.Window(1, 2, s.input_rows, s.inner);
  MatrixView c = cs.Window(1, 3, s.input_rows, s.cols);
  FillWindow(b, lcg);
  FillWindow(c, lcg);
  // The expectations are worked out before the product runs, because the accumulating case needs
  // the old contents of C.
  std::vector<float> expected;
  for (int row = 0; row < s.input_rows; ++row) {
    for (int i = 0; i < s.cols; ++i) {
      // For the plain product the reference walks down logical column i, one stored row per step
      // by way of a.stride, and uses the portable order whichever form is active.
      const float sum =
          transposed
              ? FormDot(form, WindowRow(&b, row), TransposedColumn(&a, i), s.inner)
              : FormDot(kPortableForm, WindowRow(&b, row), WindowRow(&a, 0) + i, s.inner, a.stride);
      // The old value is added once, to the finished sum, as StoreOrAdd does. Starting the sum
      // from the old value would round differently.
      expected.push_back(accumulate ? At(c, row, i) + sum : sum);
    }
  }
  if (accumulate) {
    MatMulAccumulate(transposed, &a, &b, &c);
  } else {
    MatMul(transposed, &a, &b, &c);
  }
  for (int row = 0; row < s.input_rows; ++row) {
    for (int i = 0; i < s.cols; ++i) EXPECT_SAME_FLOAT(expected[row * s.cols + i], At(c, row, i));
  }
  ExpectOnlyWindowWritten(cs, c);
}

TEST(MatrixProductTest, ProductsOverWindowsMatchTheFormsSum) {
  // One generator runs on through both forms, so they see different values; each is checked
  // against its own reference, not against the other form.
  osvi_testing::Lcg lcg(11);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (bool transposed : {false, true}) {
      for (const ProductShape& s : ProductShapes()) {
        for (bool accumulate : {false, true}) {
          CheckProductOverWindows(form, transposed, s, accumulate, lcg);
        }
      }
    }
  }
}

// A window on columns 2 and 3 of five stored columns, rows 1 to 4 of each:
// everything else of the store is NaN, so reading it would show.
TEST(MatrixProductTest, TransposedColumnSliceReadsOnlyItsStoredRows) {
  const int total_rows = 6;
  std::vector<float> store(5 * total_rows, kNaN);
  // The window covers store elements 13 to 16 and 19 to 22. A NaN survives multiplication and
  // addition, so a single read elsewhere turns an output into NaN and fails the comparisons below.
  const MatrixView a = {store.data(), total_rows, total_rows, 2, 1, 2, 4};
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 4; ++k) TransposedColumn(&a, i)[k] = static_cast<float>(1 + i * 4 + k);
  }
  // Two input rows, and an output of five columns of which the window holds 2..3.
  std::vector<float> input = {1, 2, 3, 4, -1, 0, 2, 1};
  const MatrixView b = {input.data(), 4, 2, 0, 0, 4, 2};
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    SCOPED_TRACE(FormName(form));
    Stored cs(2, 5);
    MatrixView c = cs.Window(0, 2, 2, 2);
    MatMul(true, &a, &b, &c);
    // Column 0 of the slice is 1, 2, 3, 4; column 1 is 5, 6, 7, 8.
    EXPECT_EQ(At(c, 0, 0), 1 + 4 + 9 + 16);
    // The terms are small integers that add up exactly in any order, so one expected value serves
    // both forms.
    EXPECT_EQ(At(c, 0, 1), 5 + 12 + 21 + 32);
    EXPECT_EQ(At(c, 1, 0), -1 + 0 + 6 + 4);
    EXPECT_EQ(At(c, 1, 1), -5 + 0 + 14 + 8);
    ExpectOnlyWindowWritten(cs, c);
  }
}

TEST(MatrixProductTest, RangeOfMatMulAccumulateIsThatOfTheProductAlone) {
  // B = [1 2], A = [[1 -1 3], [2 0.5 -4]]: the product is [5 0 -5].
  std::vector<float> input = {1, 2};
  std::vector<float> weights = {1, -1, 3, 2, 0.5f, -4};
  const MatrixView a = {weights.data(), 3, 2, 0, 0, 3, 2};
  const MatrixView b = VectorView(input.data(), 2);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    SCOPED_TRACE(FormName(form));
    std::vector<float> out = {100, 100, 100};
    MatrixView c = VectorView(out.data(), 3);
    float range[2] = {kSentinel, kSentinel};
    // The range must be taken before the addition: C ends as 105, 100, 95, whose range would be 95
    // to 105 instead of -5 to 5.
    MatMulAccumulate(false, &a, &b, &c, range);
    EXPECT_EQ(range[0], -5.0f);
    EXPECT_EQ(range[1], 5.0f);
    EXPECT_EQ(out, (std::vector<float>{105, 100, 95}));

    // MatMul reports the range of C after the product.
    MatMul(false, &a, &b, &c, range);
    EXPECT_EQ(range[0], -5.0f);
    EXPECT_EQ(range[1], 5.0f);

    // The same through the transposed reading of the stored columns.
    std::vector<float> columns = {1, 2, -1, 0.5f, 3, -4};
    // Each stored pair is one column of the same A: the first output is 1 x 1 + 2 x 2 = 5, from
    // the pair (1, 2).
    const MatrixView at = {columns.data(), 2, 2, 0, 0, 3, 2};
    out = {100, 100, 100};
    MatMulAccumulate(true, &at, &b, &c, range);
    EXPECT_EQ(range[0], -5.0f);
    EXPECT_EQ(range[1], 5.0f);
    EXPECT_EQ(out, (std::vector<float>{105, 100, 95}));
  }
}

TEST(MatrixProductTest, EmptyOutputReportsTheStartingRangeAndChangesNothing) {
  std::vector<float> input = {1, 2};
  std::vector<float> weights = {1, 2, 3, 4};
  const MatrixView a = {weights.data(), 2, 2, 0, 0, 2, 2};
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    SCOPED_TRACE(FormName(form));
    for (bool transposed : {false, true}) {
      // The length of 2 still agrees with A; only the row count is 0, so the output has no rows.
      const MatrixView b = {input.data(), 2, 1, 0, 0, 2, 0};  // no input rows
      Stored cs(1, 2);
      MatrixView c = cs.Window(0, 0, 0, 2);
      float range[2] = {kSentinel, kSentinel};
      MatMulAccumulate(transposed, &a, &b, &c, range);
      // The range comes back inverted, minimum above maximum, because no element replaced the
      // starting values.
      EXPECT_EQ(range[0], FLT_MAX);
      EXPECT_EQ(range[1], -FLT_MAX);
      MatMul(transposed, &a, &b, &c, range);
      EXPECT_EQ(range[0], FLT_MAX);
      EXPECT_EQ(range[1], -FLT_MAX);
      EXPECT_EQ(cs.values, std::vector<float>(2, kSentinel));
    }
  }
}

TEST(MatrixProductTest, RowwiseMultiplyAndAdd) {
  osvi_testing::Lcg lcg(13);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (int count : {1, 3, 4, 5, 9}) {
      SCOPED_TRACE(std::string(FormName(form)) + " count " + std::to_string(count));
      std::vector<float> v(count);
      for (float& x : v) x = MixedValue(lcg);
      // The three stores differ in stride or offsets, so a kernel that applied one operand's
      // layout to another would read or write the wrong elements.
      Stored as(4, count + 2), bs(4, count + 3), cs(5, count + 2);
      const MatrixView a = as.Window(1, 1, 3, count);
      const MatrixView b = bs.Window(0, 2, 3, count);
      MatrixView c = cs.Window(2, 0, 3, count);
      FillWindow(a, lcg);
      FillWindow(b, lcg);
      std::vector<float> products, sums;
      for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < count; ++k) {
          // The product is stored and read back for the sum, following the two separate roundings
          // of the kernels.
          products.push_back(v[k] * At(a, i, k));
          sums.push_back(products.back() + At(b, i, k));
        }
      }
      MatrixRowMultiply(v.data(), count, &a, &c);
      for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < count; ++k) EXPECT_SAME_FLOAT(products[i * count + k], At(c, i, k));
      }
      float range[2];
      // C still holds the products of the previous call. They must not be added in, since the
      // operation overwrites C with the products before it adds B.
      MatrixRowwiseMulAdd(v.data(), count, &a, &b, &c, range);
      float lo = FLT_MAX, hi = -FLT_MAX;
      // The expected range comes from the products and not from `sums`, matching the point at
      // which the operation measures it.
      for (float p : products) {
        lo = p < lo ? p : lo;
        hi = p > hi ? p : hi;
      }
      EXPECT_EQ(range[0], lo);
      EXPECT_EQ(range[1], hi);
      for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < count; ++k) EXPECT_SAME_FLOAT(sums[i * count + k], At(c, i, k));
      }
      ExpectOnlyWindowWritten(cs, c);
    }
  }
}

// -------------------------------------------------------- element by element

struct ElementwiseOp {
  const char* name;
  // Runs the operation with input windows x and y (y unused by unary ones).
  std::function<void(const MatrixView* x, const MatrixView* y, MatrixView* out)> run;
  // The expected result for one element pair, compared bit for bit, so it has to select and round
  // as the kernels do.
  std::function<float(float x, float y)> reference;
};

// Written out here instead of calling SigmoidOfClamped, so that the kernels are not checked
// against their own helper.
float ClampedSigmoid(float x) {
  x = x > 30.0f ? 30.0f : (x < -30.0f ? -30.0f : x);
  return 1.0f / (1.0f + expf(-x));
}

float ClampedTanh(float x) {
  // Without the clamp, 2x would overflow expf once x passes about 44, and infinity divided by
  // infinity is NaN. At 30, expf(60) is about 1e26, still finite, and the quotient rounds to 1.
  x = x > 30.0f ? 30.0f : (x < -30.0f ? -30.0f : x);
  const float e = expf(2.0f * x);
  return (e - 1.0f) / (e + 1.0f);
}

std::vector<ElementwiseOp> ElementwiseOps() {
  using V = const MatrixView*;
  // The reference comparisons keep the operand order of the kernels, which decides ties: clamping
  // -0 at a minimum of 0 tests 0 > -0, which is false, so the result stays -0. Note that
  // MatrixClampMin takes the output before the bound, unlike MatrixClampMax.
  return {
      {"add", [](V x, V y, MatrixView* o) { MatrixAdd(x, y, o); },
       [](float x, float y) { return x + y; }},
      {"product", [](V x, V y, MatrixView* o) { MatrixElementwiseProduct(x, y, o); },
       [](float x, float y) { return x * y; }},
      {"max", [](V x, V y, MatrixView* o) { MatrixElementwiseMax(x, y, o); },
       [](float x, float y) { return x > y ? x : y; }},
      {"one minus", [](V x, V, MatrixView* o) { MatrixOneMinus(x, o); },
       [](float x, float) { return 1.0f - x; }},
      {"subtract 0.75", [](V x, V, MatrixView* o) { MatrixSubtractScalar(x, 0.75f, o); },
       [](float x, float) { return x - 0.75f; }},
      {"clamp min 0", [](V x, V, MatrixView* o) { MatrixClampMin(x, o, 0.0f); },
       [](float x, float) { return 0.0f > x ? 0.0f : x; }},
      {"clamp min -0.5", [](V x, V, MatrixView* o) { MatrixClampMin(x, o, -0.5f); },
       [](float x, float) { return -0.5f > x ? -0.5f : x; }},
      {"clamp max 0.5", [](V x, V, MatrixView* o) { MatrixClampMax(x, 0.5f, o); },
       [](float x, float) { return 0.5f < x ? 0.5f : x; }},
      {"sigmoid", [](V x, V, MatrixView* o) { MatrixSigmoid(x, o); },
       [](float x, float) { return ClampedSigmoid(x); }},
      {"tanh", [](V x, V, MatrixView* o) { MatrixTanh(x, o); },
       [](float x, float) { return ClampedTanh(x); }},
      {"exp", [](V x, V, MatrixView* o) { MatrixExp(x, o); },
       [](float x, float) { return expf(x); }},
      {"copy", [](V x, V, MatrixView* o) { MatrixCopy(x, o); }, [](float x, float) { return x; }},
  };
}

// Values around the clamps and the signed zeros, then ordinary ones.
float ElementValue(osvi_testing::Lcg& lcg) {
  // Includes values at, just inside and beyond the activations' limits of 30, and both zeros. 100
  // also drives expf to infinity, which the exp kernel has to match.
  static const float kEdges[] = {-100, -30.5f, -30, -1, -0.0f, 0, 0.25f, 1, 30, 30.5f, 100};
  if (lcg.Below(3) == 0) return kEdges[lcg.Below(sizeof(kEdges) / sizeof(kEdges[0]))];
  // Spreads the remaining draws over -8 to 8 in steps of 0.004.
  return static_cast<float>(static_cast<int>(lcg.Below(4001)) - 2000) / 250.0f;
}

TEST(MatrixElementwiseTest, EveryOperationOverWindowsAndInPlace) {
  osvi_testing::Lcg lcg(21);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const ElementwiseOp& op : ElementwiseOps()) {
      for (int cols : {1, 3, 4, 5, 8, 9}) {
        for (int rows : {1, 3}) {
          SCOPED_TRACE(std::string(FormName(form)) + " " + op.name + " " + std::to_string(rows) +
                       "x" + std::to_string(cols));
          // Each store has its own margins and stride, so mixing up the operands' layouts would
          // show.
          Stored xs(rows + 2, cols + 3), ys(rows + 1, cols + 1), outs(rows + 3, cols + 2);
          const MatrixView x = xs.Window(1, 2, rows, cols);
          const MatrixView y = ys.Window(0, 1, rows, cols);
          MatrixView out = outs.Window(2, 1, rows, cols);
          for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
              At(x, r, c) = ElementValue(lcg);
              At(y, r, c) = ElementValue(lcg);
            }
          }
          // Filled before the operation runs, because the in-place run below overwrites x.
          std::vector<float> expected;
          for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c)
              expected.push_back(op.reference(At(x, r, c), At(y, r, c)));
          }
          op.run(&x, &y, &out);
          ExpectOnlyWindowWritten(outs, out);
          // In place: the output window is the first input window.
          MatrixView in_place = x;
          // Has to follow the separate-output run, which still needs the original x. For binary
          // operations y stays a distinct operand; the unary ones ignore it.
          op.run(&in_place, &y, &in_place);
          for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
              EXPECT_SAME_FLOAT(expected[r * cols + c], At(out, r, c));
              EXPECT_SAME_FLOAT(expected[r * cols + c], At(x, r, c));
            }
          }
          // The surroundings of x were left as sentinels, so this covers the writes of the
          // in-place run.
          ExpectOnlyWindowWritten(xs, x);
        }
      }
    }
  }
}

TEST(MatrixElementwiseTest, MaxOfSignedZerosAndNaNFollowsTheComparison) {
  // a when a > b, else b: max(+0, -0) is -0, max(NaN, 1) is 1, max(1, NaN) NaN.
  std::vector<float> a = {0.0f, -0.0f, kNaN, 1, 0.0f, -0.0f, kNaN, 1};
  std::vector<float> b = {-0.0f, 0.0f, 1, kNaN, -0.0f, 0.0f, 1, kNaN};
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    SCOPED_TRACE(FormName(form));
    // Eight elements make two full groups of four, so the NEON form decides them with its lane
    // select alone. A NEON maximum instruction would return NaN for the pair (NaN, 1), where the
    // rule asks for 1.
    std::vector<float> out(8);
    const MatrixView av = VectorView(a.data(), 8), bv = VectorView(b.data(), 8);
    MatrixView ov = VectorView(out.data(), 8);
    MatrixElementwiseMax(&av, &bv, &ov);
    for (int i = 0; i < 8; ++i) EXPECT_SAME_FLOAT(b[i], out[i]) << i;  // never a > b here
  }
}

TEST(MatrixActivationTest, SigmoidAndTanhSaturateAtThirty) {
  // Nine values, so in the NEON form eight pass through the clamp in lanes and the last through
  // the scalar clamp.
  std::vector<float> in = {100, 30, -100, -30, 1e30f, -1e30f, 31, -31, 100};
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    SCOPED_TRACE(FormName(form));
    for (bool tanh : {false, true}) {
      std::vector<float> out(in.size());
      const MatrixView iv = VectorView(in.data(), static_cast<int>(in.size()));
      MatrixView ov = VectorView(out.data(), static_cast<int>(out.size()));
      tanh ? MatrixTanh(&iv, &ov) : MatrixSigmoid(&iv, &ov);
      const float high = tanh ? ClampedTanh(30) : ClampedSigmoid(30);
      const float low = tanh ? ClampedTanh(-30) : ClampedSigmoid(-30);
      for (size_t i = 0; i < in.size(); ++i) {
        // The result must equal the one at exactly 30 or -30 in each bit, which holds only if the
        // clamp comes before the exponential.
        EXPECT_SAME_FLOAT(in[i] > 0 ? high : low, out[i]) << in[i];
      }
    }
  }
}

TEST(MatrixElementwiseTest, EmptyWindowsWriteNothing) {
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    SCOPED_TRACE(FormName(form));
    for (const ElementwiseOp& op : ElementwiseOps()) {
      // Shape 0 has no rows and shape 1 has rows without columns, so the outer and the inner loop
      // each get their turn at having nothing to do.
      for (int shape = 0; shape < 2; ++shape) {
        Stored xs(2, 3, 1.0f), outs(2, 3);
        const MatrixView x = shape == 0 ? xs.Window(0, 0, 0, 3) : xs.Window(0, 0, 2, 0);
        MatrixView out = shape == 0 ? outs.Window(0, 0, 0, 3) : outs.Window(0, 0, 2, 0);
        op.run(&x, &x, &out);
        EXPECT_EQ(outs.values, std::vector<float>(6, kSentinel)) << op.name;
      }
    }
    Stored zs(2, 3);
    MatrixView none = zs.Window(1, 1, 0, 2);
    MatrixZero(&none);
    float v[2] = {1, 2};
    const MatrixView a = zs.Window(0, 0, 0, 2);
    // The count is 2, so it is A's row count of 0 alone that keeps this from writing.
    MatrixRowMultiply(v, 2, &a, &none);
    EXPECT_EQ(zs.values, std::vector<float>(6, kSentinel));
  }
}

TEST(MatrixElementwiseTest, ZeroWritesOnlyItsWindow) {
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    // One column is tail only, four are one full group, and six need both.
    for (int cols : {1, 4, 6}) {
      Stored s(4, cols + 3);
      MatrixView w = s.Window(1, 2, 2, cols);
      MatrixZero(&w);
      for (int r = 0; r < 2; ++r) {
        // The bitwise comparison asks for +0; a -0 would fail.
        for (int c = 0; c < cols; ++c) EXPECT_SAME_FLOAT(0.0f, At(w, r, c));
      }
      ExpectOnlyWindowWritten(s, w);
    }
  }
}

// ---------------------------------------------------------------- reductions

TEST(MatrixReductionTest, EmptyWindowsGiveTheStartingValues) {
  // The store is nonzero, so a reduction that touched it would no longer give its starting value.
  std::vector<float> store(6, 5.0f);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    SCOPED_TRACE(FormName(form));
    for (const MatrixView& m :
         {MatrixView{store.data(), 3, 2, 0, 0, 3, 0}, MatrixView{store.data(), 3, 2, 0, 0, 0, 2}}) {
      EXPECT_SAME_FLOAT(-FLT_MAX, MatrixMax(&m));
      EXPECT_SAME_FLOAT(FLT_MAX, MatrixMin(&m));
      EXPECT_SAME_FLOAT(0.0f, MatrixSum(&m));
      EXPECT_TRUE(MatrixIsZero(&m));
      EXPECT_TRUE(std::isnan(MatrixMean(&m)));  // 0 / 0
    }
  }
}

TEST(MatrixReductionTest, SumsInTheFormsOrder) {
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const OrderCase& c : kOrderCases) {
      SCOPED_TRACE(std::string(FormName(form)) + " cols " + std::to_string(c.values.size()));
      std::vector<float> row = c.values;
      const MatrixView m = VectorView(row.data(), static_cast<int>(row.size()));
      EXPECT_EQ(MatrixSum(&m), ExpectedFor(form, c));
      // The divisor is the element count, here a single row's length, and it is applied once to
      // the finished sum.
      EXPECT_EQ(MatrixMean(&m), ExpectedFor(form, c) / static_cast<float>(row.size()));
    }
    // Every row's lanes first, then the row tails: portable 1, NEON 2.
    std::vector<float> rows = {1e8f, 0, 0, 0, 1, -1e8f, 0, 0, 0, 1};
    // Portable: 1e8 + 1 stays 1e8, -1e8 brings it to 0, and the last 1 gives 1. NEON: lane 0 adds
    // 1e8 and -1e8 to 0, and only then are the two fifth-column ones added, giving 2.
    const MatrixView m = {rows.data(), 5, 2, 0, 0, 5, 2};
    EXPECT_EQ(MatrixSum(&m), form == kNeonForm ? 2.0f : 1.0f) << FormName(form);
  }
}

TEST(MatrixReductionTest, SumsOverWindowsMatchTheFormsOrder) {
  osvi_testing::Lcg lcg(31);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (int cols : {1, 3, 4, 5, 8, 11}) {
      for (int rows : {1, 2, 5}) {
        SCOPED_TRACE(std::string(FormName(form)) + " " + std::to_string(rows) + "x" +
                     std::to_string(cols));
        // A margin element of 1e30 would swamp a sum of terms no larger than 1e6.
        Stored s(rows + 2, cols + 3, 1e30f);
        const MatrixView m = s.Window(1, 2, rows, cols);
        FillWindow(m, lcg);
        float expected;
        if (form == kPortableForm) {
          expected = 0.0f;
          for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) expected += At(m, r, c);
          }
        } else {
          float lanes[4] = {0, 0, 0, 0};
          const int vector_cols = cols & ~3;
          for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < vector_cols; ++c) lanes[c % 4] += At(m, r, c);
          }
          expected = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
          // The tails need a second pass over the rows, because the NEON form folds them in after
          // the lanes of the last row. Adding each row's tail right after its lanes would be a
          // different order.
          for (int r = 0; r < rows; ++r) {
            for (int c = vector_cols; c < cols; ++c) expected += At(m, r, c);
          }
        }
        EXPECT_SAME_FLOAT(expected, MatrixSum(&m));
        // The element count is at most 55, so its conversion to float is exact.
        EXPECT_SAME_FLOAT(expected / static_cast<float>(rows * cols), MatrixMean(&m));
      }
    }
  }
}

TEST(MatrixReductionTest, MaxAndMinOverWindowsIgnoreNaNAndTheSurroundings) {
  osvi_testing::Lcg lcg(32);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (int cols : {1, 3, 4, 5, 8, 11}) {
      for (int rows : {1, 2, 5}) {
        SCOPED_TRACE(std::string(FormName(form)) + " " + std::to_string(rows) + "x" +
                     std::to_string(cols));
        Stored s(rows + 2, cols + 3, 1e30f);
        // With row 0 far below the drawn values and the other margins far above them, a read
        // outside the window can disturb the minimum as well as the maximum.
        for (int c = 0; c < s.stride; ++c) s.values[c] = -1e30f;  // row 0 below everything
        const MatrixView m = s.Window(1, 2, rows, cols);
        FillWindow(m, lcg);
        // The NaN falls in a lane for widths of 4 and more and in the tail for 1 and 3. A 1x1
        // window holds nothing else, so there the results are the starting values -FLT_MAX and
        // FLT_MAX.
        At(m, rows - 1, cols / 2) = kNaN;
        float lo = FLT_MAX, hi = -FLT_MAX;
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < cols; ++c) {
            const float x = At(m, r, c);
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
          }
        }
        EXPECT_SAME_FLOAT(hi, MatrixMax(&m));
        EXPECT_SAME_FLOAT(lo, MatrixMin(&m));
      }
    }
  }
}

// The portable rules written out: an element replaces the best so far only
// when it compares strictly greater (smaller), so of two equal elements, a
// -0 and a +0, the first in row-major order stays, and a NaN never counts.
float ReferenceMax(const MatrixView& m) {
  // This start is also the answer for a window that is empty or holds only NaNs. Minus infinity
  // does not replace it either, as it is not greater.
  float best = -FLT_MAX;
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) best = At(m, r, c) > best ? At(m, r, c) : best;
  }
  return best;
}

float ReferenceMin(const MatrixView& m) {
  float best = FLT_MAX;
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) best = At(m, r, c) < best ? At(m, r, c) : best;
  }
  return best;
}

// Both extremes are checked on each input, so a case named for the maximum tests the minimum as
// well.
void ExpectMaxAndMinOfTheRules(const MatrixView& m) {
  EXPECT_SAME_FLOAT(ReferenceMax(m), MatrixMax(&m));
  EXPECT_SAME_FLOAT(ReferenceMin(m), MatrixMin(&m));
}

// Extremes that four lanes cannot tell apart: zeros of either sign, and
// denormals, which NEON compares as zeros. Each form gives the element the
// rules pick, bit for bit.
TEST(MatrixReductionTest, MaxAndMinOfSignedZerosAndDenormalsAreTheRulesElement) {
  // Below FLT_MIN, about 1.2e-38, and so is 2 * d. NEON compares both as zero and cannot order
  // them.
  const float d = 1e-40f;  // denormal
  struct Case {
    const char* name;
    int rows;
    int cols;
    std::vector<float> values;
  };
  // In the first case the lanes end with +0 in lane 0 and -0 in lane 1, and folding across them
  // keeps the +0, though the -0 comes first in row-major order. The NEON form gets the right bits
  // because an extreme smaller than FLT_MIN in magnitude is handed to the portable fold. In the
  // 2x5 cases the first zero sits in row 0's tail, which the lanes of row 1 would otherwise
  // overtake.
  const Case cases[] = {
      {"max: -0, then +0 in another lane", 1, 8, {-1, -0.0f, -1, -1, 0.0f, -1, -1, -1}},
      {"min: +0, then -0 in another lane", 1, 8, {1, 0.0f, 1, 1, -0.0f, 1, 1, 1}},
      {"max: +0, then -0 in another lane", 1, 8, {-1, 0.0f, -1, -1, -0.0f, -1, -1, -1}},
      {"min: -0, then +0 in another lane", 1, 8, {1, -0.0f, 1, 1, 0.0f, 1, 1, 1}},
      {"max: a row's tail before the next row's lanes", 2, 5,
       {-1, -1, -1, -1, -0.0f, -1, 0.0f, -1, -1, -1}},
      {"min: a row's tail before the next row's lanes", 2, 5,
       {1, 1, 1, 1, 0.0f, 1, -0.0f, 1, 1, 1}},
      {"max: two denormals in one lane", 1, 8, {d, -1, -1, -1, 2 * d, -1, -1, -1}},
      {"min: two denormals in one lane", 1, 8, {-d, 1, 1, 1, -2 * d, 1, 1, 1}},
      {"max: a zero, then a denormal in its lane", 1, 8, {0.0f, -1, -1, -1, d, -1, -1, -1}},
      {"min: a zero, then a denormal in its lane", 1, 8, {0.0f, 1, 1, 1, -d, 1, 1, 1}},
      {"NaNs around the zeros", 1, 8, {kNaN, -0.0f, kNaN, kNaN, 0.0f, kNaN, kNaN, kNaN}},
  };
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FormName(form)) + " " + c.name);
      // Copied because MatrixView holds a pointer to mutable floats, which a const case cannot
      // supply.
      std::vector<float> values = c.values;
      ExpectMaxAndMinOfTheRules(MatrixView{values.data(), c.cols, c.rows, 0, 0, c.cols, c.rows});
    }
  }
}

TEST(MatrixReductionTest, MaxAndMinOfRandomRowsOfZerosAndDenormalsAreTheRulesElement) {
  // Pools whose largest or smallest element is usually a zero of either
  // sign, one of denormals, and one of everything.
  const std::vector<std::vector<float>> pools = {
      {-0.0f, 0.0f, -1.0f, kNaN},
      {-0.0f, 0.0f, 1.0f, kNaN},
      {-0.0f, 0.0f, 1e-40f, -1e-40f, 2e-40f, -2e-40f},
      {-0.0f, 0.0f, 1e-40f, -2e-40f, FLT_MIN, -FLT_MIN, 0.5f, -0.5f, kNaN},
  };
  osvi_testing::Lcg lcg(33);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (int trial = 0; trial < 400; ++trial) {
      // The 400 trials take the pools in turn, 100 each per form. The last pool holds FLT_MIN of
      // both signs, the smallest magnitude for which the NEON result stands without the portable
      // fold.
      const std::vector<float>& pool = pools[trial % pools.size()];
      const int rows = 1 + static_cast<int>(lcg.Below(4));
      // 1 to 13 columns give zero to three full groups of four with tails of zero to three
      // elements.
      const int cols = 1 + static_cast<int>(lcg.Below(13));
      Stored s(rows + 1, cols + 2, 1e30f);
      const MatrixView m = s.Window(1, 1, rows, cols);
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) At(m, r, c) = pool[lcg.Below(pool.size())];
      }
      SCOPED_TRACE(std::string(FormName(form)) + " trial " + std::to_string(trial));
      ExpectMaxAndMinOfTheRules(m);
    }
  }
}

TEST(MatrixReductionTest, IsZeroCountsNegativeZeroButNotNaN) {
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (int cols : {1, 4, 7}) {
      for (int spot = 0; spot < cols; ++spot) {
        SCOPED_TRACE(std::string(FormName(form)) + " cols " + std::to_string(cols) + " at " +
                     std::to_string(spot));
        Stored s(3, cols + 2, 1.0f);  // nonzero around the window
        MatrixView m = s.Window(1, 1, 2, cols);
        MatrixZero(&m);
        // The changed element is in the second row, after a row of zeros, so the check must carry
        // on past the first row; `spot` visits each lane and each tail position.
        At(m, 1, spot) = -0.0f;
        EXPECT_TRUE(MatrixIsZero(&m));
        At(m, 1, spot) = kNaN;
        EXPECT_FALSE(MatrixIsZero(&m));
        // Tiny but still a normal float, so NEON compares it exactly. A denormal here would count
        // as zero in the NEON form.
        At(m, 1, spot) = 1e-30f;
        EXPECT_FALSE(MatrixIsZero(&m));
      }
    }
  }
}

// --------------------------------------------- portable against NEON, at random

#if defined(OSVI_NEON_KERNELS)

// The NEON form equals the portable one exactly for plain products,
// element-wise operations, activations, maxima and minima; transposed
// products and sums differ only by the order of their additions, within
// (inner length + 2) x 2^-23 of the sum of the magnitudes of the terms.
TEST(MatrixFormsTest, NeonAgreesWithPortableOnRandomShapes) {
  if (!NeonFormAvailable()) GTEST_SKIP() << "processor without NEON";
  using matrix_kernels::MatrixKernels;
  // The tables are called directly, so no ScopedKernelForm is needed; the skip above keeps the
  // NEON code from running on a processor without it.
  const MatrixKernels& portable = matrix_kernels::PortableKernels();
  const MatrixKernels& neon = matrix_kernels::NeonKernels();
  osvi_testing::Lcg lcg(41);
  for (int trial = 0; trial < 60; ++trial) {
    const int inner = 1 + static_cast<int>(lcg.Below(40));
    const int cols = 1 + static_cast<int>(lcg.Below(40));
    const int rows = 1 + static_cast<int>(lcg.Below(4));
    SCOPED_TRACE("inner " + std::to_string(inner) + " cols " + std::to_string(cols) + " rows " +
                 std::to_string(rows));
    // b is read below with rows of `inner` floats and again with rows of `cols` floats, so its
    // store is wide enough for the longer of the two.
    Stored as(inner + 1, cols + 1), bs(rows, (inner > cols ? inner : cols) + 1);
    const MatrixView a = as.Window(1, 1, inner, cols);
    const MatrixView b = bs.Window(0, 1, rows, inner);
    FillWindow(a, lcg);
    FillWindow(b, lcg);
    Stored cp(rows, cols), cn(rows, cols);
    MatrixView c_portable = cp.Window(0, 0, rows, cols), c_neon = cn.Window(0, 0, rows, cols);
    portable.plain_product(&a, &b, &c_portable, false);
    neon.plain_product(&a, &b, &c_neon, false);
    // The vectors compare with ==, under which -0 equals +0, so this is slightly looser than
    // EXPECT_SAME_FLOAT.
    EXPECT_EQ(cp.values, cn.values);

    // Transposed: the stored rows of `a` serve as columns of inner floats.
    const MatrixView at = {as.values.data(), as.stride, as.stride, 0, 1, inner, cols};
    const MatrixView bt = bs.Window(0, 1, rows, cols);
    Stored tp(rows, inner), tn(rows, inner);
    MatrixView t_portable = tp.Window(0, 0, rows, inner), t_neon = tn.Window(0, 0, rows, inner);
    portable.transposed_product(&at, &bt, &t_portable, false);
    neon.transposed_product(&at, &bt, &t_neon, false);
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < inner; ++i) {
        float magnitude = 0.0f;
        for (int k = 0; k < cols; ++k) {
          magnitude += std::fabs(At(bt, r, k) * TransposedColumn(&at, i)[k]);
        }
        // The bound scales with the magnitudes of the terms and not with the sum, which may cancel
        // to almost nothing. For 40 terms with magnitudes adding up to 1e6 it allows 42 x 1e6 x
        // 2^-23, about 5.
        EXPECT_NEAR(At(t_portable, r, i), At(t_neon, r, i), (cols + 2) * magnitude * FLT_EPSILON);
      }
    }

    EXPECT_SAME_FLOAT(portable.max(&a), neon.max(&a));
    EXPECT_SAME_FLOAT(portable.min(&a), neon.min(&a));
    float magnitude = 0.0f;
    for (int r = 0; r < inner; ++r) {
      for (int k = 0; k < cols; ++k) magnitude += std::fabs(At(a, r, k));
    }
    EXPECT_NEAR(portable.sum(&a), neon.sum(&a), (inner * cols + 2) * magnitude * FLT_EPSILON);

    Stored ep(inner, cols), en(inner, cols);
    MatrixView e_portable = ep.Window(0, 0, inner, cols), e_neon = en.Window(0, 0, inner, cols);
    // The same store shifted by one row and one column, so the two operands differ. Its first row
    // and column are sentinels, which serve here as ordinary values of -777.
    const MatrixView a2 = as.Window(0, 0, inner, cols);
    // Pointers to members name a field of the table, so the same field is called in both tables
    // with the same operands.
    for (auto binary : {&MatrixKernels::add, &MatrixKernels::elementwise_product,
                        &MatrixKernels::elementwise_max}) {
      (portable.*binary)(&a, &a2, &e_portable);
      (neon.*binary)(&a, &a2, &e_neon);
      EXPECT_EQ(ep.values, en.values);
    }
    for (auto unary : {&MatrixKernels::sigmoid, &MatrixKernels::tanh, &MatrixKernels::exp,
                       &MatrixKernels::one_minus, &MatrixKernels::copy}) {
      (portable.*unary)(&a, &e_portable);
      (neon.*unary)(&a, &e_neon);
      EXPECT_EQ(ep.values, en.values);
    }
  }
}

#endif  // OSVI_NEON_KERNELS

// NEON arithmetic flushes denormal inputs and results to zero; the portable
// form (x86 and the ARM floating-point unit) keeps them. Layer values never
// come near this range, and the tests above keep out of it.
TEST(MatrixFormsTest, OnlyNeonFlushesDenormals) {
  const float denormal = 1e-40f;
  // These two fail first if the constant itself arrives as zero or as a normal float, in which
  // case the checks below would prove nothing.
  ASSERT_GT(denormal, 0.0f);
  ASSERT_LT(denormal, FLT_MIN);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    SCOPED_TRACE(FormName(form));
    // Exactly four elements, so the NEON form has no scalar tail; a tail is computed outside the
    // lanes, where denormals are kept.
    std::vector<float> x(4, denormal), zero(4, 0.0f), out(4, kSentinel);
    const MatrixView xv = VectorView(x.data(), 4), zv = VectorView(zero.data(), 4);
    MatrixView ov = VectorView(out.data(), 4);
    MatrixAdd(&xv, &zv, &ov);
    EXPECT_EQ(out[0], form == kNeonForm ? 0.0f : denormal);
    // The NEON comparison with zero treats the denormals as equal to it, so a window of nonzero
    // values reports as zero there.
    EXPECT_EQ(MatrixIsZero(&xv), form == kNeonForm);
  }
}

}  // namespace
}  // namespace qel
