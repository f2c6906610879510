/*
 * Checks the packers byte by byte against a separate computation of the layout. Operand makes
 * repeatable pseudo-random values in both source orders, PackedFixture supplies marked memory, and
 * ExpectPackedLayout packs one into the other and compares the whole block and its sums with what
 * PackedOffset predicts. Some tests also check positions and sums worked out by hand, which would
 * expose a mistake shared by the packer and PackedOffset.
 */
#include "quarvel/packed_block.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quarvel {
namespace {

// The packed byte offset of value (unit, level) in a block, from the layout:
// depth slices, runs of W units, chunks of 16 levels, pairs, cells of four
// units, two levels per cell.
int64_t PackedOffset(const PackedOperandBlock& b, int32_t run_width, int32_t unit, int32_t level) {
  // In a lhs block of 24 units by 32 levels with inner depth 32, unit 12 at level 18 is in the
  // second run, second chunk and second pair: 12 * 32 + 192 + 24 = 600.
  const int32_t slice_start = level / b.inner_depth * b.inner_depth;
  const int32_t slice_depth = std::min(b.inner_depth, b.outer_depth - slice_start);
  const int32_t run_start = unit / run_width * run_width;
  const int32_t in_slice = level - slice_start;
  const int32_t chunk = in_slice / 16;
  const int32_t pair = in_slice % 16 / 2;
  const int32_t second = in_slice % 2;
  const int32_t cell = (unit - run_start) / 4;
  const int32_t lane = (unit - run_start) % 4;
  return static_cast<int64_t>(b.outer_width) * slice_start +
         static_cast<int64_t>(run_start) * slice_depth + chunk * 16 * run_width +
         pair * 2 * run_width + cell * 8 + second * 4 + lane;
}

// A units x depth operand held in both source orders, with garbage between
// the lines (stride beyond the line length).
struct Operand {
  Operand(int32_t width, int32_t depth, uint32_t seed) : width(width), depth(depth) {
    values.resize(static_cast<size_t>(width) * depth);
    uint32_t s = seed;
    for (uint8_t& v : values) {
      // The top byte is taken because the low bits of such a generator modulo 2^32 repeat after
      // few steps.
      s = s * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(s >> 24);
    }
    // The gaps differ between the two orders, so a packer that steps by the line length or by the
    // other order's stride picks up 0xEE or shifted values.
    depth_major_stride = depth + 5;
    unit_major_stride = width + 3;
    depth_contiguous.assign(static_cast<size_t>(width) * depth_major_stride, 0xEE);
    unit_contiguous.assign(static_cast<size_t>(depth) * unit_major_stride, 0xEE);
    for (int32_t u = 0; u < width; ++u) {
      for (int32_t p = 0; p < depth; ++p) {
        depth_contiguous[u * depth_major_stride + p] = Value(u, p);
        unit_contiguous[p * unit_major_stride + u] = Value(u, p);
      }
    }
  }
  uint8_t Value(int32_t u, int32_t p) const { return values[static_cast<size_t>(u) * depth + p]; }
  // The returned source points into this operand's vectors, so the operand must outlive it.
  PackSource Source(SourceOrder order) const {
    return order == SourceOrder::kDepthContiguous
               ? PackSource{depth_contiguous.data(), width, depth, depth_major_stride}
               : PackSource{unit_contiguous.data(), width, depth, unit_major_stride};
  }

  int32_t width, depth;
  std::vector<uint8_t> values;
  int32_t depth_major_stride, unit_major_stride;
  std::vector<uint8_t> depth_contiguous, unit_contiguous;
};

// A packed block in its own allocator, its memory pre-filled with 0xA5 so
// that padding not written as zero shows.
class PackedFixture {
 public:
  PackedFixture(bool lhs, const BlockSizes& sizes) {
    // The order is reserve, allocate, fill: the packed bytes have no address until the reserved
    // memory exists.
    if (lhs) {
      block.ReserveLhs(&allocator, sizes);
    } else {
      block.ReserveRhs(&allocator, sizes);
    }
    allocator.AllocateReserved();
    std::memset(allocator.memory, 0xA5, allocator.capacity_bytes);
  }
  ~PackedFixture() { std::free(allocator.memory); }

