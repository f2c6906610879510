#include "vorn/base/internal/low_level_alloc.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "vorn/base/internal/malloc_hook.h"
#include "vorn/base/internal/raw_logging.h"
#include "vorn/base/internal/spinlock.h"

namespace vorn {
namespace base_internal {
namespace {

// A header's magic is its own address mixed with one of these, so that a
// stray pointer is unlikely to look like a block.
constexpr uintptr_t kMagicAllocated = 0x4c833e95U;
constexpr uintptr_t kMagicUnallocated = ~kMagicAllocated;

// The free list head has room for this many levels; blocks use one fewer.
constexpr int kMaxLevel = 30;

constexpr size_t kPageSize = 4096;
constexpr size_t kRoundUp = 16;
constexpr size_t kMinSize = 2 * kRoundUp;
// Fresh memory comes in steps of 16 pages.
constexpr size_t kMapPages = 16;

struct alignas(16) BlockHeader {
  uint32_t size;   // bytes, header included
  uint32_t magic;  // address ^ kMagicAllocated or ^ kMagicUnallocated
  LowLevelAlloc::Arena* arena;
};
static_assert(sizeof(BlockHeader) == 16, "block header is 16 bytes");

// A free block: the header, its number of levels and the next free block
// at each level, in address order.
struct AllocList {
  BlockHeader header;
  int32_t levels;
  AllocList* next[kMaxLevel];
};

uint32_t Magic(uintptr_t magic, const BlockHeader* header) {
  return static_cast<uint32_t>(magic ^ reinterpret_cast<uintptr_t>(header));
}

}  // namespace

struct LowLevelAlloc::Arena {
  constexpr explicit Arena(int32_t arena_flags)
      : mu(SCHEDULE_KERNEL_ONLY), flags(arena_flags) {}

  SpinLock mu;
  bool initialized = false;
  AllocList freelist = {};
  int32_t allocation_count = 0;
  int32_t flags;
  size_t pagesize = 0;
  size_t round_up = 0;
  size_t min_size = 0;
  uint32_t random = 0;
};

namespace {

LowLevelAlloc::Arena default_arena(LowLevelAlloc::kCallMallocHook);
LowLevelAlloc::Arena unhooked_arena(0);
LowLevelAlloc::Arena unhooked_async_sig_safe_arena(LowLevelAlloc::kAsyncSignalSafe);

void ArenaInit(LowLevelAlloc::Arena* arena) {
  if (arena->initialized) return;
  arena->pagesize = kPageSize;
  arena->round_up = kRoundUp;
  arena->min_size = kMinSize;
  arena->freelist.header.size = 0;
  arena->freelist.header.magic = Magic(kMagicUnallocated, &arena->freelist.header);
  arena->freelist.header.arena = arena;
  arena->freelist.levels = 0;
  for (AllocList*& next : arena->freelist.next) next = nullptr;
  arena->allocation_count = 0;
  arena->initialized = true;
}

// Takes the arena's lock, first blocking every signal for the
// async-signal-safe arena; Leave undoes both.
class ArenaAccess {
 public:
  explicit ArenaAccess(LowLevelAlloc::Arena* arena) : arena_(arena) {
    if ((arena_->flags & LowLevelAlloc::kAsyncSignalSafe) != 0) {
      sigset_t all;
      sigfillset(&all);
      mask_valid_ = pthread_sigmask(SIG_BLOCK, &all, &saved_mask_) == 0;
    }
    arena_->mu.Lock();
  }
  ~ArenaAccess() { VORN_RAW_CHECK(left_, "haven't left Arena region"); }
  ArenaAccess(const ArenaAccess&) = delete;
  ArenaAccess& operator=(const ArenaAccess&) = delete;

  void Leave() {
    arena_->mu.Unlock();
    if (mask_valid_) pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    left_ = true;
  }

