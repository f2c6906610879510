#include "quarvel/block_sizes.h"

#include <algorithm>

namespace quarvel {
namespace {

// ceil(a / b) for a >= 0, b > 0, as the sizes use it.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

BlockSizes ChooseL2Blocking(int32_t rows, int32_t cols, int32_t depth, int32_t threads,
                            int32_t l2_cache_bytes, float rhs_cache_share) {
  BlockSizes sizes;
  // The depth is never split at this level.
  sizes.outer_depth = RoundUp16(depth);
  const int64_t outer_depth = std::max<int64_t>(sizes.outer_depth, 1);

  const float budget_cols = static_cast<float>(l2_cache_bytes / outer_depth) * rhs_cache_share;
  const int64_t max_cols = std::max<int64_t>(1, static_cast<int64_t>(budget_cols));
  const int64_t col_blocks = std::max<int64_t>(1, CeilDiv(cols, max_cols));
  sizes.outer_cols = RoundUp4(static_cast<int32_t>(CeilDiv(cols, col_blocks)));

  if (rhs_cache_share == 1.0f) {
    sizes.outer_rows = RoundUp12(rows);
    return sizes;
  }
  // Each thread holds outer_rows x outer_depth packed bytes and
  // outer_rows x outer_cols int32 accumulators in what the rhs block leaves.
  const int64_t left_for_lhs =
      static_cast<int64_t>(l2_cache_bytes) - static_cast<int64_t>(sizes.outer_cols) * outer_depth;
  const int64_t per_row = static_cast<int64_t>(std::max(threads, 1)) *
                          (outer_depth + 4 * static_cast<int64_t>(sizes.outer_cols));
  const int64_t max_rows = std::max<int64_t>(1, left_for_lhs / per_row);
  const int64_t row_blocks = std::max<int64_t>(1, CeilDiv(rows, max_rows));
  sizes.outer_rows = RoundUp12(static_cast<int32_t>(CeilDiv(rows, row_blocks)));
  return sizes;
}

void ChooseL1Blocking(int32_t l1_cache_bytes, BlockSizes* sizes) {
  // 192 bytes: one packed lhs chunk stays beside each depth slice.
  const int64_t max_depth = std::max<int64_t>(1, (static_cast<int64_t>(l1_cache_bytes) - 192) / 16);
  const int64_t depth_blocks = std::max<int64_t>(1, CeilDiv(sizes->outer_depth, max_depth));
  sizes->inner_depth = RoundUp16(static_cast<int32_t>(CeilDiv(sizes->outer_depth, depth_blocks)));

  const int64_t per_row = sizes->inner_depth + 4 * static_cast<int64_t>(sizes->outer_cols);
  const int64_t max_rows = std::max<int64_t>(1, l1_cache_bytes / std::max<int64_t>(per_row, 1));
  const int64_t row_blocks = std::max<int64_t>(1, CeilDiv(sizes->outer_rows, max_rows));
  sizes->inner_rows = RoundUp12(static_cast<int32_t>(CeilDiv(sizes->outer_rows, row_blocks)));
  sizes->inner_cols = sizes->outer_cols;
}

}  // namespace quarvel
