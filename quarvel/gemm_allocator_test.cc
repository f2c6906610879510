/*
 * Checks the allocator's arithmetic through its public fields: rounding, block offsets, doubling
 * of the capacity, and reuse of memory across rounds of reserve, allocate and release. The death
 * test separates a total too large to reserve from a request that the heap refuses.
 */
#include "quarvel/gemm_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "quarvel/huge_allocation_test_util.h"

namespace quarvel {
namespace {

TEST(GemmAllocatorTest, BlocksStartAt64ByteStepsAndMemoryIsAPowerOfTwo) {
  GemmAllocator allocator;
  EXPECT_EQ(allocator.ReserveBlock(1), 0);
  // The 1 byte takes 64 and the 65 bytes take 128, so the total is 192 and the capacity doubles
  // from 64 to 256.
  EXPECT_EQ(allocator.ReserveBlock(65), 1);
  EXPECT_EQ(allocator.block_starts[0], 0u);
  EXPECT_EQ(allocator.block_starts[1], 64u);
  EXPECT_EQ(allocator.total_reserved, 192u);
  allocator.AllocateReserved();
  EXPECT_EQ(allocator.capacity_bytes, 256u);
  ASSERT_NE(allocator.memory, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(allocator.memory) % 64, 0u);
  EXPECT_EQ(allocator.BlockAddress(1), allocator.memory + 64);
  allocator.ReleaseReservations();
  EXPECT_EQ(allocator.block_count, 0);
  EXPECT_EQ(allocator.total_reserved, 0u);
  // GemmAllocator has no destructor, so the test frees the memory itself.
  std::free(allocator.memory);
}

TEST(GemmAllocatorTest, ReusesMemoryUntilAProductNeedsMore) {
  GemmAllocator allocator;
  allocator.ReserveBlock(1000);
  allocator.AllocateReserved();
  uint8_t* first = allocator.memory;
  EXPECT_EQ(allocator.capacity_bytes, 1024u);
  allocator.memory[1023] = 0x5a;
  allocator.ReleaseReservations();

  // No more than the capacity: same memory, contents kept.
  allocator.ReserveBlock(500);
  // 500 rounds up to 512 and 400 to 448; the 960 bytes still fit in 1024.
  allocator.ReserveBlock(400);
  allocator.AllocateReserved();
  EXPECT_EQ(allocator.memory, first);
  EXPECT_EQ(allocator.capacity_bytes, 1024u);
  EXPECT_EQ(allocator.memory[1023], 0x5a);
  allocator.ReleaseReservations();

  // More: the next power of two.
  for (int i = 0; i < GemmAllocator::kMaxBlocks; ++i) allocator.ReserveBlock(1000);
  EXPECT_EQ(allocator.total_reserved, 5u * 1024u);
  allocator.AllocateReserved();
  EXPECT_EQ(allocator.capacity_bytes, 8192u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(allocator.memory) % 64, 0u);
  allocator.ReleaseReservations();
  std::free(allocator.memory);
}

TEST(GemmAllocatorDeathTest, MemoryThatCannotBeHadIsAnAllocationFailure) {
  GemmAllocator a;
  // Each request rounds up to a full quarter of the size_t range; two of them exceed kMaxTotal by
  // one byte, so the second reservation fails before memory is requested.
  EXPECT_DEATH(
      {
        a.ReserveBlock(SIZE_MAX / 4);
        a.ReserveBlock(SIZE_MAX / 4);
      },
      "^quarvel error: allocation failure\n");
  if (!kHugeAllocationsReturnNull) return;
  GemmAllocator b;
  // One quarter passes the reservation checks, so here the failure comes from posix_memalign.
  EXPECT_DEATH(
      {
        b.ReserveBlock(SIZE_MAX / 4);
        b.AllocateReserved();
      },
      "^quarvel error: allocation failure\n");
}

}  // namespace
}  // namespace quarvel
