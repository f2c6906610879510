#include "speech/osvi/data/memory_arena.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "speech/osvi/data/power_of_two.h"

namespace osvi {
namespace {

constexpr int32_t kInitialBlockCapacity = 32;

// posix_memalign wants a power of two that is also a multiple of the pointer
// size; callers ask for 1 (byte strings) and 2 (int16 arrays) as well.
size_t HeapAlignment(size_t align) { return align < sizeof(void*) ? sizeof(void*) : align; }

// Doubles the block array (or creates it after a failed init). On failure the
// old array stays in place and 0 is returned.
int GrowBlockArray(MemoryArena* arena) {
  int32_t old_capacity = arena->block_capacity;
  if (old_capacity > INT32_MAX / 2) return 0;
  int32_t new_capacity = old_capacity == 0 ? kInitialBlockCapacity : old_capacity * 2;
  if (static_cast<uint64_t>(new_capacity) > SIZE_MAX / sizeof(void*)) return 0;
  void* grown = std::realloc(arena->blocks, static_cast<size_t>(new_capacity) * sizeof(void*));
  if (grown == nullptr) return 0;
  arena->blocks = static_cast<void**>(grown);
  arena->block_capacity = new_capacity;
  return 1;
}

bool WithinLimit(const MemoryArena* arena, size_t size) {
  if (arena->limit == 0) return true;
  if (arena->used <= arena->limit && size <= arena->limit - arena->used) return true;
  std::fprintf(stderr, "Memory arena limit of %zu bytes reached: %zu more bytes refused.\n",
               arena->limit, size);
  return false;
}

void* HeapArenaAlloc(MemoryArena* arena, size_t align, size_t size, int zero) {
  if (!IsPowerOfTwo(align)) return nullptr;
  if (!WithinLimit(arena, size)) return nullptr;
  if (arena->block_count >= arena->block_capacity && !GrowBlockArray(arena)) return nullptr;
  void* block = nullptr;
  // A zero-byte request still gets a block of its own, so that every
  // returned pointer is distinct and freeable.
  if (posix_memalign(&block, HeapAlignment(align), size == 0 ? 1 : size) != 0) return nullptr;
  if (zero) std::memset(block, 0, size);
  arena->blocks[arena->block_count++] = block;
  arena->used += size;
  return block;
}

size_t ClampToSize(uint64_t v) { return v > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(v); }

void* BufferArenaAlloc(MemoryArena* arena, size_t align, size_t size, int zero) {
  uintptr_t next = reinterpret_cast<uintptr_t>(arena->base) + arena->used;
  size_t remainder = static_cast<size_t>(next % align);
  size_t gap = remainder == 0 ? 0 : align - remainder;
  uint64_t need = static_cast<uint64_t>(size) + gap;
  size_t avail = arena->capacity - arena->used;
  if (need > avail || arena->used == arena->capacity) {
    std::fprintf(stderr, "out of memory! size=%zu align_size=%zu avail=%zu need=%zu\n", size, align,
                 avail, ClampToSize(need));
    return nullptr;
  }
  uint8_t* block = arena->base + arena->used + gap;
  arena->used += static_cast<size_t>(need);
  if (zero) std::memset(block, 0, size);
  return block;
}

}  // namespace

void InitHeapArena(MemoryArena* arena) {
  std::memset(arena, 0, sizeof *arena);
  arena->mode = kHeapArena;
  arena->blocks =
      static_cast<void**>(std::malloc(static_cast<size_t>(kInitialBlockCapacity) * sizeof(void*)));
  // Without an array the capacity stays 0: the first allocation tries to
  // create it and fails cleanly if memory is still short.
  if (arena->blocks != nullptr) arena->block_capacity = kInitialBlockCapacity;
}

void SetArenaLimit(MemoryArena* arena, size_t limit) { arena->limit = limit; }

void InitBufferArena(MemoryArena* arena, void* base, size_t capacity) {
  std::memset(arena, 0, sizeof *arena);
  arena->mode = kBufferArena;
  arena->base = static_cast<uint8_t*>(base);
  arena->capacity = capacity;
}

void* ArenaAlloc(MemoryArena* arena, size_t align, size_t size, int zero) {
  if (align == 0) return nullptr;
  if (arena->mode == kHeapArena) return HeapArenaAlloc(arena, align, size, zero);
  return BufferArenaAlloc(arena, align, size, zero);
}

void FreeArena(MemoryArena* arena) {
  arena->used = 0;
  if (arena->mode != kHeapArena) return;
  // The arena may live in one of its own blocks: take what is needed into
  // locals and touch the structure no more once freeing starts.
  void** blocks = arena->blocks;
  int32_t count = arena->block_count;
  arena->blocks = nullptr;
  arena->block_count = 0;
  arena->block_capacity = 0;
  for (int32_t i = 0; i < count; ++i) std::free(blocks[i]);
  std::free(blocks);
}

int AllocArray(int64_t preceding, int64_t count, int round_to, size_t align, size_t elem_size,
               void** out, MemoryArena* arena) {
  if (count == 0) {
    *out = nullptr;
    return 1;
  }
  RequirePowerOfTwo(round_to);
  *out = nullptr;
  if (count < 0 || preceding < 0 || align == 0) return 0;
  // Counts come from model files: every product and sum is checked in 64
  // bits, so nothing wraps where size_t is 32 bits.
  const uint64_t round = static_cast<uint64_t>(round_to);
  const uint64_t rounded_count = (static_cast<uint64_t>(count) + round - 1) / round * round;
  uint64_t preceding_bytes = 0;
  uint64_t array_bytes = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(preceding), elem_size, &preceding_bytes)) return 0;
  uint64_t units = preceding_bytes / align + (preceding_bytes % align != 0 ? 1 : 0);
  uint64_t prefix = 0;
  if (__builtin_mul_overflow(units, static_cast<uint64_t>(align), &prefix)) return 0;
  if (__builtin_mul_overflow(rounded_count, static_cast<uint64_t>(elem_size), &array_bytes)) return 0;
  if (__builtin_add_overflow(prefix, array_bytes, &total)) return 0;
  if (total > SIZE_MAX) return 0;
  uint8_t* block = static_cast<uint8_t*>(ArenaAlloc(arena, align, static_cast<size_t>(total), 0));
  if (block == nullptr) return 0;
  std::memset(block, 0, static_cast<size_t>(total));
  *out = block + prefix;
  return 1;
}

}  // namespace osvi
