// The NEON forms: four floats per step with unaligned 128-bit loads and
// stores, the rest of each row one by one with the same formula. Maxima,
// minima and clamps compare and select, exactly like the portable forms; a
// maximum or minimum that is a zero or a denormal is left to the portable
// fold, which alone knows which of equal elements came first.
#include <arm_neon.h>

#include <cfloat>
#include <cmath>

#include "speech/qel/utils/matrix_kernels.h"
#include "speech/qel/utils/scratch_buffer.h"

namespace qel {
namespace matrix_kernels {
namespace {

inline float CombineLanes(float32x4_t lanes) {
  return (vgetq_lane_f32(lanes, 0) + vgetq_lane_f32(lanes, 1)) +
         (vgetq_lane_f32(lanes, 2) + vgetq_lane_f32(lanes, 3));
}

// Each input row: every inner element broadcast into four lanes, four output
// columns per lane group accumulated over the inner index in order (the
// portable order, so the results are the same), the last cols mod 4
// columns as scalar sums in the same order.
void PlainProduct(const MatrixView* a, const MatrixView* b, MatrixView* c, bool accumulate) {
  const int cols = a->cols, inner = a->rows, input_rows = b->rows;
  if (cols <= 0) return;
  const int vector_cols = cols & ~3;
  ScratchArray<float> lanes(static_cast<size_t>(vector_cols));
  const float32x4_t zero = vdupq_n_f32(0.0f);
  for (int row = 0; row < input_rows; ++row) {
    const float* input = WindowRow(b, row);
    __builtin_prefetch(input);
    for (int k = 0; k < vector_cols; k += 4) vst1q_f32(&lanes[k], zero);
    for (int j = 0; j < inner; ++j) {
      const float* weights = WindowRow(a, j);
      __builtin_prefetch(weights);
      const float32x4_t x = vdupq_n_f32(input[j]);
      for (int k = 0; k < vector_cols; k += 4) {
        const float32x4_t sum =
            vaddq_f32(vld1q_f32(&lanes[k]), vmulq_f32(x, vld1q_f32(weights + k)));
        vst1q_f32(&lanes[k], sum);
      }
    }
    float* out = WindowRow(c, row);
    for (int k = 0; k < vector_cols; k += 4) {
      float32x4_t value = vld1q_f32(&lanes[k]);
      if (accumulate) value = vaddq_f32(vld1q_f32(out + k), value);
      vst1q_f32(out + k, value);
    }
    for (int k = vector_cols; k < cols; ++k) {
      float sum = 0.0f;
      for (int j = 0; j < inner; ++j) sum += input[j] * WindowRow(a, j)[k];
      StoreOrAdd(out + k, sum, accumulate);
    }
  }
}

// Each output column: its stored row dotted with every input row, in four
// lane sums combined pairwise, then the remaining elements in order.
void TransposedProduct(const MatrixView* a, const MatrixView* b, MatrixView* c, bool accumulate) {
  const int inner = b->cols, cols = a->cols, input_rows = b->rows;
  const int vector_inner = inner > 0 ? inner & ~3 : 0;
  for (int i = 0; i < cols; ++i) {
    const float* column = TransposedColumn(a, i);
    __builtin_prefetch(column);
    for (int row = 0; row < input_rows; ++row) {
      const float* input = WindowRow(b, row);
      __builtin_prefetch(input);
      float32x4_t lanes = vdupq_n_f32(0.0f);
      for (int k = 0; k < vector_inner; k += 4) {
        lanes = vaddq_f32(lanes, vmulq_f32(vld1q_f32(input + k), vld1q_f32(column + k)));
      }
      float sum = CombineLanes(lanes);
      for (int k = vector_inner; k < inner; ++k) sum += input[k] * column[k];
      StoreOrAdd(WindowRow(c, row) + i, sum, accumulate);
    }
  }
}

void RowMultiply(const float* v, int count, const MatrixView* a, MatrixView* c) {
  const int vector_count = count > 0 ? count & ~3 : 0;
  const int rows = a->rows;
  for (int i = 0; i < rows; ++i) {
    const float* in = WindowRow(a, i);
    float* out = WindowRow(c, i);
    __builtin_prefetch(in);
    for (int k = 0; k < vector_count; k += 4) {
      vst1q_f32(out + k, vmulq_f32(vld1q_f32(v + k), vld1q_f32(in + k)));
    }
    for (int k = vector_count; k < count; ++k) out[k] = v[k] * in[k];
  }
}

// out = f(in) over in's rows x cols: `vf` on groups of four, `sf` on the rest.
template <typename VF, typename SF>
void Unary(const MatrixView* in, MatrixView* out, VF vf, SF sf) {
  const int rows = in->rows, cols = in->cols;
  const int vector_cols = cols > 0 ? cols & ~3 : 0;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(in, r);
    float* y = WindowRow(out, r);
    __builtin_prefetch(x);
    for (int k = 0; k < vector_cols; k += 4) vst1q_f32(y + k, vf(vld1q_f32(x + k)));
    for (int k = vector_cols; k < cols; ++k) y[k] = sf(x[k]);
  }
}

// out = f(a, b) over a's rows x cols.
template <typename VF, typename SF>
void Binary(const MatrixView* a, const MatrixView* b, MatrixView* out, VF vf, SF sf) {
  const int rows = a->rows, cols = a->cols;
  const int vector_cols = cols > 0 ? cols & ~3 : 0;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(a, r);
    const float* y = WindowRow(b, r);
    float* z = WindowRow(out, r);
    __builtin_prefetch(x);
    __builtin_prefetch(y);
    for (int k = 0; k < vector_cols; k += 4) {
      vst1q_f32(z + k, vf(vld1q_f32(x + k), vld1q_f32(y + k)));
    }
    for (int k = vector_cols; k < cols; ++k) z[k] = sf(x[k], y[k]);
  }
}

// Applies `f` to the clamped values of every group of four and of the rest:
// the clamp in lanes, the exponential and division per element.
template <typename F>
void ClampedActivation(const MatrixView* in, MatrixView* out, F f) {
  const float32x4_t high = vdupq_n_f32(30.0f);
  const float32x4_t low = vdupq_n_f32(-30.0f);
  const int rows = in->rows, cols = in->cols;
  const int vector_cols = cols > 0 ? cols & ~3 : 0;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(in, r);
    float* y = WindowRow(out, r);
    __builtin_prefetch(x);
    for (int k = 0; k < vector_cols; k += 4) {
      float32x4_t v = vld1q_f32(x + k);
      v = vbslq_f32(vcgtq_f32(v, high), high, v);
      v = vbslq_f32(vcltq_f32(v, low), low, v);
      float clamped[4];
      vst1q_f32(clamped, v);
      for (int l = 0; l < 4; ++l) y[k + l] = f(clamped[l]);
    }
    for (int k = vector_cols; k < cols; ++k) y[k] = f(ClampToThirty(x[k]));
  }
}

