// Allocation hook lists and the memory-mapping wrappers that call them. Each
// list holds up to 7 hooks; lists change under one spin lock and are read
// without it. Only the removal of the three start-up hooks ever changes a
// list, so after the first mapping every list is empty.
#ifndef VORN_BASE_INTERNAL_MALLOC_HOOK_H_
#define VORN_BASE_INTERNAL_MALLOC_HOOK_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorn {
namespace base_internal {

constexpr int kHookListMaxValues = 7;

// A fixed list of hook pointers; `priv_end` is one past the last used slot.
struct HookChain {
  bool Remove(intptr_t value);
  // Copies the non-empty entries, in slot order, into at most `n` places.
  int Traverse(intptr_t* output_array, int n) const;
  bool empty() const {
    return priv_end.load(std::memory_order_acquire) == 0;
  }

  std::atomic<int> priv_end;
  std::atomic<intptr_t> priv_data[kHookListMaxValues];
};

class MallocHook {
 public:
  using NewHook = void (*)(const void* ptr, size_t size);
  using DeleteHook = void (*)(const void* ptr);
  using PreMmapHook = void (*)(const void* start, size_t size, int protection,
                               int flags, int fd, off_t offset);
  using MmapHook = void (*)(const void* result, const void* start, size_t size,
                            int protection, int flags, int fd, off_t offset);
  using MmapReplacement = bool (*)(const void* start, size_t size,
                                   int protection, int flags, int fd,
                                   off_t offset, void** result);
  using MunmapHook = void (*)(const void* start, size_t size);
  using MunmapReplacement = bool (*)(const void* start, size_t size,
                                     int* result);
  using MremapHook = void (*)(const void* result, const void* old_start,
                              size_t old_size, size_t new_size, int flags,
                              const void* new_start);
  using PreSbrkHook = void (*)(ptrdiff_t increment);

  static bool RemoveNewHook(NewHook hook);
  static bool RemovePreMmapHook(PreMmapHook hook);
  static bool RemovePreSbrkHook(PreSbrkHook hook);

  static void InvokeNewHook(const void* ptr, size_t size);
  static void InvokeDeleteHook(const void* ptr);
  static void InvokePreMmapHook(const void* start, size_t size, int protection,
                                int flags, int fd, off_t offset);
  static void InvokeMmapHook(const void* result, const void* start,
                             size_t size, int protection, int flags, int fd,
                             off_t offset);
  static bool InvokeMmapReplacement(const void* start, size_t size,
                                    int protection, int flags, int fd,
                                    off_t offset, void** result);
  static void InvokeMunmapHook(const void* start, size_t size);
  static bool InvokeMunmapReplacement(const void* start, size_t size,
                                      int* result);
  static void InvokeMremapHook(const void* result, const void* old_start,
                               size_t old_size, size_t new_size, int flags,
                               const void* new_start);
  static void InvokePreSbrkHook(ptrdiff_t increment);

  // Emptiness of the lists the allocator and the wrappers test.
  static bool NewHooksEmpty();
  static bool DeleteHooksEmpty();
  static bool PreMmapHooksEmpty();
  static bool MmapHooksEmpty();
  static bool MmapReplacementsEmpty();
  static bool MunmapHooksEmpty();
};

// Memory mapping with the hooks around it.
void* HookedMmap(void* start, size_t length, int protection, int flags, int fd,
                 off_t offset);
void* HookedMmap64(void* start, size_t length, int protection, int flags,
                   int fd, int64_t offset);
int HookedMunmap(void* start, size_t length);
void* HookedMremap(void* old_address, size_t old_size, size_t new_size,
                   int flags, void* new_address);
// The replacement hook or a plain mapping, without the hooks around it.
void* UnhookedMmap(void* start, size_t length, int protection, int flags,
                   int fd, off_t offset);

// Removes the three start-up hooks again, as the first mapping does once;
// for tests of the reports when a removal fails.
void DropStartupHooksForTest();

// The bounds of the code section that holds the wrappers above, so that a
// profiler can tell frames inside them.
const void* MallocHookSectionStart();
const void* MallocHookSectionEnd();

}  // namespace base_internal
}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_MALLOC_HOOK_H_
