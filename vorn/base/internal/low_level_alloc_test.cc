/*
 * Checks block sizes, merging, locking and fatal checks of the low-level allocator, and the offset
 * rule of RawMmap64. Layout tests use a fresh arena, so addresses and sizes can be compared with
 * exact numbers read back through FreeBlocks. Those numbers rest on a 16-byte header before the
 * user pointer and on 64 KiB mappings. The thread test uses shared arenas, where other code may
 * hold blocks, so it compares counts with earlier ones. Death tests run the failing call in a
 * child process, which leaves the parent's blocks valid.
 */
#include "vorn/base/internal/low_level_alloc.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "vorn/base/internal/malloc_hook.h"
#include "vorn/base/internal/race_test_size.h"

namespace vorn {
namespace base_internal {
namespace {

struct FreeBlock {
  uintptr_t address;
  size_t size;
};

// Copies the arena's free list, lowest address first. The loop is bounded by 64 as well as by n,
// so a count above the array size cannot read past the arrays; blocks beyond the 64th are not
// reported.
std::vector<FreeBlock> FreeBlocks(LowLevelAlloc::Arena* arena) {
  uintptr_t addresses[64];
  size_t sizes[64];
  const int n = LowLevelAlloc::FreeBlocksForTest(arena, addresses, sizes, 64);
  std::vector<FreeBlock> blocks;
  for (int i = 0; i < n && i < 64; ++i) blocks.push_back({addresses[i], sizes[i]});
  return blocks;
}

// Address of the block that holds user pointer p. Free-list addresses and sizes include the
// header, so tests compare against this and not against p.
uintptr_t Header(void* p) { return reinterpret_cast<uintptr_t>(p) - 16; }

TEST(LowLevelAllocTest, FirstByteTakesA32ByteBlockOfAFreshMapping) {
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NewArenaForTest(0);
  // A new arena maps nothing until its first allocation, so the block seen below must come from
  // that one mapping.
  ASSERT_TRUE(FreeBlocks(arena).empty());
  void* p = LowLevelAlloc::AllocateInArena(1, arena);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Header(p) % 4096, 0u);  // the start of the mapping
  const std::vector<FreeBlock> blocks = FreeBlocks(arena);
  ASSERT_EQ(blocks.size(), 1u);
  // 1 byte plus the 16-byte header is 17, rounded up to 32; the remaining 65504 bytes stay one
  // free block right behind it.
  EXPECT_EQ(blocks[0].address, Header(p) + 32);
  EXPECT_EQ(blocks[0].size, 65536u - 32);
  EXPECT_EQ(LowLevelAlloc::AllocationCountForTest(arena), 1);

  LowLevelAlloc::Free(p);
  EXPECT_EQ(LowLevelAlloc::AllocationCountForTest(arena), 0);
  const std::vector<FreeBlock> merged = FreeBlocks(arena);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].address, Header(p));
  EXPECT_EQ(merged[0].size, 65536u);
}

TEST(LowLevelAllocTest, NeighboursMergeOnFree) {
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NewArenaForTest(0);
  void* a = LowLevelAlloc::AllocateInArena(100, arena);  // 128-byte block
  void* b = LowLevelAlloc::AllocateInArena(100, arena);
  void* c = LowLevelAlloc::AllocateInArena(100, arena);
  EXPECT_EQ(Header(b), Header(a) + 128);
  EXPECT_EQ(Header(c), Header(b) + 128);
  // b is still in use and separates a from the tail, so two free blocks remain: 128 bytes at a and
  // 65536 - 384 = 65152 behind c.
  LowLevelAlloc::Free(a);
  std::vector<FreeBlock> blocks = FreeBlocks(arena);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].address, Header(a));
  EXPECT_EQ(blocks[0].size, 128u);
  // Merges backwards into a's block (128 + 128 = 256) but not forwards, because c is still
  // allocated.
  LowLevelAlloc::Free(b);
  blocks = FreeBlocks(arena);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].address, Header(a));
  EXPECT_EQ(blocks[0].size, 256u);
  // c has a free neighbour on both sides, so this one call must join three pieces into the whole
  // mapping.
  LowLevelAlloc::Free(c);
  blocks = FreeBlocks(arena);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size, 65536u);
}