 private:
  LowLevelAlloc::Arena* arena_;
  bool left_ = false;
  bool mask_valid_ = false;
  sigset_t saved_mask_;
};

// The number of times `size` can be halved while above `base`.
int IntLog2(size_t size, size_t base) {
  int i = 0;
  for (size_t s = size; s > base; s >>= 1) ++i;
  return i;
}

// A geometric count, at least 1, from the arena's generator.
int Random(uint32_t* state) {
  uint32_t r = *state;
  int result = 1;
  while ((((r = r * 1103515245u + 12345u) >> 30) & 1) == 0) ++result;
  *state = r;
  return result;
}

// Levels for a free block of `size`: about log2(size / base), plus a
// geometric count when `random` is given, plus 1 without.
int FreelistLevelCount(size_t size, size_t base, uint32_t* random) {
  const size_t max_fit = (size - offsetof(AllocList, next)) / sizeof(AllocList*);
  size_t level = static_cast<size_t>(IntLog2(size, base)) +
                 static_cast<size_t>(random != nullptr ? Random(random) : 1);
  if (level > max_fit) level = max_fit;
  if (level > kMaxLevel - 1) level = kMaxLevel - 1;
  VORN_RAW_CHECK(level >= 1, "block not big enough for even one level");
  return static_cast<int>(level);
}

// Finds the predecessors of `e` at every level of `head`; returns the first
// block at or after `e` at level 0.
AllocList* FreelistFindPredecessors(AllocList* head, AllocList* e,
                                    AllocList** prev) {
  AllocList* p = head;
  for (int level = head->levels - 1; level >= 0; --level) {
    for (AllocList* n; (n = p->next[level]) != nullptr && n < e;) p = n;
    prev[level] = p;
  }
  return head->levels == 0 ? nullptr : prev[0]->next[0];
}

void FreelistLink(AllocList* head, AllocList* e, AllocList** prev) {
  FreelistFindPredecessors(head, e, prev);
  for (; head->levels < e->levels; ++head->levels) prev[head->levels] = head;
  for (int i = 0; i != e->levels; ++i) {
    e->next[i] = prev[i]->next[i];
    prev[i]->next[i] = e;
  }
}

void FreelistUnlink(AllocList* head, AllocList* e, AllocList** prev) {
  AllocList* found = FreelistFindPredecessors(head, e, prev);
  VORN_RAW_CHECK(e == found, "element not in freelist");
  for (int i = 0; i != e->levels && prev[i]->next[i] == e; ++i) {
    prev[i]->next[i] = e->next[i];
  }
  while (head->levels > 0 && head->next[head->levels - 1] == nullptr) {
    --head->levels;
  }
}

// The next block at level i after `prev`, checked for damage.
AllocList* Next(int i, AllocList* prev, LowLevelAlloc::Arena* arena) {
  VORN_RAW_CHECK(i < prev->levels, "too few levels in Next()");
  AllocList* next = prev->next[i];
  if (next != nullptr) {
    VORN_RAW_CHECK(next->header.magic == Magic(kMagicUnallocated, &next->header),
                   "bad magic number in Next()");
    VORN_RAW_CHECK(next->header.arena == arena, "bad arena pointer in Next()");
    if (prev != &arena->freelist) {
      VORN_RAW_CHECK(prev < next, "unordered freelist");
      VORN_RAW_CHECK(reinterpret_cast<char*>(prev) + prev->header.size <=
                         reinterpret_cast<char*>(next),
                     "malformed freelist");
    }
  }
  return next;
}

// Joins `a` with the free block right after it, if there is one.
void MergeWithNextBlock(AllocList* a) {
  AllocList* n = a->next[0];
  if (n != nullptr &&
      reinterpret_cast<char*>(a) + a->header.size == reinterpret_cast<char*>(n)) {
    LowLevelAlloc::Arena* arena = a->header.arena;
    AllocList* prev[kMaxLevel];
    FreelistUnlink(&arena->freelist, n, prev);
    FreelistUnlink(&arena->freelist, a, prev);
    a->header.size += n->header.size;
    n->header.magic = 0;
    n->header.arena = nullptr;
    a->levels = FreelistLevelCount(a->header.size, arena->min_size, &arena->random);
    FreelistLink(&arena->freelist, a, prev);
  }
}

// Puts the block whose caller memory starts at `v` on the free list.
void AddToFreelist(void* v, LowLevelAlloc::Arena* arena) {
  AllocList* f = reinterpret_cast<AllocList*>(static_cast<char*>(v) -
                                              sizeof(BlockHeader));
  VORN_RAW_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
                 "bad magic number in AddToFreelist()");
  VORN_RAW_CHECK(f->header.arena == arena, "bad arena pointer in AddToFreelist()");
  f->levels = FreelistLevelCount(f->header.size, arena->min_size, &arena->random);
  AllocList* prev[kMaxLevel];
  FreelistLink(&arena->freelist, f, prev);
  f->header.magic = Magic(kMagicUnallocated, &f->header);
  MergeWithNextBlock(f);
  MergeWithNextBlock(prev[0]);
}

void ArithmeticOverflow() {
  raw_logging_internal::LogRaw(raw_logging_internal::kRawFatal, __FILE__,
                               __LINE__, "Check %s failed: %s", "sum >= a",
                               "LowLevelAlloc arithmetic overflow");
}

// Block sizes are 32-bit, on every target.
uint32_t CheckedAdd(uint32_t a, uint32_t b) {
  const uint32_t sum = a + b;
  if (sum < a) ArithmeticOverflow();
  return sum;
}

uint32_t RoundUp(uint32_t addend, uint32_t align) {
  return CheckedAdd(addend, align - 1) & ~(align - 1);
}

void* AllocateFromArena(size_t request, LowLevelAlloc::Arena* arena) {
  if (request == 0) return nullptr;
  if (request > UINT32_MAX) ArithmeticOverflow();
  ArenaAccess section(arena);
  ArenaInit(arena);
  const uint32_t size =
      RoundUp(CheckedAdd(static_cast<uint32_t>(request), sizeof(BlockHeader)),
              static_cast<uint32_t>(arena->round_up));
  AllocList* s;
  for (;;) {
    const int i = FreelistLevelCount(size, arena->min_size, nullptr) - 1;
    if (i < arena->freelist.levels) {
      AllocList* before = &arena->freelist;
      while ((s = Next(i, before, arena)) != nullptr && s->header.size < size) {
        before = s;
      }
      if (s != nullptr) break;
    }
    // Nothing big enough: map more, without holding the lock across the
    // system call (signals stay blocked for the async-signal-safe arena).
    arena->mu.Unlock();
    const uint32_t map_size =
        RoundUp(size, static_cast<uint32_t>(arena->pagesize * kMapPages));
    void* pages;
    if ((arena->flags & LowLevelAlloc::kAsyncSignalSafe) != 0) {
      pages = RawMmap64(nullptr, map_size, PROT_READ | PROT_WRITE,
                        MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    } else {
      pages = HookedMmap64(nullptr, map_size, PROT_READ | PROT_WRITE,
                           MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    }
    if (pages == MAP_FAILED) {
      raw_logging_internal::LogRaw(raw_logging_internal::kRawFatal, __FILE__,
                                   __LINE__, "mmap error: %d", errno);
    }
    arena->mu.Lock();
    s = static_cast<AllocList*>(pages);
    s->header.size = map_size;
    s->header.magic = Magic(kMagicAllocated, &s->header);
    s->header.arena = arena;
    AddToFreelist(&s->levels, arena);
  }
  AllocList* prev[kMaxLevel];
  FreelistUnlink(&arena->freelist, s, prev);
  if (size + arena->min_size <= s->header.size) {
    // Give the tail back as a block of its own.
    AllocList* n = reinterpret_cast<AllocList*>(reinterpret_cast<char*>(s) + size);
    n->header.size = s->header.size - size;
    n->header.magic = Magic(kMagicAllocated, &n->header);
    n->header.arena = arena;
    s->header.size = size;
    AddToFreelist(&n->levels, arena);
  }
  s->header.magic = Magic(kMagicAllocated, &s->header);
  arena->allocation_count++;
  section.Leave();
  return &s->levels;
}

}  // namespace

void* RawMmap64(void* start, size_t length, int protection, int flags, int fd,
                int64_t offset) {
  static const long page_size = sysconf(_SC_PAGESIZE);
  if (offset < 0 || offset % page_size != 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
#if defined(SYS_mmap2)
  // 32-bit kernels take the offset in pages, so 64-bit offsets fit.
  return reinterpret_cast<void*>(syscall(SYS_mmap2, start, length, protection,
                                         flags, fd,
                                         static_cast<long>(offset / page_size)));
#else
  return reinterpret_cast<void*>(
      syscall(SYS_mmap, start, length, protection, flags, fd, offset));
#endif
}

void* LowLevelAlloc::Allocate(size_t request) {
  void* result = AllocateFromArena(request, &default_arena);
  if ((default_arena.flags & kCallMallocHook) != 0 && result != nullptr &&
      !MallocHook::NewHooksEmpty()) {
    MallocHook::InvokeNewHook(result, request);
  }
  return result;
}

void* LowLevelAlloc::AllocateInArena(size_t request, Arena* arena) {
  VORN_RAW_CHECK(arena != nullptr, "must pass a valid arena");
  void* result = AllocateFromArena(request, arena);
  if ((arena->flags & kCallMallocHook) != 0 && result != nullptr &&
      !MallocHook::NewHooksEmpty()) {
    MallocHook::InvokeNewHook(result, request);
  }
  return result;
}

void LowLevelAlloc::Free(void* v) {
  if (v == nullptr) return;
  AllocList* f = reinterpret_cast<AllocList*>(static_cast<char*>(v) -
                                              sizeof(BlockHeader));
  VORN_RAW_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
                 "bad magic number in Free()");
  Arena* arena = f->header.arena;
  if ((arena->flags & kCallMallocHook) != 0 && !MallocHook::DeleteHooksEmpty()) {
    MallocHook::InvokeDeleteHook(v);
  }
  ArenaAccess section(arena);
  AddToFreelist(v, arena);
  VORN_RAW_CHECK(arena->allocation_count > 0, "nothing in arena to free");
  arena->allocation_count--;
  section.Leave();
}

LowLevelAlloc::Arena* LowLevelAlloc::DefaultArena() { return &default_arena; }
LowLevelAlloc::Arena* LowLevelAlloc::UnhookedArena() { return &unhooked_arena; }
LowLevelAlloc::Arena* LowLevelAlloc::UnhookedAsyncSigSafeArena() {
  return &unhooked_async_sig_safe_arena;
}

LowLevelAlloc::Arena* LowLevelAlloc::NewArenaForTest(int32_t flags) {
  // Like the memory it hands out, the arena itself comes from a mapping
  // that is never given back.
  void* place = RawMmap64(nullptr, kPageSize, PROT_READ | PROT_WRITE,
                          MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  VORN_RAW_CHECK(place != MAP_FAILED, "no memory for a test arena");
  static_assert(sizeof(Arena) <= kPageSize, "an arena fits in a page");
  return new (place) Arena(flags);
}

int32_t LowLevelAlloc::AllocationCountForTest(Arena* arena) {
  ArenaAccess section(arena);
  const int32_t count = arena->allocation_count;
  section.Leave();
  return count;
}

bool LowLevelAlloc::IsSetUpForTest(Arena* arena) {
  ArenaAccess section(arena);
  const bool set_up = arena->initialized;
  section.Leave();
  return set_up;
}

int LowLevelAlloc::FreeBlocksForTest(Arena* arena, uintptr_t* addresses,
                                     size_t* sizes, int max) {
  ArenaAccess section(arena);
  ArenaInit(arena);
  int n = 0;
  for (AllocList* b = arena->freelist.levels > 0 ? arena->freelist.next[0] : nullptr;
       b != nullptr; b = b->next[0]) {
    if (n < max) {
      addresses[n] = reinterpret_cast<uintptr_t>(b);
      sizes[n] = b->header.size;
    }
    ++n;
  }
  section.Leave();
  return n;
}

}  // namespace base_internal
}  // namespace vorn