void Copy(const MatrixView* source, MatrixView* destination) {
  Unary(
      source, destination, [](float32x4_t x) { return x; }, [](float x) { return x; });
}

void Zero(MatrixView* m) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const int rows = m->rows, cols = m->cols;
  const int vector_cols = cols > 0 ? cols & ~3 : 0;
  for (int r = 0; r < rows; ++r) {
    float* y = WindowRow(m, r);
    for (int k = 0; k < vector_cols; k += 4) vst1q_f32(y + k, zero);
    for (int k = vector_cols; k < cols; ++k) y[k] = 0.0f;
  }
}

void Add(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  Binary(
      a, b, out, [](float32x4_t x, float32x4_t y) { return vaddq_f32(x, y); },
      [](float x, float y) { return x + y; });
}

void ElementwiseProduct(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  Binary(
      a, b, out, [](float32x4_t x, float32x4_t y) { return vmulq_f32(x, y); },
      [](float x, float y) { return x * y; });
}

void ElementwiseMax(const MatrixView* a, const MatrixView* b, MatrixView* out) {
  Binary(
      a, b, out, [](float32x4_t x, float32x4_t y) { return vbslq_f32(vcgtq_f32(x, y), x, y); },
      [](float x, float y) { return x > y ? x : y; });
}

void OneMinus(const MatrixView* in, MatrixView* out) {
  const float32x4_t one = vdupq_n_f32(1.0f);
  Unary(
      in, out, [one](float32x4_t x) { return vsubq_f32(one, x); },
      [](float x) { return 1.0f - x; });
}

void SubtractScalar(const MatrixView* in, float v, MatrixView* out) {
  const float32x4_t vv = vdupq_n_f32(v);
  Unary(
      in, out, [vv](float32x4_t x) { return vsubq_f32(x, vv); }, [v](float x) { return x - v; });
}

void ClampMin(const MatrixView* in, float v, MatrixView* out) {
  const float32x4_t vv = vdupq_n_f32(v);
  Unary(
      in, out, [vv](float32x4_t x) { return vbslq_f32(vcgtq_f32(vv, x), vv, x); },
      [v](float x) { return v > x ? v : x; });
}