  GemmAllocator allocator;
  PackedOperandBlock block;
};

// Turns runtime flags into one of the four instantiated packers, which take the source order as a
// template argument.
void Pack(bool lhs, SourceOrder order, PackedOperandBlock* block, const PackSource& source) {
  if (lhs && order == SourceOrder::kDepthContiguous) {
    PackLhsForKernel<SourceOrder::kDepthContiguous>(block, source);
  } else if (lhs) {
    PackLhsForKernel<SourceOrder::kUnitContiguous>(block, source);
  } else if (order == SourceOrder::kDepthContiguous) {
    PackRhsForKernel<SourceOrder::kDepthContiguous>(block, source);
  } else {
    PackRhsForKernel<SourceOrder::kUnitContiguous>(block, source);
  }
}

// Packs `operand` both ways and checks every byte of every written run
// (units up to the width rounded up to the run, levels up to the outer
// depth) and every sum against the layout.
void ExpectPackedLayout(bool lhs, const BlockSizes& sizes, const Operand& operand) {
  const int32_t run_width = lhs ? kLhsRunWidth : kRhsRunWidth;
  for (SourceOrder order : {SourceOrder::kDepthContiguous, SourceOrder::kUnitContiguous}) {
    SCOPED_TRACE(order == SourceOrder::kDepthContiguous ? "depth-contiguous" : "unit-contiguous");
    // A new fixture for each order, so the second pass cannot succeed on bytes left by the first.
    PackedFixture fixture(lhs, sizes);
    Pack(lhs, order, &fixture.block, operand.Source(order));
    const PackedOperandBlock& b = fixture.block;
    const int32_t units = (operand.width + run_width - 1) / run_width * run_width;
    // Runs beyond the rounded-up width must keep their 0xA5, so a packer that writes too far is
    // caught as well. For 13 lhs rows, units is 24.
    std::vector<uint8_t> want(static_cast<size_t>(b.outer_width) * b.outer_depth, 0xA5);
    for (int32_t u = 0; u < units; ++u) {
      // Levels up to the outer depth are expected as data or zero, so a case needs an outer depth
      // equal to its depth rounded up to 16, such as 48 for 45.
      for (int32_t p = 0; p < b.outer_depth; ++p) {
        const bool real = u < operand.width && p < operand.depth;
        want[PackedOffset(b, run_width, u, p)] = real ? operand.Value(u, p) : 0;
      }
    }
    const std::vector<uint8_t> got(b.Bytes(), b.Bytes() + want.size());
    EXPECT_EQ(got, want);
    for (int32_t u = 0; u < b.outer_width; ++u) {
      int32_t sum = 0;
      // The check on u ends the loop at once for padding units, whose sum must be 0.
      for (int32_t p = 0; u < operand.width && p < operand.depth; ++p) sum += operand.Value(u, p);
      EXPECT_EQ(b.Sums()[u], sum) << "unit " << u;
    }
  }
}

BlockSizes Sizes(int32_t inner_rows, int32_t inner_cols, int32_t inner_depth, int32_t outer_rows,
                 int32_t outer_cols, int32_t outer_depth) {
  BlockSizes s;
  s.inner_rows = inner_rows;
  s.inner_cols = inner_cols;
  s.inner_depth = inner_depth;
  s.outer_rows = outer_rows;
  s.outer_cols = outer_cols;
  s.outer_depth = outer_depth;
  return s;
}

TEST(PackedBlockTest, LhsOfThirteenRowsAtDepthTwenty) {
  // Two runs (12 rows, then 1 padded with 11 zero rows) of two chunks each.
  const Operand lhs(13, 20, 1);
  ExpectPackedLayout(true, Sizes(24, 4, 32, 24, 4, 32), lhs);
  PackedFixture fixture(true, Sizes(24, 4, 32, 24, 4, 32));
  PackLhsForKernel<SourceOrder::kDepthContiguous>(&fixture.block,
                                                  lhs.Source(SourceOrder::kDepthContiguous));
  int32_t row12 = 0;
  for (int32_t p = 0; p < 20; ++p) row12 += lhs.Value(12, p);
  EXPECT_EQ(fixture.block.Sums()[12], row12);
  for (int32_t u = 13; u < 24; ++u) EXPECT_EQ(fixture.block.Sums()[u], 0);
  // The second run's second chunk: 4 real levels of row 12, zeros around.
  const uint8_t* chunk = fixture.block.Bytes() + 2 * 192 + 192;
  // A chunk is 16 * 12 = 192 bytes and a pair 24. Level 17 follows level 16 by 4 bytes in the same
  // cell, and level 18 opens the next pair at 24. Byte 1 belongs to the padding row 13, byte 48 to
  // level 20, past the depth.
  EXPECT_EQ(chunk[0], lhs.Value(12, 16));
  EXPECT_EQ(chunk[4], lhs.Value(12, 17));
  EXPECT_EQ(chunk[24], lhs.Value(12, 18));
  EXPECT_EQ(chunk[28], lhs.Value(12, 19));
  EXPECT_EQ(chunk[1], 0);
  EXPECT_EQ(chunk[48], 0);
}

TEST(PackedBlockTest, RhsOfFourColumnsAtDepthSixteenIsOneChunkOfCells) {
  const Operand rhs(4, 16, 2);
  PackedFixture fixture(false, Sizes(12, 4, 16, 12, 4, 16));
  PackRhsForKernel<SourceOrder::kDepthContiguous>(&fixture.block,
                                                  rhs.Source(SourceOrder::kDepthContiguous));
  const uint8_t* bytes = fixture.block.Bytes();
  for (int32_t pair = 0; pair < 8; ++pair) {
    for (int32_t second = 0; second < 2; ++second) {
      for (int32_t c = 0; c < 4; ++c) {
        // With four units a pair is a single cell: column 2 at level 5 is at 2 * 8 + 4 + 2 = 22.
        EXPECT_EQ(bytes[pair * 8 + second * 4 + c], rhs.Value(c, pair * 2 + second));
      }
    }
  }
  ExpectPackedLayout(false, Sizes(12, 4, 16, 12, 4, 16), rhs);
}

TEST(PackedBlockTest, PartialWidthsAndDepthsInBothOrders) {
  // Width blocks narrower than the block and depth slices, each with partial
  // runs and chunks.
  const struct {
    bool lhs;
    int32_t width, depth;
    BlockSizes sizes;
  } cases[] = {
      {true, 1, 1, Sizes(12, 4, 16, 12, 4, 16)},
      {true, 11, 17, Sizes(12, 4, 32, 12, 4, 32)},
      {true, 30, 45, Sizes(24, 4, 16, 36, 4, 48)},
      {true, 37, 100, Sizes(12, 8, 48, 48, 8, 112)},
      {false, 1, 3, Sizes(12, 4, 16, 12, 4, 16)},
      {false, 7, 33, Sizes(12, 8, 16, 12, 8, 48)},
      {false, 10, 50, Sizes(12, 12, 32, 12, 12, 64)},
  };
  // The 37 x 100 case, for one, has four width blocks, the last with a single row, over slices of
  // 48, 48 and 4 levels.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.lhs ? "lhs " : "rhs ") << c.width << " x " << c.depth);
    ExpectPackedLayout(c.lhs, c.sizes, Operand(c.width, c.depth, c.width * 100 + c.depth));
  }
}

