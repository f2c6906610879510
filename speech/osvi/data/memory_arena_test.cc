/*
 * Exercises heap arenas, buffer arenas and the array allocator built on them, by exact addresses,
 * byte counts and the text printed on standard error. Buffer arenas mostly run over a small
 * aligned block on the stack, so expected addresses are plain offsets into it. Heap arenas are
 * checked through their block list and the running total in `used`, and are freed at the end of
 * their test. Where a refusal should print, the capture starts before the call, and a second Take
 * returns just what was printed since the first.
 */
#include "speech/osvi/data/memory_arena.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::StderrCapture;

// The alignment of 16 puts a first request at alignment 1, 2, 4, 8 or 16 on byte 0 with no gap, so
// the tests can compare pointers with fixed offsets.
struct alignas(16) Storage {
  uint8_t bytes[256];
};

// A buffer arena accepts alignments that are not powers of two, for which rounding with a bit mask
// would give a wrong address. The one-byte block moves the arena off its start. If the next
// address leaves remainder 2 when divided by 3, the gap is 1 and `used` ends at 1 + 1 + 2 = 4.
TEST(BufferArenaTest, GapForAnAlignmentThatIsNotAPowerOfTwo) {
  Storage storage;
  MemoryArena arena;
  InitBufferArena(&arena, storage.bytes, sizeof storage.bytes);
  uint8_t* first = static_cast<uint8_t*>(ArenaAlloc(&arena, 1, 1, 0));
  ASSERT_EQ(first, storage.bytes);
  // The next multiple of 3 in the address space, counted by hand.
  uintptr_t expected = reinterpret_cast<uintptr_t>(storage.bytes) + 1;
  while (expected % 3 != 0) ++expected;
  // The gap is 0, 1 or 2 depending on where the stack placed the storage, so it is computed and
  // not written as a constant.
  size_t gap = expected - (reinterpret_cast<uintptr_t>(storage.bytes) + 1);
  uint8_t* second = static_cast<uint8_t*>(ArenaAlloc(&arena, 3, 2, 0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second), expected);
  EXPECT_EQ(arena.used, 1 + gap + 2);
}

// With 10 of 16 bytes used, 6 are available. The next multiple of 8 after offset 10 is 16, so the
// gap of 6 plus the 4 bytes asked for makes a need of 10. The refusal must not count the gap in
// `used`, or the later request for 6 bytes would fail too.
TEST(BufferArenaTest, ExhaustionPrintsItsLineAndKeepsUsed) {
  Storage storage;
  MemoryArena arena;
  InitBufferArena(&arena, storage.bytes, 16);
  ASSERT_NE(ArenaAlloc(&arena, 1, 10, 0), nullptr);
  StderrCapture capture;
  EXPECT_EQ(ArenaAlloc(&arena, 8, 4, 0), nullptr);
  EXPECT_EQ(capture.Take(), "out of memory! size=4 align_size=8 avail=6 need=10\n");
  EXPECT_EQ(arena.used, 10u);
  // What is left still fits at alignment 2.
  EXPECT_EQ(ArenaAlloc(&arena, 2, 6, 0), storage.bytes + 10);
  // Offset 10 is already even, so no gap is added and 10 + 6 fills the buffer exactly.
  EXPECT_EQ(arena.used, 16u);
  EXPECT_EQ(capture.Take(), "");
}

// A need of 0 does not exceed the 0 bytes available, yet the request is refused: a full buffer has
// no address of its own left to give. A heap arena differs and returns a block for size 0.
TEST(BufferArenaTest, FullArenaRefusesEvenZeroBytes) {
  Storage storage;
  MemoryArena arena;
  InitBufferArena(&arena, storage.bytes, 8);
  ASSERT_EQ(ArenaAlloc(&arena, 8, 8, 0), storage.bytes);
  StderrCapture capture;
  EXPECT_EQ(ArenaAlloc(&arena, 1, 0, 0), nullptr);
  EXPECT_EQ(capture.Take(), "out of memory! size=0 align_size=1 avail=0 need=0\n");
}