TEST(LowLevelAllocTest, FreedBlockIsReusedFirstFit) {
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NewArenaForTest(0);
  void* a = LowLevelAlloc::AllocateInArena(48, arena);
  // Keeps a's block from merging with the tail, so that a separate 64-byte hole is left at the
  // front of the list.
  void* keep = LowLevelAlloc::AllocateInArena(48, arena);
  LowLevelAlloc::Free(a);
  // 40 + 16 = 56 rounds up to 64, the same block size as for 48, so the hole fits exactly and the
  // lowest address wins over the tail.
  void* again = LowLevelAlloc::AllocateInArena(40, arena);
  EXPECT_EQ(again, a);
  LowLevelAlloc::Free(again);
  LowLevelAlloc::Free(keep);
}

TEST(LowLevelAllocTest, LargeRequestsMapInSixteenPageSteps) {
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NewArenaForTest(0);
  LowLevelAlloc::Free(LowLevelAlloc::AllocateInArena(1, arena));
  // 70000 + 16 = 70016 does not fit the free 65536-byte block, so a second mapping of two 64 KiB
  // units is made.
  void* big = LowLevelAlloc::AllocateInArena(70000, arena);
  ASSERT_NE(big, nullptr);
  std::memset(big, 0xab, 70000);
  const std::vector<FreeBlock> blocks = FreeBlocks(arena);
  // Only the sum is checked: the system may place the two mappings side by side, in which case
  // their free parts can merge, and the number of blocks is not fixed.
  size_t total = 0;
  for (const FreeBlock& b : blocks) total += b.size;
  // The first mapping and the tail of a 131072-byte one.
  EXPECT_EQ(total, 65536u + 131072u - 70016u);
  LowLevelAlloc::Free(big);
}

TEST(LowLevelAllocTest, ZeroAndNull) {
  EXPECT_EQ(LowLevelAlloc::Allocate(0), nullptr);
  LowLevelAlloc::Free(nullptr);
}

// The first mapping of the default arena runs the start-up pre-mmap hook, which removes the new,
// pre-mmap and pre-sbrk hooks together. This holds in any test order, since removed hooks are not
// added again.
TEST(LowLevelAllocTest, DefaultArenaDropsTheStartupHooks) {
  void* p = LowLevelAlloc::Allocate(224);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 224);
  EXPECT_TRUE(MallocHook::NewHooksEmpty());
  EXPECT_TRUE(MallocHook::PreMmapHooksEmpty());
  LowLevelAlloc::Free(p);
}

