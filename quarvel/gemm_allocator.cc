/*
 * Lays blocks out one after another as offsets into a single allocation. ReserveBlock only adds up
 * sizes, AllocateReserved turns the total into memory, and ReleaseReservations clears the count
 * and total so that the next round starts at offset zero.
 */
#include "quarvel/gemm_allocator.h"

#include <cstdlib>
#include <limits>

#include "quarvel/fatal_error.h"

namespace quarvel {
namespace {

// Half the range of size_t leaves room for the doubling in AllocateReserved to reach the total
// without wrapping to zero.
constexpr size_t kMaxTotal = std::numeric_limits<size_t>::max() / 2;

}  // namespace

int32_t GemmAllocator::ReserveBlock(size_t bytes) {
  if (block_count >= kMaxBlocks) std::abort();  // the drivers reserve at most five
  // A total beyond what any allocation could give is a failed allocation.
  if (bytes > kMaxTotal - kAlignment) QuarvelFatalError(kAllocationFailure);
  const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (rounded > kMaxTotal - total_reserved) QuarvelFatalError(kAllocationFailure);
  block_starts[block_count] = total_reserved;
  total_reserved += rounded;
  return block_count++;
}

void GemmAllocator::AllocateReserved() {
  if (total_reserved <= capacity_bytes) return;
  // Freed first, so that the old and the new block are not held together.
  std::free(memory);
  memory = nullptr;
  capacity_bytes = 0;
  size_t capacity = kAlignment;
  while (capacity < total_reserved) capacity *= 2;
  void* block = nullptr;
  if (posix_memalign(&block, kAlignment, capacity) != 0 || block == nullptr) {
    QuarvelFatalError(kAllocationFailure);
  }
  memory = static_cast<uint8_t*>(block);
  capacity_bytes = capacity;
}

void GemmAllocator::ReleaseReservations() {
  block_count = 0;
  total_reserved = 0;
}

}  // namespace quarvel