TEST(PackedBlockTest, ThreeDepthSlicesOfADeepNarrowRhs) {
  // 500 x 3 x 2048 with the default budgets: inner depth 688, slices of
  // 688, 688 and 672 levels.
  BlockSizes sizes = ChooseL2Blocking(500, 3, 2048, 1, 393216, 0.75f);
  ChooseL1Blocking(16384, &sizes);
  // Asserted, because the offsets below are built on 688: the third slice starts at 2 * 688 = 1376
  // and leaves 672 levels.
  ASSERT_EQ(sizes.inner_depth, 688);
  const Operand rhs(3, 2048, 7);
  ExpectPackedLayout(false, sizes, rhs);
  PackedFixture fixture(false, sizes);
  fixture.block.SeekRun(0, 1376);
  EXPECT_EQ(fixture.block.cursor, 4 * 1376);
  // Seeks backwards to show that the cursor is set from the arguments alone, not moved from its
  // last place. The factor 4 is the outer width, 3 columns rounded up to a run.
  fixture.block.SeekRun(0, 688);
  EXPECT_EQ(fixture.block.cursor, 4 * 688);
}

TEST(PackedBlockTest, AllBytes255SumExactly) {
  Operand lhs(12, 2048, 0);
  // Only the depth-contiguous copy is overwritten, gaps included, so this test must pack from that
  // order.
  std::fill(lhs.depth_contiguous.begin(), lhs.depth_contiguous.end(), 255);
  std::fill(lhs.values.begin(), lhs.values.end(), 255);
  BlockSizes sizes = ChooseL2Blocking(12, 4, 2048, 1, 393216, 0.75f);
  ChooseL1Blocking(16384, &sizes);
  PackedFixture fixture(true, sizes);
  PackLhsForKernel<SourceOrder::kDepthContiguous>(&fixture.block,
                                                  lhs.Source(SourceOrder::kDepthContiguous));
  // The 128 chunks of 16 * 255 = 4080 add up to 522240, more than a 16-bit sum could hold.
  for (int32_t u = 0; u < 12; ++u) EXPECT_EQ(fixture.block.Sums()[u], 255 * 2048);
}

}  // namespace
}  // namespace quarvel