TEST(LowLevelAllocTest, ThreadsShareTheArenas) {
  // Every thread allocates from all three arenas in turn, so each arena's
  // lock, splits and merges see every thread.
  constexpr int kThreads = 4;
  const int per_thread = RaceTestOps(25000);
  LowLevelAlloc::Arena* const arenas[] = {LowLevelAlloc::DefaultArena(),
                                          LowLevelAlloc::UnhookedAsyncSigSafeArena(),
                                          LowLevelAlloc::UnhookedArena()};
  // The baseline is taken before any thread starts; these arenas are shared by the process and
  // need not be empty.
  int32_t counts_before[3];
  for (int a = 0; a < 3; ++a) {
    counts_before[a] = LowLevelAlloc::AllocationCountForTest(arenas[a]);
  }
  StartingGate gate(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gate.ArriveAndWait();
      std::vector<unsigned char*> blocks;
      std::vector<size_t> sizes;
      for (int i = 0; i < per_thread; ++i) {
        // Sizes run from 1 to 500, and the offset by t gives the threads different sequences, so
        // blocks of mixed sizes split and merge.
        const size_t size = 1 + (i * 37 + t * 11) % 500;
        auto* p = static_cast<unsigned char*>(
            LowLevelAlloc::AllocateInArena(size, arenas[(i + t) % 3]));
        // Fills the block with a value unique to this thread (1 to 4), so an overlap with another
        // thread's block shows up in the check before the free.
        std::memset(p, t + 1, size);
        blocks.push_back(p);
        sizes.push_back(size);
        // Freeing the oldest block on one step in three lets the backlog grow by two per three
        // steps; past 100 blocks each step frees one, so the backlog stays at 100.
        if (i % 3 == 0 || blocks.size() > 100) {
          // Nobody else wrote into the block while this thread held it.
          ASSERT_TRUE(std::all_of(blocks.front(), blocks.front() + sizes.front(),
                                  [t](unsigned char c) { return c == t + 1; }));
          LowLevelAlloc::Free(blocks.front());
          blocks.erase(blocks.begin());
          sizes.erase(sizes.begin());
        }
      }
      for (unsigned char* p : blocks) LowLevelAlloc::Free(p);
    });
  }
  for (auto& t : threads) t.join();
  for (int a = 0; a < 3; ++a) {
    const int32_t count = LowLevelAlloc::AllocationCountForTest(arenas[a]);
    EXPECT_EQ(count, counts_before[a]) << a;
    // Everything freed has merged back: the free blocks are in address
    // order, apart from one another, and with nothing left allocated each
    // is made of whole 64 KiB mappings.
    const std::vector<FreeBlock> blocks = FreeBlocks(arenas[a]);
    for (size_t i = 1; i < blocks.size(); ++i) {
      // Strictly less: equality would mean two touching free blocks that were not merged.
      EXPECT_LT(blocks[i - 1].address + blocks[i - 1].size, blocks[i].address) << a;
    }
    // A live allocation would split a mapping, so block sizes are whole multiples of 64 KiB only
    // when the count is zero.
    if (count == 0) {
      for (const FreeBlock& b : blocks) {
        EXPECT_EQ(b.address % 4096, 0u) << a;
        EXPECT_EQ(b.size % 65536, 0u) << a;
      }
    }
  }
}

// The arena and the count of allocations made by the signal handler.
std::atomic<LowLevelAlloc::Arena*> handler_arena{nullptr};
std::atomic<int> handler_allocations{0};

// Counts only after Free, so once the test sees the new count the handler has finished with the
// arena.
void AllocatingHandler(int) {
  LowLevelAlloc::Arena* arena = handler_arena.load();
  void* p = LowLevelAlloc::AllocateInArena(40, arena);
  std::memset(p, 0x5a, 40);
  LowLevelAlloc::Free(p);
  handler_allocations.fetch_add(1);
}

TEST(LowLevelAllocTest, AsyncSignalSafeArenaServesASignalHandler) {
  // A signal handler allocates from the arena while the thread it
  // interrupts keeps allocating from it too. The arena blocks signals while
  // its lock is held, so the handler never finds the lock taken by the
  // thread it runs on (which would never let it go).
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NewArenaForTest(LowLevelAlloc::kAsyncSignalSafe);
  // Both globals are set before the handler is installed, because the handler reads the arena
  // without a null check.
  handler_arena = arena;
  handler_allocations = 0;
  struct sigaction action = {};
  struct sigaction saved;
  action.sa_handler = AllocatingHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Sizes run from 16 to 315. With one worker block and one handler block live at most, a
      // single mapping is enough, which the final 65536-byte check relies on.
      const size_t size = 16 + (i * 53) % 300;
      void* p = LowLevelAlloc::AllocateInArena(size, arena);
      std::memset(p, 1, size);
      LowLevelAlloc::Free(p);
    }
  });
  const int signals = RaceTestOps(2000);
  // One signal at a time: a second SIGUSR2 sent while one is pending would be merged with it, and
  // the count would fall short of k.
  for (int k = 1; k <= signals; ++k) {
    pthread_kill(worker.native_handle(), SIGUSR2);
    // Bounds the wait, so a handler stuck on the arena's lock does not leave this loop spinning
    // for good.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (handler_allocations.load() < k && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    ASSERT_EQ(handler_allocations.load(), k);
  }
  stop = true;
  worker.join();
  // The old action returns only after the worker is joined, so no signal meant for it can meet the
  // default action, which ends the process.
  sigaction(SIGUSR2, &saved, nullptr);
  EXPECT_EQ(LowLevelAlloc::AllocationCountForTest(arena), 0);
  const std::vector<FreeBlock> blocks = FreeBlocks(arena);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size, 65536u);
}