// The null base must not be touched, even by the second request, which asks for zero-filling.
// Address 0 is a multiple of 16, so no gap is added and the need stays 24.
TEST(BufferArenaTest, CapacityZeroRefusesEveryRequest) {
  MemoryArena arena;
  InitBufferArena(&arena, nullptr, 0);
  EXPECT_EQ(arena.mode, kBufferArena);
  StderrCapture capture;
  EXPECT_EQ(ArenaAlloc(&arena, 1, 0, 0), nullptr);
  EXPECT_EQ(ArenaAlloc(&arena, 16, 24, 1), nullptr);
  EXPECT_EQ(capture.Take(),
            "out of memory! size=0 align_size=1 avail=0 need=0\n"
            "out of memory! size=24 align_size=16 avail=0 need=24\n");
}

// The 0xAB fill tells untouched bytes from cleared ones: bytes 0 to 3 must keep it and bytes 4 to
// 7 must lose it.
TEST(BufferArenaTest, ZeroFlagClearsOnlyWhenAsked) {
  Storage storage;
  std::memset(storage.bytes, 0xAB, sizeof storage.bytes);
  MemoryArena arena;
  InitBufferArena(&arena, storage.bytes, sizeof storage.bytes);
  uint8_t* kept = static_cast<uint8_t*>(ArenaAlloc(&arena, 1, 4, 0));
  uint8_t* zeroed = static_cast<uint8_t*>(ArenaAlloc(&arena, 1, 4, 1));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(kept[i], 0xAB);
    EXPECT_EQ(zeroed[i], 0);
  }
  // The first byte after both blocks shows that clearing stops at the end of the block.
  EXPECT_EQ(storage.bytes[8], 0xAB);
}

// Alignment 0 gives null silently, unlike exhaustion, which prints a line. Neither kind of arena
// may count bytes or record a block for it.
TEST(ArenaTest, AlignmentZeroReturnsNull) {
  Storage storage;
  MemoryArena buffer_arena;
  InitBufferArena(&buffer_arena, storage.bytes, sizeof storage.bytes);
  MemoryArena heap_arena;
  InitHeapArena(&heap_arena);
  StderrCapture capture;
  EXPECT_EQ(ArenaAlloc(&buffer_arena, 0, 4, 0), nullptr);
  EXPECT_EQ(ArenaAlloc(&heap_arena, 0, 4, 0), nullptr);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_EQ(buffer_arena.used, 0u);
  EXPECT_EQ(heap_arena.block_count, 0);
  FreeArena(&heap_arena);
}

// The 0x5A fill stands for an uninitialised structure: a member that the initialiser left alone
// would show up here and not pass by luck as zero.
TEST(HeapArenaTest, InitialState) {
  MemoryArena arena;
  std::memset(&arena, 0x5A, sizeof arena);
  InitHeapArena(&arena);
  EXPECT_EQ(arena.mode, kHeapArena);
  EXPECT_EQ(arena.base, nullptr);
  EXPECT_EQ(arena.capacity, 0u);
  EXPECT_EQ(arena.used, 0u);
  EXPECT_NE(arena.blocks, nullptr);
  EXPECT_EQ(arena.block_count, 0);
  EXPECT_EQ(arena.block_capacity, 32);
  EXPECT_EQ(arena.limit, 0u);
  FreeArena(&arena);
}