void ClampMax(const MatrixView* in, float v, MatrixView* out) {
  const float32x4_t vv = vdupq_n_f32(v);
  Unary(
      in, out, [vv](float32x4_t x) { return vbslq_f32(vcltq_f32(vv, x), vv, x); },
      [v](float x) { return v < x ? v : x; });
}

void Sigmoid(const MatrixView* in, MatrixView* out) {
  ClampedActivation(in, out, SigmoidOfClamped);
}

void Tanh(const MatrixView* in, MatrixView* out) { ClampedActivation(in, out, TanhOfClamped); }

// expf per element in both forms.
void Exp(const MatrixView* in, MatrixView* out) { PortableKernels().exp(in, out); }

// Runs `lanes = vf(lanes, group)` over the first multiple of four elements
// of every row, then combines the lanes with `combine` and folds the rest of
// each row, row by row, with `sf`.
template <typename VF, typename CF, typename SF>
float Reduce(const MatrixView* m, float32x4_t lanes, VF vf, CF combine, SF sf) {
  const int rows = m->rows, cols = m->cols;
  const int vector_cols = cols > 0 ? cols & ~3 : 0;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(m, r);
    __builtin_prefetch(x);
    for (int k = 0; k < vector_cols; k += 4) lanes = vf(lanes, vld1q_f32(x + k));
  }
  float value = combine(lanes);
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(m, r);
    for (int k = vector_cols; k < cols; ++k) value = sf(value, x[k]);
  }
  return value;
}

template <typename SF>
float SelectAcrossLanes(float32x4_t lanes, SF sf) {
  float value = vgetq_lane_f32(lanes, 0);
  value = sf(value, vgetq_lane_f32(lanes, 1));
  value = sf(value, vgetq_lane_f32(lanes, 2));
  return sf(value, vgetq_lane_f32(lanes, 3));
}

// The lanes cannot order elements that compare equal, a -0 and a +0, of
// which the portable fold keeps the first in row-major order; and NEON
// compares denormals as zeros. Both matter only when the extreme found lies
// strictly between -FLT_MIN and FLT_MIN (outside that band the lanes compare
// exactly), and then the portable fold decides.
float PortableWithinTheZeroBand(float extreme, const MatrixView* m,
                                float (*portable)(const MatrixView*)) {
  return std::fabs(extreme) < FLT_MIN ? portable(m) : extreme;
}

float Max(const MatrixView* m) {
  auto larger = [](float best, float x) { return x > best ? x : best; };
  const float extreme = Reduce(
      m, vdupq_n_f32(-FLT_MAX),
      [](float32x4_t best, float32x4_t x) { return vbslq_f32(vcgtq_f32(x, best), x, best); },
      [larger](float32x4_t lanes) { return SelectAcrossLanes(lanes, larger); }, larger);
  return PortableWithinTheZeroBand(extreme, m, PortableKernels().max);
}

float Min(const MatrixView* m) {
  auto smaller = [](float best, float x) { return x < best ? x : best; };
  const float extreme = Reduce(
      m, vdupq_n_f32(FLT_MAX),
      [](float32x4_t best, float32x4_t x) { return vbslq_f32(vcltq_f32(x, best), x, best); },
      [smaller](float32x4_t lanes) { return SelectAcrossLanes(lanes, smaller); }, smaller);
  return PortableWithinTheZeroBand(extreme, m, PortableKernels().min);
}

float Sum(const MatrixView* m) {
  return Reduce(
      m, vdupq_n_f32(0.0f), [](float32x4_t sum, float32x4_t x) { return vaddq_f32(sum, x); },
      CombineLanes, [](float sum, float x) { return sum + x; });
}

bool IsZero(const MatrixView* m) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const int rows = m->rows, cols = m->cols;
  const int vector_cols = cols > 0 ? cols & ~3 : 0;
  for (int r = 0; r < rows; ++r) {
    const float* x = WindowRow(m, r);
    uint32x4_t all_equal = vdupq_n_u32(~0u);
    for (int k = 0; k < vector_cols; k += 4) {
      all_equal = vandq_u32(all_equal, vceqq_f32(vld1q_f32(x + k), zero));
    }
    const uint32x2_t halves = vand_u32(vget_low_u32(all_equal), vget_high_u32(all_equal));
    if ((vget_lane_u32(halves, 0) & vget_lane_u32(halves, 1)) == 0) return false;
    for (int k = vector_cols; k < cols; ++k) {
      if (!(x[k] == 0.0f)) return false;
    }
  }
  return true;
}

// In the order of the table's fields.
const MatrixKernels kNeon = {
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

const MatrixKernels& NeonKernels() { return kNeon; }

}  // namespace matrix_kernels
}  // namespace qel
