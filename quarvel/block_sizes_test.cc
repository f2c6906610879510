/*
 * Checks the block sizes chosen for fixed cache budgets. The Choose helper runs the level-2 step
 * and then the level-1 step, which reads the outer sizes the first one filled in. Exact examples
 * pin the arithmetic, and a sweep over many shapes checks the rounding and ordering rules.
 */
#include "quarvel/block_sizes.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

constexpr int32_t kL1 = 16384;
constexpr int32_t kL2 = 393216;
constexpr float kShare = 0.75f;

BlockSizes Choose(int32_t rows, int32_t cols, int32_t depth, int32_t threads = 1,
                  float share = kShare) {
  BlockSizes sizes = ChooseL2Blocking(rows, cols, depth, threads, kL2, share);
  ChooseL1Blocking(kL1, &sizes);
  return sizes;
}

struct SizesCase {
  int32_t rows, cols, depth;
  BlockSizes want;  // inner rows, cols, depth, outer rows, cols, depth
};

// For the 1000 cube, depth rounds to 1008 and the rhs share allows 292 columns, so four blocks of
// 250 round up to 252. The 139200 bytes left hold 69 rows of 2016 bytes, so fifteen blocks of 67
// round up to 72.
TEST(BlockSizesTest, DefaultBudgetExamples) {
  const SizesCase cases[] = {
      {100, 50, 30, {60, 52, 32, 108, 52, 32}},
      {1000, 1000, 1000, {12, 252, 1008, 72, 252, 1008}},
      {500, 3, 2048, {24, 4, 688, 168, 4, 2048}},
      {1, 1, 1, {12, 4, 16, 12, 4, 16}},
  };
  for (const SizesCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " x " << c.depth);
    const BlockSizes got = Choose(c.rows, c.cols, c.depth);
    EXPECT_EQ(got.inner_rows, c.want.inner_rows);
    EXPECT_EQ(got.inner_cols, c.want.inner_cols);
    EXPECT_EQ(got.inner_depth, c.want.inner_depth);
    EXPECT_EQ(got.outer_rows, c.want.outer_rows);
    EXPECT_EQ(got.outer_cols, c.want.outer_cols);
    EXPECT_EQ(got.outer_depth, c.want.outer_depth);
  }
}

TEST(BlockSizesTest, FullRhsShareKeepsAllRowsInOneBlock) {
  EXPECT_EQ(Choose(1000, 1000, 1000, 1, 1.0f).outer_rows, 1008);
  EXPECT_EQ(Choose(13, 7, 5, 4, 1.0f).outer_rows, 24);
}

// For this cube, four threads reduce the outer rows from 72 to 24.
TEST(BlockSizesTest, MoreThreadsMeanSmallerRowBlocks) {
  // Each thread needs its own packed lhs and accumulators in the budget.
  EXPECT_LT(Choose(1000, 1000, 1000, 4).outer_rows, Choose(1000, 1000, 1000, 1).outer_rows);
}

TEST(BlockSizesTest, SizesAreMultiplesOfTheCellAndChunk) {
  // The values lie on and around multiples of 12 and 16, and the large ones force splitting.
  const int32_t dims[] = {1, 2, 11, 12, 13, 47, 100, 333, 1000, 2049, 5000};
  for (int32_t rows : dims) {
    for (int32_t cols : dims) {
      for (int32_t depth : dims) {
        for (int32_t threads : {1, 3}) {
          const BlockSizes s = Choose(rows, cols, depth, threads);
          SCOPED_TRACE(testing::Message() << rows << " x " << cols << " x " << depth);
          EXPECT_EQ(s.outer_rows % 12, 0);
          EXPECT_EQ(s.inner_rows % 12, 0);
          EXPECT_EQ(s.outer_cols % 4, 0);
          EXPECT_EQ(s.inner_cols, s.outer_cols);
          EXPECT_EQ(s.outer_depth % 16, 0);
          EXPECT_EQ(s.inner_depth % 16, 0);
          // Depth is only rounded up, never split, at the outer level.
          EXPECT_GE(s.outer_depth, depth);
          EXPECT_GE(s.outer_rows, s.inner_rows);
          EXPECT_GE(s.outer_depth, s.inner_depth);
          EXPECT_GT(s.inner_rows, 0);
          EXPECT_GT(s.inner_depth, 0);
        }
      }
    }
  }
}

TEST(BlockSizesTest, RoundingHelpers) {
  EXPECT_EQ(RoundUp12(0), 0);
  EXPECT_EQ(RoundUp12(1), 12);
  EXPECT_EQ(RoundUp12(12), 12);
  EXPECT_EQ(RoundUp12(13), 24);
  EXPECT_EQ(RoundUp4(5), 8);
  EXPECT_EQ(RoundUp16(17), 32);
}

}  // namespace
}  // namespace quarvel
