/*
 * Copies a byte operand into the order the kernel reads and sums each unit on the way. Reserving a
 * block only records its sizes and two allocator block numbers; the allocator must have its memory
 * before a packer asks for addresses. PackForKernel then walks depth slices, width blocks, runs
 * and chunks, and passes each chunk through a small zeroed tile, so that both source orders and
 * the partial edges share one output routine.
 */
#include "quarvel/packed_block.h"

#include <algorithm>
#include <cstring>

namespace quarvel {
namespace {

void Reserve(PackedOperandBlock* block, GemmAllocator* in, int32_t inner_width,
             int32_t inner_depth, int32_t outer_width, int32_t outer_depth) {
  block->inner_width = inner_width;
  block->inner_depth = inner_depth;
  block->outer_width = outer_width;
  block->outer_depth = outer_depth;
  block->allocator = in;
  // Widened before multiplying, so the byte count is not held to 32 bits. The packer writes whole
  // chunks of W units by 16 levels, so the outer sizes must already be rounded up to whole runs
  // and chunks.
  block->data_block =
      in->ReserveBlock(static_cast<size_t>(outer_width) * static_cast<size_t>(outer_depth));
  block->sums_block = in->ReserveBlock(static_cast<size_t>(outer_width) * sizeof(int32_t));
  block->cursor = 0;
}

// Address of value (unit, level) of a source.
template <SourceOrder order>
const uint8_t* SourceAt(const PackSource& side, int32_t unit, int32_t level) {
  const int64_t stride = side.stride;
  return order == SourceOrder::kDepthContiguous ? side.data + unit * stride + level
                                                : side.data + level * stride + unit;
}

// One prefetch per 64 bytes along each source line that the width block
// [first_unit, first_unit + units) reads in the levels [first_level, ...).
template <SourceOrder order>
void PrefetchWidthBlock(const PackSource& side, int32_t first_unit, int32_t units,
                        int32_t first_level, int32_t levels) {
  const bool by_unit = order == SourceOrder::kDepthContiguous;
  // For 12 units of 100 levels this gives 12 lines of 100 bytes with two prefetches each, or 100
  // lines of 12 bytes with one each.
  const int32_t lines = by_unit ? units : levels;
  const int32_t line_bytes = by_unit ? levels : units;
  for (int32_t line = 0; line < lines; ++line) {
    const uint8_t* start = by_unit ? SourceAt<order>(side, first_unit + line, first_level)
                                   : SourceAt<order>(side, first_unit, first_level + line);
    for (int32_t b = 0; b < line_bytes; b += 64) __builtin_prefetch(start + b);
  }
}

// Copies the `units` x `levels` real values of one chunk into a W x 16 tile
// (one line of 16 levels per unit); the rest of the tile stays zero.
template <int32_t W, SourceOrder order>
void GatherChunk(const PackSource& side, int32_t first_unit, int32_t units, int32_t first_level,
                 int32_t levels, uint8_t (&tile)[W][kChunkLevels]) {
  // The caller reuses one tile for all chunks; values left from the last one would reach both the
  // packed bytes and the sums of a partial chunk.
  std::memset(tile, 0, sizeof(tile));
  if (order == SourceOrder::kDepthContiguous) {
    for (int32_t i = 0; i < units; ++i) {
      std::memcpy(tile[i], SourceAt<order>(side, first_unit + i, first_level), levels);
    }
  } else {
    for (int32_t l = 0; l < levels; ++l) {
      const uint8_t* line = SourceAt<order>(side, first_unit, first_level + l);
      for (int32_t i = 0; i < units; ++i) tile[i][l] = line[i];
    }
  }
}

// Writes one chunk in kernel order (pairs, cells of four units, two levels
// per cell) and adds each unit's values to its sum.
template <int32_t W>
void EmitChunk(const uint8_t (&tile)[W][kChunkLevels], uint8_t* out, int32_t* sums) {
  // With W = 12, unit 5 at level 3 lands at byte 37: 24 for pair 1, 8 for cell 1, 4 for the second
  // level and 1 for the lane.
  for (int32_t pair = 0; pair < kChunkLevels / 2; ++pair) {
    for (int32_t cell = 0; cell < W / 4; ++cell) {
      for (int32_t level = 0; level < 2; ++level) {
        for (int32_t i = 0; i < 4; ++i) *out++ = tile[cell * 4 + i][pair * 2 + level];
      }
    }
  }
  for (int32_t u = 0; u < W; ++u) {
    uint32_t sum = 0;
    for (int32_t l = 0; l < kChunkLevels; ++l) sum += tile[u][l];
    // Added to, not assigned, since a unit's values arrive chunk by chunk across the depth slices.
    sums[u] = static_cast<int32_t>(static_cast<uint32_t>(sums[u]) + sum);
  }
}

template <int32_t W, SourceOrder order>
void PackForKernel(PackedOperandBlock* block, const PackSource& side) {
  int32_t* sums = block->Sums();
  // EmitChunk only adds, so old sums must go first. Clearing the whole outer width also leaves
  // units past the source at 0.
  std::memset(sums, 0, static_cast<size_t>(block->outer_width) * sizeof(int32_t));
  uint8_t* bytes = block->Bytes();
  uint8_t tile[W][kChunkLevels];
  for (int32_t d = 0; d < side.depth; d += block->inner_depth) {
    const int32_t slice_levels = std::min(block->inner_depth, side.depth - d);
    for (int32_t w = 0; w < side.width; w += block->inner_width) {
      const int32_t units = std::min(block->inner_width, side.width - w);
      PrefetchWidthBlock<order>(side, w, units, d, slice_levels);
      // The inner width must be a multiple of W; otherwise the padding of a block's last run would
      // overlap the first run of the next block.
      for (int32_t u = w; u < w + units; u += W) {
        const int32_t run_units = std::min(W, w + units - u);
        block->SeekRun(u, d);
        for (int32_t p = 0; p < slice_levels; p += kChunkLevels) {
          GatherChunk<W, order>(side, u, run_units, d + p,
                                std::min(kChunkLevels, slice_levels - p), tile);
          EmitChunk<W>(tile, bytes + block->cursor, sums + u);
          block->cursor += kChunkLevels * W;
        }
      }
    }
  }
}

}  // namespace

void PackedOperandBlock::ReserveLhs(GemmAllocator* in, const BlockSizes& params) {
  Reserve(this, in, params.inner_rows, params.inner_depth, params.outer_rows, params.outer_depth);
}

void PackedOperandBlock::ReserveRhs(GemmAllocator* in, const BlockSizes& params) {
  Reserve(this, in, params.inner_cols, params.inner_depth, params.outer_cols, params.outer_depth);
}

void PackedOperandBlock::SeekRun(int32_t unit, int32_t depth_start) {
  // The last slice may be shallower, which shortens its runs. With outer width 48, outer depth 112
  // and inner depth 48, unit 12 at depth 96 has slice depth 16 and cursor 48 * 96 + 12 * 16 =
  // 4800. The unit must be the first of a run.
  const int64_t slice_depth = std::min(outer_depth - depth_start, inner_depth);
  cursor = static_cast<int64_t>(outer_width) * depth_start + unit * slice_depth;
}

template <SourceOrder order>
void PackLhsForKernel(PackedOperandBlock* block, const PackSource& side) {
  PackForKernel<kLhsRunWidth, order>(block, side);
}

template <SourceOrder order>
void PackRhsForKernel(PackedOperandBlock* block, const PackSource& side) {
  PackForKernel<kRhsRunWidth, order>(block, side);
}

// The template bodies are in this source file, so other files can link only to the forms
// instantiated here.
template void PackLhsForKernel<SourceOrder::kDepthContiguous>(PackedOperandBlock*,
                                                              const PackSource&);
template void PackLhsForKernel<SourceOrder::kUnitContiguous>(PackedOperandBlock*,
                                                             const PackSource&);
template void PackRhsForKernel<SourceOrder::kDepthContiguous>(PackedOperandBlock*,
                                                              const PackSource&);
template void PackRhsForKernel<SourceOrder::kUnitContiguous>(PackedOperandBlock*,
                                                             const PackSource&);

}  // namespace quarvel
