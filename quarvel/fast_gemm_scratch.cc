/*
 * Computes pass widths and scratch sizes from the same budget and depth threshold that the
 * dispatch code uses, so a change to the passes there must be matched here.
 */
#include "quarvel/fast_gemm_scratch.h"

#include <algorithm>

namespace quarvel {
namespace {

int32_t ClampToInt32(int64_t bytes) {
  return static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
}

}  // namespace

int32_t ColumnChunkWidth(int32_t depth) {
  if (depth <= 0) return 4;
  // Rounds down to whole groups of four: depth 1000 gives 262144 / 4000 = 65, so 260 columns. Past
  // depth 65536 the quotient is 0 and the width becomes 1.
  return std::max<int32_t>(1, static_cast<int32_t>(4 * (kColumnChunkBudget / (4 * int64_t{depth}))));
}

int32_t WidestGemmPassColumns(int32_t cols, int32_t depth) {
  if (cols <= 0) return 0;
  if (int64_t{cols} * depth <= kColumnChunkBudget) return cols;
  // Narrower products run in one pass of at most budget / depth columns;
  // wider ones end with a chunk of fewer than 2 x chunk columns.
  const int32_t single_pass = static_cast<int32_t>(kColumnChunkBudget / depth);
  const int32_t last_chunk = static_cast<int32_t>(2 * int64_t{ColumnChunkWidth(depth)} - 1);
  return std::min(cols, std::max(single_pass, last_chunk));
}

int32_t GemmPassScratchBytes(int32_t cols, int32_t depth) {
  const int64_t groups = cols <= 0 ? 0 : (int64_t{cols} + 3) / 4;
  return ClampToInt32(GemmLhsSlotBytes(depth) + groups * GemmRhsSlotBytes(depth));
}

int32_t GemvPassScratchBytes(int32_t depth) {
  const int32_t group_rows = depth < kGemvSixRowDepth ? 8 : 6;
  // Depth 1663 has 208 steps: a matrix slot of 13344 bytes and a vector slot of 1696 make 15040.
  return GemvMatrixSlotBytes(group_rows, depth) + GemvVectorSlotBytes(depth);
}

int32_t FastPathThreadScratchBytes(int32_t rows, int32_t cols, int32_t depth) {
  if (rows == 1 || cols == 1) return GemvPassScratchBytes(depth);
  return GemmPassScratchBytes(WidestGemmPassColumns(cols, depth), depth);
}

}  // namespace quarvel
