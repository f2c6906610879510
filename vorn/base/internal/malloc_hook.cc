#include "vorn/base/internal/malloc_hook.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vorn/base/internal/call_once.h"
#include "vorn/base/internal/low_level_alloc.h"
#include "vorn/base/internal/raw_logging.h"
#include "vorn/base/internal/spinlock.h"

// The wrappers live in a section of their own; the linker defines its
// bounds.
#define VORN_MALLOC_HOOK_SECTION __attribute__((section("malloc_hook"), noinline))
extern "C" {
extern char __start_malloc_hook[] __attribute__((weak));
extern char __stop_malloc_hook[] __attribute__((weak));
}

namespace vorn {
namespace base_internal {
namespace {

SpinLock hook_lock(SCHEDULE_KERNEL_ONLY);

void InitialNewHook(const void* ptr, size_t size);
void InitialPreMMapHook(const void* start, size_t size, int protection,
                        int flags, int fd, off_t offset);
void InitialPreSbrkHook(ptrdiff_t increment);

#define VORN_EMPTY_HOOK_CHAIN() \
  { {0}, {} }
#define VORN_INITIAL_HOOK_CHAIN(hook) \
  { {1}, { {reinterpret_cast<intptr_t>(&hook)} } }

// The twelve lists; nine have invokers below, and the sampling and sbrk
// lists are kept only so that every list an allocator may look for exists.
HookChain new_hooks = VORN_INITIAL_HOOK_CHAIN(InitialNewHook);
HookChain delete_hooks = VORN_EMPTY_HOOK_CHAIN();
[[maybe_unused]] HookChain sampled_new_hooks = VORN_EMPTY_HOOK_CHAIN();
[[maybe_unused]] HookChain sampled_delete_hooks = VORN_EMPTY_HOOK_CHAIN();
HookChain premmap_hooks = VORN_INITIAL_HOOK_CHAIN(InitialPreMMapHook);
HookChain mmap_hooks = VORN_EMPTY_HOOK_CHAIN();
HookChain mmap_replacements = VORN_EMPTY_HOOK_CHAIN();
HookChain munmap_hooks = VORN_EMPTY_HOOK_CHAIN();
HookChain munmap_replacements = VORN_EMPTY_HOOK_CHAIN();
HookChain mremap_hooks = VORN_EMPTY_HOOK_CHAIN();
HookChain presbrk_hooks = VORN_INITIAL_HOOK_CHAIN(InitialPreSbrkHook);
[[maybe_unused]] HookChain sbrk_hooks = VORN_EMPTY_HOOK_CHAIN();

std::atomic<uint32_t> startup_hooks_once{kOnceInit};

template <typename Hook>
int Collect(const HookChain& chain, Hook* hooks) {
  intptr_t raw[kHookListMaxValues];
  const int n = chain.Traverse(raw, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i] = reinterpret_cast<Hook>(raw[i]);
  return n;
}

}  // namespace

bool HookChain::Remove(intptr_t value) {
  if (value == 0) return false;
  SpinLockGuard guard(&hook_lock);
  int end = priv_end.load(std::memory_order_relaxed);
  int index = 0;
  while (index < end && priv_data[index].load(std::memory_order_relaxed) != value) {
    ++index;
  }
  if (index == end) return false;
  priv_data[index].store(0, std::memory_order_release);
  if (index + 1 == end) {
    // Lower the end past every trailing empty slot.
    while (end > 0 && priv_data[end - 1].load(std::memory_order_relaxed) == 0) --end;
    priv_end.store(end, std::memory_order_release);
  }
  return true;
}

int HookChain::Traverse(intptr_t* output_array, int n) const {
  const int end = priv_end.load(std::memory_order_acquire);
  int count = 0;
  for (int i = 0; i < end && n > 0; ++i) {
    const intptr_t value = priv_data[i].load(std::memory_order_acquire);
    if (value != 0) {
      *output_array++ = value;
      ++count;
      --n;
    }
  }
  return count;
}

namespace {

// The start-up hooks exist only to be dropped on the first event they see.
// A removal that fails means the lists are corrupt and is fatal; the
// reports name fixed lines of this file, 113 to 115, whatever the layout
// of the code, because whatever reads those reports relies on them.
//
// Why start-up hooks at all: an allocator linked in later may want to learn
// about the first mapping made by the low-level allocator, and the lists
// must not be empty before that mapping happens or the wrappers would skip
// them. The first mapping (of the default arena, when the first thread
// record is made) calls InitialPreMMapHook, which removes all three hooks
// under the call-once below and then forwards the event to whatever the
// lists still hold, which in this library is nothing. After that every list
// is empty and the wrappers take their fast paths. Nothing in this library
// adds a hook, so the lists stay empty for the rest of the process.
constexpr int kRemoveNewHookLine = 113;
constexpr int kRemovePreMmapHookLine = 114;
constexpr int kRemovePreSbrkHookLine = 115;

void CheckStartupHookRemoved(bool removed, const char* condition, int line) {
  if (!removed) {
    raw_logging_internal::LogRaw(raw_logging_internal::kRawFatal, __FILE__,
                                 line, "Check %s failed: %s", condition, "");
  }
}

void DropStartupHooks() {
  CheckStartupHookRemoved(MallocHook::RemoveNewHook(&InitialNewHook),
                          "MallocHook::RemoveNewHook(&InitialNewHook)",
                          kRemoveNewHookLine);
  CheckStartupHookRemoved(MallocHook::RemovePreMmapHook(&InitialPreMMapHook),
                          "MallocHook::RemovePreMmapHook(&InitialPreMMapHook)",
                          kRemovePreMmapHookLine);
  CheckStartupHookRemoved(MallocHook::RemovePreSbrkHook(&InitialPreSbrkHook),
                          "MallocHook::RemovePreSbrkHook(&InitialPreSbrkHook)",
                          kRemovePreSbrkHookLine);
}

void InitialNewHook(const void* ptr, size_t size) {
  CallOnce(&startup_hooks_once, DropStartupHooks);
  MallocHook::InvokeNewHook(ptr, size);
}

void InitialPreMMapHook(const void* start, size_t size, int protection,
                        int flags, int fd, off_t offset) {
  CallOnce(&startup_hooks_once, DropStartupHooks);
  MallocHook::InvokePreMmapHook(start, size, protection, flags, fd, offset);
}

void InitialPreSbrkHook(ptrdiff_t increment) {
  CallOnce(&startup_hooks_once, DropStartupHooks);
  MallocHook::InvokePreSbrkHook(increment);
}

}  // namespace

void DropStartupHooksForTest() { DropStartupHooks(); }

bool MallocHook::RemoveNewHook(NewHook hook) {
  return new_hooks.Remove(reinterpret_cast<intptr_t>(hook));
}
bool MallocHook::RemovePreMmapHook(PreMmapHook hook) {
  return premmap_hooks.Remove(reinterpret_cast<intptr_t>(hook));
}
bool MallocHook::RemovePreSbrkHook(PreSbrkHook hook) {
  return presbrk_hooks.Remove(reinterpret_cast<intptr_t>(hook));
}

bool MallocHook::NewHooksEmpty() { return new_hooks.empty(); }
bool MallocHook::DeleteHooksEmpty() { return delete_hooks.empty(); }
bool MallocHook::PreMmapHooksEmpty() { return premmap_hooks.empty(); }
bool MallocHook::MmapHooksEmpty() { return mmap_hooks.empty(); }
bool MallocHook::MmapReplacementsEmpty() { return mmap_replacements.empty(); }
bool MallocHook::MunmapHooksEmpty() { return munmap_hooks.empty(); }

void MallocHook::InvokeNewHook(const void* ptr, size_t size) {
  NewHook hooks[kHookListMaxValues];
  const int n = Collect(new_hooks, hooks);
  for (int i = 0; i < n; ++i) hooks[i](ptr, size);
}

void MallocHook::InvokeDeleteHook(const void* ptr) {
  DeleteHook hooks[kHookListMaxValues];
  const int n = Collect(delete_hooks, hooks);
  for (int i = 0; i < n; ++i) hooks[i](ptr);
}

void MallocHook::InvokePreMmapHook(const void* start, size_t size,
                                   int protection, int flags, int fd,
                                   off_t offset) {
  PreMmapHook hooks[kHookListMaxValues];
  const int n = Collect(premmap_hooks, hooks);
  for (int i = 0; i < n; ++i) hooks[i](start, size, protection, flags, fd, offset);
}

void MallocHook::InvokeMmapHook(const void* result, const void* start,
                                size_t size, int protection, int flags, int fd,
                                off_t offset) {
  MmapHook hooks[kHookListMaxValues];
  const int n = Collect(mmap_hooks, hooks);
  for (int i = 0; i < n; ++i) {
    hooks[i](result, start, size, protection, flags, fd, offset);
  }
}

bool MallocHook::InvokeMmapReplacement(const void* start, size_t size,
                                       int protection, int flags, int fd,
                                       off_t offset, void** result) {
  MmapReplacement hooks[kHookListMaxValues];
  const int n = Collect(mmap_replacements, hooks);
  return n > 0 && hooks[0](start, size, protection, flags, fd, offset, result);
}

void MallocHook::InvokeMunmapHook(const void* start, size_t size) {
  MunmapHook hooks[kHookListMaxValues];
  const int n = Collect(munmap_hooks, hooks);
  for (int i = 0; i < n; ++i) hooks[i](start, size);
}

bool MallocHook::InvokeMunmapReplacement(const void* start, size_t size,
                                         int* result) {
  MunmapReplacement hooks[kHookListMaxValues];
  const int n = Collect(munmap_replacements, hooks);
  return n > 0 && hooks[0](start, size, result);
}

void MallocHook::InvokeMremapHook(const void* result, const void* old_start,
                                  size_t old_size, size_t new_size, int flags,
                                  const void* new_start) {
  MremapHook hooks[kHookListMaxValues];
  const int n = Collect(mremap_hooks, hooks);
  for (int i = 0; i < n; ++i) {
    hooks[i](result, old_start, old_size, new_size, flags, new_start);
  }
}

void MallocHook::InvokePreSbrkHook(ptrdiff_t increment) {
  PreSbrkHook hooks[kHookListMaxValues];
  const int n = Collect(presbrk_hooks, hooks);
  for (int i = 0; i < n; ++i) hooks[i](increment);
}

VORN_MALLOC_HOOK_SECTION
void* HookedMmap64(void* start, size_t length, int protection, int flags,
                   int fd, int64_t offset) {
  const off_t off = static_cast<off_t>(offset);
  if (!premmap_hooks.empty()) {
    MallocHook::InvokePreMmapHook(start, length, protection, flags, fd, off);
  }
  void* result;
  if (mmap_replacements.empty() ||
      !MallocHook::InvokeMmapReplacement(start, length, protection, flags, fd,
                                         off, &result)) {
    result = RawMmap64(start, length, protection, flags, fd, offset);
  }
  if (!mmap_hooks.empty()) {
    MallocHook::InvokeMmapHook(result, start, length, protection, flags, fd, off);
  }
  return result;
}

VORN_MALLOC_HOOK_SECTION
void* HookedMmap(void* start, size_t length, int protection, int flags, int fd,
                 off_t offset) {
  return HookedMmap64(start, length, protection, flags, fd, offset);
}

VORN_MALLOC_HOOK_SECTION
int HookedMunmap(void* start, size_t length) {
  if (!munmap_hooks.empty()) MallocHook::InvokeMunmapHook(start, length);
  int result;
  if (!MallocHook::InvokeMunmapReplacement(start, length, &result)) {
    result = static_cast<int>(syscall(SYS_munmap, start, length));
  }
  return result;
}

VORN_MALLOC_HOOK_SECTION
void* HookedMremap(void* old_address, size_t old_size, size_t new_size,
                   int flags, void* new_address) {
  void* result = reinterpret_cast<void*>(
      syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
  MallocHook::InvokeMremapHook(result, old_address, old_size, new_size, flags,
                               new_address);
  return result;
}

void* UnhookedMmap(void* start, size_t length, int protection, int flags,
                   int fd, off_t offset) {
  void* result;
  if (!MallocHook::InvokeMmapReplacement(start, length, protection, flags, fd,
                                         offset, &result)) {
    result = RawMmap64(start, length, protection, flags, fd, offset);
  }
  return result;
}

const void* MallocHookSectionStart() { return __start_malloc_hook; }
const void* MallocHookSectionEnd() { return __stop_malloc_hook; }

}  // namespace base_internal
}  // namespace vorn
