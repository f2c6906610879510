// Dot kernels: the innermost code of the fast path. A kernel of shape R x C
// takes a packed block of R rows (1 or 2) and one of C columns (1 to 8, or 1
// to 4 with two rows), both in the row packer's format at the same depth,
// and writes the R x C tile
//
//   out(i, j) = float(int32(dot(row i, column j) + row term i + column term j))
//               x scale
//
// with the integer part in wrapping 32-bit arithmetic, the conversion
// rounding to nearest and one single-precision multiply. Row 0 goes to
// result[0 .. C - 1], row 1 to the C floats that begin
// result_row_stride_bytes after result. The depth loop runs ceil(depth / 8)
// steps, at least one. Nothing outside the two blocks is read and nothing
// outside the tile is written.
//
// On ARM the NEON assembly kernels run (dot_kernels_neon.S); the portable
// kernels below give the same bits, except that NEON flushes subnormal
// products to zero.
#ifndef QUARVEL_DOT_KERNEL_H_
#define QUARVEL_DOT_KERNEL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarvel {

struct DotKernelParams {
  int32_t depth;
  float scale;
  int32_t result_row_stride_bytes;  // read by the two-row kernels only
};
static_assert(offsetof(DotKernelParams, scale) == 4 &&
                  offsetof(DotKernelParams, result_row_stride_bytes) == 8,
              "the assembly kernels read these offsets");

using DotKernelFn = void (*)(const uint8_t* row_block, const uint8_t* column_block,
                             const DotKernelParams* params, float* result);

// Depth steps that a kernel's loop runs.
inline int32_t DotKernelSteps(int32_t depth) { return depth <= 0 ? 1 : (depth - 1) / 8 + 1; }

template <int R, int C>
void PortableDotKernel(const uint8_t* row_block, const uint8_t* column_block,
                       const DotKernelParams* params, float* result) {
  static_assert((R == 1 && C >= 1 && C <= 8) || (R == 2 && C >= 1 && C <= 4), "kernel shape");
  // One 32-bit lane per depth position of a step, summed after the loop
  // (sums wrap alike in any order).
  uint32_t lanes[R][C][8] = {};
  const uint8_t* rows = row_block;
  const uint8_t* cols = column_block;
  const int32_t steps = DotKernelSteps(params->depth);
  for (int32_t step = 0; step < steps; ++step) {
    for (int i = 0; i < R; ++i) {
      for (int j = 0; j < C; ++j) {
        for (int p = 0; p < 8; ++p) lanes[i][j][p] += uint32_t{rows[8 * i + p]} * cols[8 * j + p];
      }
    }
    rows += 8 * R;
    cols += 8 * C;
  }
  uint32_t sums[R][C] = {};
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) {
      for (int p = 0; p < 8; ++p) sums[i][j] += lanes[i][j][p];
    }
  }
  // The term fields follow the depth steps.
  uint32_t row_terms[R];
  uint32_t column_terms[C];
  std::memcpy(row_terms, rows, sizeof(row_terms));
  std::memcpy(column_terms, cols, sizeof(column_terms));
  for (int i = 0; i < R; ++i) {
    float* out = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(result) +
                                          ptrdiff_t{i} * params->result_row_stride_bytes);
    for (int j = 0; j < C; ++j) {
      const uint32_t total = sums[i][j] + row_terms[i] + column_terms[j];
      out[j] = static_cast<float>(static_cast<int32_t>(total)) * params->scale;
    }
  }
}

// The 12 portable kernels; null for another shape.
DotKernelFn PortableDotKernelFor(int rows, int cols);

#if OSVI_NEON_KERNELS
extern "C" {
void quarvel_dot_kernel_1x1_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_1x2_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_1x3_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_1x4_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_1x5_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_1x6_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_1x7_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_1x8_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_2x1_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_2x2_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_2x3_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
void quarvel_dot_kernel_2x4_neon(const uint8_t*, const uint8_t*, const DotKernelParams*, float*);
}

// The assembly kernel of shape R x C.
template <int R, int C>
constexpr DotKernelFn NeonDotKernel() {
  static_assert((R == 1 && C >= 1 && C <= 8) || (R == 2 && C >= 1 && C <= 4), "kernel shape");
  constexpr DotKernelFn one_row[8] = {
      quarvel_dot_kernel_1x1_neon, quarvel_dot_kernel_1x2_neon, quarvel_dot_kernel_1x3_neon,
      quarvel_dot_kernel_1x4_neon, quarvel_dot_kernel_1x5_neon, quarvel_dot_kernel_1x6_neon,
      quarvel_dot_kernel_1x7_neon, quarvel_dot_kernel_1x8_neon};
  constexpr DotKernelFn two_rows[4] = {quarvel_dot_kernel_2x1_neon, quarvel_dot_kernel_2x2_neon,
                                       quarvel_dot_kernel_2x3_neon, quarvel_dot_kernel_2x4_neon};
  return R == 1 ? one_row[C - 1] : two_rows[(C - 1) % 4];
}

// The 12 assembly kernels; null for another shape.
DotKernelFn NeonDotKernelFor(int rows, int cols);
#endif

}  // namespace quarvel

#endif  // QUARVEL_DOT_KERNEL_H_
