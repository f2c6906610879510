// A small allocator for the synchronisation code, which must not call the
// heap. Memory comes from the system in 64 KiB mappings; free blocks sit in
// an address-ordered skip list per arena and merge with their neighbours.
// Nothing is returned to the system. One arena is safe in signal handlers.
#ifndef VORN_BASE_INTERNAL_LOW_LEVEL_ALLOC_H_
#define VORN_BASE_INTERNAL_LOW_LEVEL_ALLOC_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace base_internal {

class LowLevelAlloc {
 public:
  struct Arena;

  // Arena flags.
  static constexpr int32_t kCallMallocHook = 0x0001;
  static constexpr int32_t kAsyncSignalSafe = 0x0002;

  // Memory from the default arena; null only for a request of 0.
  static void* Allocate(size_t request);
  static void* AllocateInArena(size_t request, Arena* arena);
  // Returns a block to its arena; null is ignored.
  static void Free(void* p);

  static Arena* DefaultArena();
  static Arena* UnhookedArena();
  static Arena* UnhookedAsyncSigSafeArena();

  // For tests: a fresh arena of their own (never deleted, like the static
  // ones), the allocations an arena holds and its free blocks in address
  // order (their addresses and sizes, headers included).
  static Arena* NewArenaForTest(int32_t flags);
  static int32_t AllocationCountForTest(Arena* arena);
  // Whether the arena has been set up (by its first allocation).
  static bool IsSetUpForTest(Arena* arena);
  static int FreeBlocksForTest(Arena* arena, uintptr_t* addresses,
                               size_t* sizes, int max);
};

// mmap through the system's page-offset call: `offset` must be a
// non-negative multiple of the page size, otherwise errno is EINVAL and the
// result MAP_FAILED.
void* RawMmap64(void* start, size_t length, int protection, int flags, int fd,
                int64_t offset);

}  // namespace base_internal
}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_LOW_LEVEL_ALLOC_H_
