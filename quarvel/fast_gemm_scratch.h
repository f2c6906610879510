// How much scratch the fast path needs. Every pass that one thread of a
// product runs fits in FastPathThreadScratchBytes, whatever the product's
// width (a fixed 1 MiB does not: at depth 8 a pass of 65,533 columns or more
// needs more). The product entry gives each thread a slice at least this
// large.
#ifndef QUARVEL_FAST_GEMM_SCRATCH_H_
#define QUARVEL_FAST_GEMM_SCRATCH_H_

#include <cstdint>

namespace quarvel {

// A GEMM pass takes at most this many raw rhs bytes (columns x depth); wider
// products are cut into column chunks (the last one up to twice as wide).
constexpr int64_t kColumnChunkBudget = 262144;

// From this depth on the GEMV multiplies groups of 6 matrix rows, below it
// groups of 8.
constexpr int32_t kGemvSixRowDepth = 1664;

// Depth steps of 8 bytes in a packed block (at least one: the kernels always
// run one step).
inline int32_t PackedDepthSteps(int32_t depth) {
  return depth <= 0 ? 1 : (depth - 1) / 8 + 1;
}

// The slots of a pass's scratch, each a multiple of 32 bytes so that every
// slot starts where the kernels' aligned loads want it. GEMM: the lhs slot
// (a packed row pair and its terms), then rhs slots of 4 columns each.
inline int32_t GemmLhsSlotBytes(int32_t depth) {
  return (16 * PackedDepthSteps(depth) + 31) / 32 * 32 + 32;
}
inline int32_t GemmRhsSlotBytes(int32_t depth) { return 32 * PackedDepthSteps(depth) + 32; }
// GEMV: the matrix slot (a group of 8 or 6 rows), then the vector slot.
inline int32_t GemvMatrixSlotBytes(int32_t group_rows, int32_t depth) {
  return (8 * group_rows * PackedDepthSteps(depth) + 31) / 32 * 32 + 32;
}
inline int32_t GemvVectorSlotBytes(int32_t depth) { return GemvMatrixSlotBytes(1, depth); }

// Columns of one column chunk of a GEMM wider than the budget: a multiple of
// 4, at least 1.
int32_t ColumnChunkWidth(int32_t depth);

// The widest pass (in columns) that the column chunking makes of a GEMM with
// `cols` columns, or of any part of it with fewer columns.
int32_t WidestGemmPassColumns(int32_t cols, int32_t depth);

// Scratch of one GEMM pass over `cols` columns: the lhs slot, then one rhs
// slot per group of 4 columns (and one for the leftover columns).
int32_t GemmPassScratchBytes(int32_t cols, int32_t depth);

// Scratch of one GEMV pass: the matrix slot for a group of 8 (or 6) rows,
// then the vector slot.
int32_t GemvPassScratchBytes(int32_t depth);

// Scratch that one thread's share of the fast-path product rows x cols x
// depth needs: the GEMV's when rows or cols is 1, else the widest GEMM pass.
// A multiple of 32, and never more than about 1.05 MB.
int32_t FastPathThreadScratchBytes(int32_t rows, int32_t cols, int32_t depth);

}  // namespace quarvel

#endif  // QUARVEL_FAST_GEMM_SCRATCH_H_