// The limit is inclusive and counts requested bytes: 600 + 401 = 1001 is refused, while 600 + 400
// = 1000 fits. A refusal leaves `used` and the block count alone, so the arena can still be used
// afterwards.
TEST(HeapArenaTest, LimitRefusesWhatWouldPassItAndKeepsTheRest) {
  MemoryArena arena;
  InitHeapArena(&arena);
  SetArenaLimit(&arena, 1000);
  StderrCapture capture;
  ASSERT_NE(ArenaAlloc(&arena, 16, 600, 1), nullptr);
  EXPECT_EQ(ArenaAlloc(&arena, 16, 401, 1), nullptr);
  EXPECT_EQ(capture.Take(), "Memory arena limit of 1000 bytes reached: 401 more bytes refused.\n");
  EXPECT_EQ(arena.used, 600u);
  EXPECT_EQ(arena.block_count, 1);
  void* array = nullptr;
  // 2^30 one-byte elements overflow nothing in the size arithmetic, so it is the arena's limit
  // that refuses them, and AllocArray passes the failure on as 0.
  EXPECT_EQ(AllocArray(0, int64_t{1} << 30, 1, 16, 1, &array, &arena), 0);
  EXPECT_EQ(capture.Take(),
            "Memory arena limit of 1000 bytes reached: 1073741824 more bytes refused.\n");
  ASSERT_NE(ArenaAlloc(&arena, 16, 400, 1), nullptr);
  EXPECT_EQ(ArenaAlloc(&arena, 16, 1, 0), nullptr);
  EXPECT_EQ(arena.used, 1000u);
  EXPECT_NE(ArenaAlloc(&arena, 16, 0, 0), nullptr);  // an empty block passes nothing
  EXPECT_EQ(capture.Take(), "Memory arena limit of 1000 bytes reached: 1 more bytes refused.\n");
  FreeArena(&arena);
}

// The block array starts with 32 entries and doubles when a 33rd block arrives. Block i has i + 1
// bytes, all holding i, so damage done while the array moved would show. `used` must be the sum 1
// + 2 + ... + 33 = 561, the bytes asked for without any heap overhead.
TEST(HeapArenaTest, BlockArrayGrowsFrom32To64AndKeepsEveryBlock) {
  MemoryArena arena;
  InitHeapArena(&arena);
  std::vector<void*> handed_out;
  size_t total = 0;
  for (int i = 0; i < 33; ++i) {
    size_t size = static_cast<size_t>(i) + 1;
    uint8_t* p = static_cast<uint8_t*>(ArenaAlloc(&arena, 1, size, 0));
    ASSERT_NE(p, nullptr);
    std::memset(p, i, size);
    handed_out.push_back(p);
    total += size;
    EXPECT_EQ(arena.block_capacity, i < 32 ? 32 : 64) << "after allocation " << i + 1;
  }
  EXPECT_EQ(arena.block_count, 33);
  EXPECT_EQ(arena.used, total);
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(arena.blocks[i], handed_out[i]);
    // Index i is the last byte of block i.
    EXPECT_EQ(static_cast<uint8_t*>(handed_out[i])[i], i);
  }
  FreeArena(&arena);
  EXPECT_EQ(arena.used, 0u);
}

// Aligned heap allocators such as posix_memalign reject alignments below the size of a pointer,
// yet 1, 2 and 4 must work here. A request for no bytes must still give a non-null pointer that no
// other block shares.
TEST(HeapArenaTest, AlignmentsBelowPointerSizeAndZeroSizes) {
  MemoryArena arena;
  InitHeapArena(&arena);
  std::set<void*> distinct;
  for (size_t align : {1u, 2u, 4u, 8u, 16u, 64u}) {
    void* p = ArenaAlloc(&arena, align, 3, 1);
    ASSERT_NE(p, nullptr) << align;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    distinct.insert(p);
    void* empty = ArenaAlloc(&arena, align, 0, 1);
    ASSERT_NE(empty, nullptr) << align;
    distinct.insert(empty);
  }
  // Six alignments with two blocks each; one shared pointer for empty blocks would make the set
  // smaller.
  EXPECT_EQ(distinct.size(), 12u);
  EXPECT_EQ(arena.used, 6u * 3u);
  FreeArena(&arena);
}

