/*
 * Checks the thread counts and the region cutting, first with worked examples and then with a
 * sweep over many shapes. The Split helper hands back just the regions that were reported, so
 * tests compare whole vectors. The sweep relies on no expected regions: it counts how often each
 * cell of the product is covered.
 */
#include "quarvel/task_split.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

namespace quarvel {

// Found by argument-dependent look-up from the vector comparisons below.
bool operator==(const TaskRegion& a, const TaskRegion& b) {
  return a.row_offset == b.row_offset && a.rows == b.rows && a.col_offset == b.col_offset &&
         a.cols == b.cols;
}
// Found by gtest through argument-dependent look-up, so a failed comparison prints the four fields
// instead of raw bytes.
void PrintTo(const TaskRegion& r, std::ostream* os) {
  *os << "{" << r.row_offset << ", " << r.rows << ", " << r.col_offset << ", " << r.cols << "}";
}

namespace {

TEST(TaskSplitTest, ResolvedThreadCount) {
  EXPECT_EQ(ResolveThreadCount(1), 1);
  EXPECT_EQ(ResolveThreadCount(4), 4);
  EXPECT_EQ(ResolveThreadCount(0), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_CONF)));
  // A negative cap is not treated like 0: it is clamped to one thread and the processors are not
  // consulted.
  EXPECT_EQ(ResolveThreadCount(-3), 1);
}

TEST(TaskSplitTest, BlockedGemmThreadCountTable) {
  const struct {
    int32_t cap, rows, cols, depth, want;
  } cases[] = {
      {1, 100000, 100000, 2048, 1},  // a cap of 1 is 1 whatever the sizes
      {4, 100, 100, 100, 4},         // min(4, 7) = 4; 1,000,000 >> 16 = 15
      {4, 100, 10, 10, 1},           // 10,000 >> 16 = 0: at least 1
      {8, 20, 1000, 1000, 2},        // one thread per 16 rows
      {8, 200, 10, 100, 3},          // 200,000 >> 16 = 3 < 8
      {4, 0, 10, 10, 1},             // no rows: still at least 1
      {-2, 1000, 1000, 1000, 1},     // a negative cap is one thread
      {4, 1025, 1025, 2048, 4},      // the work product needs 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlockedGemmThreadCount(c.cap, c.rows, c.cols, c.depth), c.want)
        << c.cap << ": " << c.rows << " x " << c.cols << " x " << c.depth;
  }
}

std::vector<TaskRegion> Split(int32_t threads, int32_t rows, int32_t cols, int32_t depth) {
  // Sized to the room SplitIntoTaskRegions requires, even for threads below 1. The -1 fill makes a
  // region that was counted but not written show up in a comparison.
  std::vector<TaskRegion> regions(std::max(threads, 1), TaskRegion{-1, -1, -1, -1});
  regions.resize(SplitIntoTaskRegions(threads, rows, cols, depth, regions.data()));
  return regions;
}

TEST(TaskSplitTest, SplitExamples) {
  using R = TaskRegion;
  // The work limits this one: 100 x 8 x 64 = 51,200, and 51,200 / 16000 = 3 regions although 4
  // threads are offered.
  EXPECT_EQ(Split(4, 100, 8, 64), (std::vector<R>{{0, 33, 0, 8}, {33, 33, 0, 8}, {66, 34, 0, 8}}));
  // The sides limit this one: 8 / 4 = 2 regions, and the tie goes to the columns.
  EXPECT_EQ(Split(4, 8, 8, 100000), (std::vector<R>{{0, 8, 0, 4}, {0, 8, 4, 4}}));
  // The work passes 32 bits here, while 1025 / 4 = 256 leaves one column over for the last region.
  EXPECT_EQ(Split(4, 1025, 1025, 2048), (std::vector<R>{{0, 1025, 0, 256},
                                                        {0, 1025, 256, 256},
                                                        {0, 1025, 512, 256},
                                                        {0, 1025, 768, 257}}));
  EXPECT_EQ(Split(1, 1000, 1000, 1000), (std::vector<R>{{0, 1000, 0, 1000}}));
  // 3 / 4 = 0 on both sides, so the work is irrelevant.
  EXPECT_EQ(Split(8, 3, 3, 100000), (std::vector<R>{{0, 3, 0, 3}}));  // too small to cut
  EXPECT_EQ(Split(4, 100, 100, 1), (std::vector<R>{{0, 100, 0, 100}}));  // 10,000 / 16000 = 0
}

TEST(TaskSplitTest, RegionsTileTheProductInOrder) {
  for (int32_t threads : {2, 3, 4, 7, 16}) {
    for (int32_t rows : {1, 4, 9, 64, 100, 513}) {
      for (int32_t cols : {1, 5, 8, 77, 1000}) {
        for (int32_t depth : {8, 300, 2048}) {
          const std::vector<TaskRegion> regions = Split(threads, rows, cols, depth);
          ASSERT_GE(regions.size(), 1u);
          ASSERT_LE(regions.size(), static_cast<size_t>(threads));
          // One counter per cell of the product. A gap leaves a 0 and an overlap a 2, so requiring
          // 1 everywhere proves an exact tiling.
          std::vector<int> covered(static_cast<size_t>(rows) * cols, 0);
          int32_t next_row = 0, next_col = 0;
          for (const TaskRegion& r : regions) {
            EXPECT_GT(r.rows, 0);
            EXPECT_GT(r.cols, 0);
            // In order along the split side.
            if (r.rows == rows) {
              EXPECT_EQ(r.col_offset, next_col);
              next_col += r.cols;
            }
            if (r.cols == cols) {
              EXPECT_EQ(r.row_offset, next_row);
              next_row += r.rows;
            }
            for (int32_t i = r.row_offset; i < r.row_offset + r.rows; ++i) {
              for (int32_t j = r.col_offset; j < r.col_offset + r.cols; ++j) {
                covered[static_cast<size_t>(i) * cols + j] += 1;
              }
            }
          }
          for (int c : covered) ASSERT_EQ(c, 1) << threads << ": " << rows << " x " << cols;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarvel
