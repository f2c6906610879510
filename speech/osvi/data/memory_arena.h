// The speech library's allocator of plain structures. A heap arena takes one
// aligned heap block per allocation and frees them all together; a buffer
// arena bumps through a caller's buffer. Every data and state object lives in
// one arena and is freed whole.
#ifndef OSVI_DATA_MEMORY_ARENA_H_
#define OSVI_DATA_MEMORY_ARENA_H_

#include <cstddef>
#include <cstdint>

namespace osvi {

enum MemoryArenaMode : int32_t {
  kBufferArena = 0,
  kHeapArena = 1,
};

struct MemoryArena {
  int32_t mode;           // MemoryArenaMode
  uint8_t* base;          // buffer arena: first byte of the caller's buffer
  size_t capacity;        // buffer arena: bytes in the caller's buffer
  size_t used;            // bytes handed out (buffer arena: with alignment gaps)
  void** blocks;          // heap arena: every block handed out
  int32_t block_count;
  int32_t block_capacity;  // entries in `blocks`
  size_t limit;            // heap arena: the most it hands out in all; 0 for no limit
};

void InitHeapArena(MemoryArena* arena);
void InitBufferArena(MemoryArena* arena, void* base, size_t capacity);

// Holds a heap arena to `limit` bytes in all (0: no limit): an allocation
// that would pass it fails, with a line on standard error. Objects sized
// from outside input are built in arenas held to their caps, so that no
// estimate that falls short can let one grow past them.
void SetArenaLimit(MemoryArena* arena, size_t limit);

// A block of `size` bytes at `align`, zero-filled when `zero` is 1; null when
// align is 0 or memory is exhausted.
void* ArenaAlloc(MemoryArena* arena, size_t align, size_t size, int zero);

// Frees every block. The arena structure may lie inside its own first block.
void FreeArena(MemoryArena* arena);

// A zeroed Holder (a plain structure with a MemoryArena member `alloc`) in
// the first block of a new heap arena, which the holder then holds: freeing
// holder->alloc frees the holder too. Null when memory is exhausted.
template <typename Holder>
Holder* NewSelfHoldingArena() {
  MemoryArena arena;
  InitHeapArena(&arena);
  Holder* holder = static_cast<Holder*>(ArenaAlloc(&arena, 16, sizeof(Holder), 1));
  if (holder == nullptr) {
    FreeArena(&arena);
    return nullptr;
  }
  holder->alloc = arena;
  return holder;
}

// One zeroed array of `count` elements (rounded up to a multiple of
// `round_to`, a power of two) with room for `preceding` elements before
// element 0; *out receives element 0's address. count 0 gives null and
// success. Returns 1 or 0; negative or overflowing sizes fail.
int AllocArray(int64_t preceding, int64_t count, int round_to, size_t align, size_t elem_size,
               void** out, MemoryArena* arena);

template <typename T>
int AllocArrayOf(int64_t preceding, int64_t count, int round_to, size_t align, T** out,
                 MemoryArena* arena) {
  void* p = nullptr;
  int ok = AllocArray(preceding, count, round_to, align, sizeof(T), &p, arena);
  *out = static_cast<T*>(p);
  return ok;
}

}  // namespace osvi

#endif  // OSVI_DATA_MEMORY_ARENA_H_
