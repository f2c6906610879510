// Pack-and-multiply steps: one whole pass of the fast path. A step packs
// operand rows into the pass's scratch with the row packers and runs the
// dot kernels over the packed blocks, which write the float result. There
// is one step for each combination of size remainders, so no step tests a
// remainder: 64 GEMM steps on tiles of 2 rows x 4 columns (rows mod 2, cols
// mod 4, depth mod 8) and 112 GEMV steps over groups of 8 matrix rows (n mod
// 8, depth mod 8) or of 6 (n mod 6, depth mod 8).
//
// GEMM scratch (nb = depth steps, round32 = up to a multiple of 32): the lhs
// slot of round32(16 nb) + 32 bytes (a packed row pair, or the last row),
// then one rhs slot of 32 nb + 32 bytes per group of 4 rhs columns and one
// more for the leftover columns: GemmPassScratchBytes(cols, depth).
// GEMV scratch: the matrix slot of round32(8 S nb) + 32 bytes (a group of S
// matrix rows, or the leftover rows), then the vector slot of
// round32(8 nb) + 32 bytes: GemvPassScratchBytes(depth). The scratch starts
// on a 32-byte boundary, and so does every slot.
#ifndef QUARVEL_PACK_MULTIPLY_STEP_H_
#define QUARVEL_PACK_MULTIPLY_STEP_H_

#include <cstdint>

#include "quarvel/dot_kernel.h"
#include "quarvel/row_packer.h"

namespace quarvel {

struct StepParams {
  int32_t rows;  // lhs rows (the GEMV: 1, the vector)
  int32_t cols;  // rhs columns (the GEMV: n, the matrix rows)
  int32_t depth;
  const uint8_t* lhs;  // the GEMV: the vector
  const uint8_t* rhs;  // the GEMV: the matrix
  float* result;
  uint8_t* scratch;  // 32-byte aligned
  // count = stride = depth; multiplicative rhs_offset, additive
  // lhs_offset x rhs_offset x depth.
  RowPackParams lhs_packing;
  // count = stride = depth; multiplicative lhs_offset, additive 0.
  RowPackParams rhs_packing;
  // depth, scale, and the result row stride in bytes (the GEMV: 0).
  DotKernelParams kernel;
};

// Fills a StepParams for lhs and rhs rows of depth contiguous bytes. With
// these terms every output is scale x sum over d of
// (lhs[d] + lhs_offset) x (rhs[d] + rhs_offset).
StepParams MakeStepParams(int32_t rows, int32_t cols, int32_t depth, const uint8_t* lhs,
                          const uint8_t* rhs, int32_t lhs_offset, int32_t rhs_offset, float scale,
                          float* result, int32_t result_row_stride_bytes, uint8_t* scratch);

using PackAndMultiplyStep = void (*)(const StepParams* params);

// The two kernel sets: the NEON packers and assembly kernels (ARM builds
// only), and their portable twins.
enum class KernelSet { kPortable, kNeon };

// The GEMM step for rows mod 2 = r, cols mod 4 = c, depth mod 8 = d.
PackAndMultiplyStep GemmStep(KernelSet set, int r, int c, int d);

// The GEMV step for groups of `group_rows` (8 or 6) matrix rows, n mod
// group_rows = c and depth mod 8 = d. The vector is exactly one row.
PackAndMultiplyStep GemvStep(KernelSet set, int group_rows, int c, int d);

}  // namespace quarvel

#endif  // QUARVEL_PACK_MULTIPLY_STEP_H_