// Covers both halves of the offset rule: 100 is not a multiple of the page size, and -4096 is a
// multiple but negative. Offset 0 then shows that the same call works, and the write that the
// pages are usable.
TEST(RawMmap64Test, OffsetMustBeWholePages) {
  errno = 0;
  EXPECT_EQ(RawMmap64(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 100),
            MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(RawMmap64(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, -4096),
            MAP_FAILED);
  void* p = RawMmap64(nullptr, 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  static_cast<char*>(p)[10] = 3;
  EXPECT_EQ(HookedMunmap(p, 4096), 0);
}

TEST(LowLevelAllocDeathTest, FreeWithBadMagicAborts) {
  void* p = LowLevelAlloc::Allocate(64);
  // A pointer into the middle of a block has user bytes where a header would be.
  std::memset(p, 0, 64);
  // The header for p + 32 would be at p + 16, inside the 64 zeroed bytes, so the magic number read
  // there is 0.
  EXPECT_DEATH(LowLevelAlloc::Free(static_cast<char*>(p) + 32),
               "RAW: Check .* failed: bad magic number in Free\\(\\)");
  LowLevelAlloc::Free(p);
}

TEST(LowLevelAllocDeathTest, NullArenaAborts) {
  EXPECT_DEATH(LowLevelAlloc::AllocateInArena(8, nullptr),
               "RAW: Check arena != nullptr failed: must pass a valid arena");
}

TEST(LowLevelAllocDeathTest, HugeRequestAborts) {
  // 0xfffffff0 plus the 16-byte header is 0x100000000, one more than 32 bits can hold.
  EXPECT_DEATH(LowLevelAlloc::Allocate(0xfffffff0u),
               "RAW: Check sum >= a failed: LowLevelAlloc arithmetic overflow");
  // A block that fits in 32 bits but whose fresh region does not.
  for (size_t request : {size_t{0xffff0000u}, size_t{0xffffffe0u}}) {
    // 0xffff0000 + 16 = 0xffff0010 still fits, but the next 64 KiB multiple is 0x100000000. The
    // arena is new, so no free block can serve the request before the region size is computed.
    EXPECT_DEATH(LowLevelAlloc::AllocateInArena(request, LowLevelAlloc::NewArenaForTest(0)),
                 "RAW: Check sum >= a failed: LowLevelAlloc arithmetic overflow")
        << request;
  }
  // Cut to 32 bits, 0x100000010 would be 0x10 and pass as a 16-byte request, so the full width
  // must be checked. A 32-bit size_t cannot express the case.
  if (sizeof(size_t) > 4) {
    // More than a block size can say.
    EXPECT_DEATH(LowLevelAlloc::Allocate(static_cast<size_t>(uint64_t{0x100000010})),
                 "RAW: Check sum >= a failed: LowLevelAlloc arithmetic overflow");
  }
}

TEST(LowLevelAllocDeathTest, DoubleFreeAborts) {
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NewArenaForTest(0);
  // Holds the front of the mapping, so p's block merges only with the tail behind it and still
  // starts at its own header when the second Free reads it.
  void* keep = LowLevelAlloc::AllocateInArena(48, arena);
  void* p = LowLevelAlloc::AllocateInArena(48, arena);
  LowLevelAlloc::Free(p);
  EXPECT_DEATH(LowLevelAlloc::Free(p), "RAW: Check .* failed: bad magic number in Free\\(\\)");
  LowLevelAlloc::Free(keep);
}

}  // namespace
}  // namespace base_internal
}  // namespace vorn
