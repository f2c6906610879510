#include "quarvel/fast_gemm_scratch.h"

#include <algorithm>

#include "gtest/gtest.h"

namespace quarvel {
namespace {

constexpr int32_t kOneMiB = 1 << 20;

TEST(FastGemmScratchTest, GemmPassesAtShallowDepthsOutgrowOneMebibyte) {
  // Depth 8: one step, 64 bytes per group of four columns after a 64-byte
  // lhs slot; 65,533 columns need 16,384 groups.
  EXPECT_EQ(GemmPassScratchBytes(65532, 8), kOneMiB);
  EXPECT_EQ(GemmPassScratchBytes(65533, 8), kOneMiB + 64);
  // Depths 9 to 11: two steps, 96 bytes per group.
  EXPECT_EQ(GemmPassScratchBytes(43688, 11), kOneMiB);
  EXPECT_EQ(GemmPassScratchBytes(43689, 9), kOneMiB + 96);
  // Such a pass is what one thread of a 2 x 65,535 x 8 product runs.
  EXPECT_EQ(WidestGemmPassColumns(65535, 8), 65535);
  EXPECT_EQ(FastPathThreadScratchBytes(2, 65535, 8), GemmPassScratchBytes(65535, 8));
}

TEST(FastGemmScratchTest, WidestPassFollowsTheColumnChunks) {
  EXPECT_EQ(ColumnChunkWidth(512), 512);
  EXPECT_EQ(ColumnChunkWidth(1024), 256);
  EXPECT_EQ(ColumnChunkWidth(2048), 128);
  EXPECT_EQ(WidestGemmPassColumns(1000, 512), 1000);  // one pass
  EXPECT_EQ(WidestGemmPassColumns(256, 1024), 256);   // exactly the budget
  // Passes of 256, 256 and 488 columns; any part of the product has passes
  // of at most 2 x 256 - 1 columns.
  EXPECT_EQ(WidestGemmPassColumns(1000, 1024), 511);
  EXPECT_EQ(WidestGemmPassColumns(0, 64), 0);
}

TEST(FastGemmScratchTest, GemvNeedsAtMost15040Bytes) {
  int32_t widest = 0, widest_depth = 0;
  for (int32_t depth = 8; depth <= 2048; ++depth) {
    if (GemvPassScratchBytes(depth) > widest) {
      widest = GemvPassScratchBytes(depth);
      widest_depth = depth;
    }
  }
  EXPECT_EQ(widest, 15040);
  EXPECT_EQ(widest_depth, 1657);
  EXPECT_EQ(GemvPassScratchBytes(1663), 15040);
  EXPECT_LT(GemvPassScratchBytes(1664), 15040);
  EXPECT_EQ(FastPathThreadScratchBytes(1, 1000, 64), GemvPassScratchBytes(64));
  EXPECT_EQ(FastPathThreadScratchBytes(1000, 1, 64), GemvPassScratchBytes(64));
}

TEST(FastGemmScratchTest, SizesAreWholeSlotsOf32Bytes) {
  for (int32_t depth : {8, 9, 13, 64, 1663, 1664, 2048}) {
    for (int32_t cols : {2, 3, 4, 5, 999, 65535}) {
      EXPECT_EQ(FastPathThreadScratchBytes(3, cols, depth) % 32, 0) << cols << " x " << depth;
    }
  }
}

}  // namespace
}  // namespace quarvel
