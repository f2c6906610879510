// Packed operand blocks of the blocked product and their packers.
//
// Layout of one packed block: depth slice after depth slice (slice s covers
// depths [s * inner_depth, ...) and takes outer_width x its depth bytes);
// within a slice, runs of W units (W = 12 for the left-hand side, 4 for the
// right-hand side, the kernel's 12 x 4 cell); within a run, chunks of 16
// depth levels; within a chunk, 8 depth pairs; within a pair, W / 4 cells of
// 8 bytes: four units at the pair's first level, then the same four units at
// its second level. Units past the block's width and levels past its depth
// are zeros. Beside the bytes, one int32 per unit: the sum of its values over
// the whole depth.
#ifndef QUARVEL_PACKED_BLOCK_H_
#define QUARVEL_PACKED_BLOCK_H_

#include <cstdint>

#include "quarvel/block_sizes.h"
#include "quarvel/gemm_allocator.h"

namespace quarvel {

// Run widths of the two sides.
constexpr int32_t kLhsRunWidth = 12;
constexpr int32_t kRhsRunWidth = 4;
// Depth levels per packed chunk.
constexpr int32_t kChunkLevels = 16;

// How a packer finds value (unit u, depth p) of its source.
enum class SourceOrder {
  kDepthContiguous,  // data[u * stride + p]: row-major lhs, column-major rhs
  kUnitContiguous,   // data[p * stride + u]: column-major lhs, row-major rhs
};

// A block of units of one operand as a packer reads it.
struct PackSource {
  const uint8_t* data = nullptr;  // value (0, 0)
  int32_t width = 0;              // units
  int32_t depth = 0;
  int32_t stride = 0;
};

// One packed outer block of one operand, reserved in a GemmAllocator. Each
// user keeps its own copy of this descriptor, so `cursor` is never shared.
struct PackedOperandBlock {
  // Reserve the packed bytes, then the sums, of a block of the sizes'
  // outer rows (lhs) or outer columns (rhs); cursor 0.
  void ReserveLhs(GemmAllocator* in, const BlockSizes& params);
  void ReserveRhs(GemmAllocator* in, const BlockSizes& params);
  // Points `cursor` at the run that starts at `unit` in the depth slice that
  // starts at `depth_start`.
  void SeekRun(int32_t unit, int32_t depth_start);

  uint8_t* Bytes() const { return allocator->BlockAddress(data_block); }
  int32_t* Sums() const { return reinterpret_cast<int32_t*>(allocator->BlockAddress(sums_block)); }
  const uint8_t* CursorBytes() const { return Bytes() + cursor; }

  int32_t inner_width = 0;
  int32_t inner_depth = 0;
  int32_t outer_width = 0;
  int32_t outer_depth = 0;
  GemmAllocator* allocator = nullptr;
  int32_t data_block = -1;
  int32_t sums_block = -1;
  int64_t cursor = 0;
};

// Pack `side` (width at most the block's outer width, the product's whole
// depth) into `block` and set its sums. One form per source order and side.
template <SourceOrder order>
void PackLhsForKernel(PackedOperandBlock* block, const PackSource& side);
template <SourceOrder order>
void PackRhsForKernel(PackedOperandBlock* block, const PackSource& side);

}  // namespace quarvel

#endif  // QUARVEL_PACKED_BLOCK_H_
