// The reservation allocator of the blocked product: a product reserves all
// its blocks (sizes only), obtains memory for all of them at once, uses them
// by index and drops every reservation at once; the memory stays and serves
// the next product, growing only to powers of two.
#ifndef QUARVEL_GEMM_ALLOCATOR_H_
#define QUARVEL_GEMM_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

namespace quarvel {

struct GemmAllocator {
  static constexpr int kMaxBlocks = 5;
  static constexpr size_t kAlignment = 64;

  // Reserves `bytes` (rounded up to 64) and returns the block's index.
  // Only between creation or ReleaseReservations and AllocateReserved.
  int32_t ReserveBlock(size_t bytes);
  // Makes every reserved block addressable, growing the memory to the
  // smallest power of two that holds them when it is too small (the old
  // contents are not kept). A failed allocation is fatal.
  void AllocateReserved();
  // Drops every reservation; the memory stays.
  void ReleaseReservations();
  // Valid between AllocateReserved and ReleaseReservations.
  uint8_t* BlockAddress(int32_t index) const { return memory + block_starts[index]; }

  size_t capacity_bytes = 0;
  uint8_t* memory = nullptr;  // 64-byte aligned
  int32_t block_count = 0;
  size_t total_reserved = 0;
  size_t block_starts[kMaxBlocks] = {};
};

}  // namespace quarvel

#endif  // QUARVEL_GEMM_ALLOCATOR_H_