// A heap arena returns null for alignment 24, although a buffer arena accepts alignments such as
// 3. The failed request must not leave an entry in the block list, which FreeArena goes through.
TEST(HeapArenaTest, AlignmentThatIsNotAPowerOfTwoFails) {
  MemoryArena arena;
  InitHeapArena(&arena);
  EXPECT_EQ(ArenaAlloc(&arena, 24, 8, 0), nullptr);
  EXPECT_EQ(arena.block_count, 0);
  FreeArena(&arena);
}

TEST(HeapArenaTest, ArrayMissingAfterAFailedInitIsCreatedOnFirstUse) {
  // What InitHeapArena leaves when its array cannot be allocated.
  MemoryArena arena;
  std::memset(&arena, 0, sizeof arena);
  arena.mode = kHeapArena;
  // Count and capacity are both 0 and `blocks` is null, so this call has to create the array of 32
  // entries before it can record its own block.
  void* p = ArenaAlloc(&arena, 8, 16, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(arena.block_capacity, 32);
  EXPECT_EQ(arena.blocks[0], p);
  FreeArena(&arena);
}

// INT32_MAX / 2 + 1 is 2^30, and twice that is 2^31, one more than an int32_t can hold. The failed
// growth must keep the old array, because it is the only record of the blocks still to be freed.
TEST(HeapArenaTest, FailedGrowthKeepsTheOldArray) {
  MemoryArena arena;
  InitHeapArena(&arena);
  void** old_blocks = arena.blocks;
  // A capacity that cannot double pretends the array is full.
  arena.block_count = INT32_MAX / 2 + 1;
  arena.block_capacity = INT32_MAX / 2 + 1;
  EXPECT_EQ(ArenaAlloc(&arena, 8, 16, 0), nullptr);
  EXPECT_EQ(arena.blocks, old_blocks);
  EXPECT_EQ(arena.block_capacity, INT32_MAX / 2 + 1);
  // The pretended count has to go before the free, or FreeArena would take 2^30 entries from an
  // array that has 32.
  arena.block_count = 0;
  FreeArena(&arena);
}

// Builds by hand what NewSelfHoldingArena builds. FreeArena must take what it needs out of the
// structure before it frees the first block, because the structure disappears with that block. The
// 40 further allocations make 41 blocks, so the block array also grows while the arena lives
// inside its own memory.
TEST(HeapArenaTest, FreeArenaStoredInItsOwnFirstBlock) {
  MemoryArena boot;
  InitHeapArena(&boot);
  MemoryArena* arena = static_cast<MemoryArena*>(ArenaAlloc(&boot, 16, sizeof(MemoryArena), 1));
  ASSERT_NE(arena, nullptr);
  *arena = boot;  // the arena now lives in the block it owns
  // From here on just the copy may be used: `boot` keeps the old count and, once the array has
  // grown, a stale array pointer.
  for (int i = 0; i < 40; ++i) ASSERT_NE(ArenaAlloc(arena, 16, 100, 0), nullptr);
  FreeArena(arena);  // AddressSanitizer reports any touch after the frees
}

// This arena would refuse and print even for an empty request, so success with no output shows
// that count 0 does not reach it. `out` starts non-null to prove that null is written, and the 4
// preceding elements are not allocated either.
TEST(AllocArrayTest, CountZeroGivesNullAndSuccessWithoutAllocating) {
  MemoryArena arena;
  InitBufferArena(&arena, nullptr, 0);
  void* out = &arena;
  StderrCapture capture;
  EXPECT_EQ(AllocArray(4, 0, 8, 16, 4, &out, &arena), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(capture.Take(), "");
}

// A count of 5 rounded up to a multiple of 8 gives 8 elements, or 32 bytes. The three extra
// elements must be zero as well, and byte 32 must keep its fill.
TEST(AllocArrayTest, RoundsCountAndZeroesTheWholeBlock) {
  Storage storage;
  std::memset(storage.bytes, 0xAB, sizeof storage.bytes);
  MemoryArena arena;
  InitBufferArena(&arena, storage.bytes, sizeof storage.bytes);
  int32_t* values = nullptr;
  ASSERT_EQ(AllocArrayOf(0, 5, 8, 16, &values, &arena), 1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(values), storage.bytes);
  EXPECT_EQ(arena.used, 8u * sizeof(int32_t));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(values[i], 0);
  EXPECT_EQ(storage.bytes[32], 0xAB);
}

// Element 0 has to stay aligned with room in front of it, so the room is rounded up to whole
// alignment units. For 5 preceding elements of 4 bytes at alignment 8, 20 bytes become 24 and
// element 0 lies at byte 24. The room in front is zeroed too.
TEST(AllocArrayTest, PrefixIsWholeAlignmentUnits) {
  struct Case {
    int64_t preceding;
    size_t align;
    size_t elem_size;
    size_t prefix;  // align x ceil(preceding x elem_size / align)
  };
  const Case cases[] = {{3, 16, 4, 16}, {5, 8, 4, 24}, {4, 8, 2, 8}, {1, 16, 2, 16}, {0, 16, 4, 0}};
  for (const Case& c : cases) {
    Storage storage;
    std::memset(storage.bytes, 0xAB, sizeof storage.bytes);
    MemoryArena arena;
    InitBufferArena(&arena, storage.bytes, sizeof storage.bytes);
    void* out = nullptr;
    ASSERT_EQ(AllocArray(c.preceding, 3, 1, c.align, c.elem_size, &out, &arena), 1);
    EXPECT_EQ(static_cast<uint8_t*>(out), storage.bytes + c.prefix) << c.preceding << " " << c.align;
    size_t total = c.prefix + 3 * c.elem_size;
    EXPECT_EQ(arena.used, total);
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(storage.bytes[i], 0) << i;
  }
}

// Failure must come with a null pointer and an unchanged `used`, whichever step overflows. In the
// last row it is the rounding: INT64_MAX - 3 rounded up to a multiple of 8 is 2^63, one more than
// int64_t holds.
TEST(AllocArrayTest, SizesThatWouldWrapFailWithoutAllocating) {
  Storage storage;
  MemoryArena arena;
  InitBufferArena(&arena, storage.bytes, sizeof storage.bytes);
  struct Case {
    int64_t preceding;
    int64_t count;
    size_t elem_size;
  };
  // In 32-bit arithmetic (2^29 + 1) x 8 is 8 bytes; the others overflow 64 bits.
  const Case cases[] = {{0, (int64_t{1} << 29) + 1, 8},
                        {0, INT64_MAX, 16},
                        {INT64_MAX, 1, 16},
                        {0, -1, 4},
                        {-1, 1, 4},
                        {0, INT64_MAX - 3, 1}};
  StderrCapture capture;  // the 64-bit host's arena says "out of memory"
  for (const Case& c : cases) {
    void* out = &arena;
    EXPECT_EQ(AllocArray(c.preceding, c.count, 8, 16, c.elem_size, &out, &arena), 0)
        << c.preceding << " " << c.count;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(arena.used, 0u);
  }
}

// A wrong round_to ends the process, while a wrong size merely returns 0. EXPECT_DEATH runs the
// call in a child process and matches its standard error, so the arena here is unaffected and
// still has to be freed.
TEST(AllocArrayDeathTest, RoundToMustBeAPowerOfTwo) {
  MemoryArena arena;
  InitHeapArena(&arena);
  void* out = nullptr;
  EXPECT_DEATH(AllocArray(0, 5, 3, 16, 4, &out, &arena),
               "Padding/Alignment 3 value should be a power of 2\\.\n");
  EXPECT_DEATH(AllocArray(0, 5, 0, 16, 4, &out, &arena),
               "Padding/Alignment 0 value should be a power of 2\\.\n");
  FreeArena(&arena);
}

}  // namespace
}  // namespace osvi
