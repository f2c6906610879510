// Block sizes of the blocked product: outer blocks sized for the level-2
// cache budget are packed at once; inner blocks sized for the level-1 budget
// are the sub-blocks that the kernel loop walks.
#ifndef QUARVEL_BLOCK_SIZES_H_
#define QUARVEL_BLOCK_SIZES_H_

#include <cstdint>

namespace quarvel {

// Rows are multiples of 12 (the kernel's cell height), columns multiples of
// 4 (its width) and depths multiples of 16 (a packed chunk).
struct BlockSizes {
  int32_t inner_rows = 0;
  int32_t inner_cols = 0;
  int32_t inner_depth = 0;
  int32_t outer_rows = 0;
  int32_t outer_cols = 0;
  int32_t outer_depth = 0;
};

// Fills the outer sizes (the inner ones are left 0). The packed right-hand
// block takes at most `rhs_cache_share` of `l2_cache_bytes`; the rest is
// shared by `threads` threads, each holding a packed left-hand block and its
// accumulators. A share of exactly 1.0 keeps all rows in one block.
BlockSizes ChooseL2Blocking(int32_t rows, int32_t cols, int32_t depth, int32_t threads,
                            int32_t l2_cache_bytes, float rhs_cache_share);

// Fills the inner sizes of `sizes` from its outer sizes.
void ChooseL1Blocking(int32_t l1_cache_bytes, BlockSizes* sizes);

// Rounding helpers shared by the drivers.
inline int32_t RoundUp4(int32_t x) { return (x + 3) & ~3; }
inline int32_t RoundUp16(int32_t x) { return (x + 15) & ~15; }
inline int32_t RoundUp12(int32_t x) {
  return static_cast<int32_t>((static_cast<uint32_t>(x) + 11u) / 12u * 12u);
}

}  // namespace quarvel

#endif  // QUARVEL_BLOCK_SIZES_H_
