/*
 * Replaces the C allocation functions with versions that add one to a shared counter and then
 * forward to glibc. Counting comes first, so failed requests count too, and nothing here ever
 * lowers the total.
 */
#include "bench/allocation_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::atomic<uint64_t> g_allocations{0};

// Relaxed order is enough: the sum stays exact across threads, and no other data depends on it.
void Count() { g_allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// glibc's own entry points behind counting ones.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* __libc_memalign(size_t align, size_t size);
extern "C" void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
// Counts as one allocation even when the block is resized in place.
extern "C" void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
extern "C" int posix_memalign(void** p, size_t align, size_t size) {
  Count();
  *p = __libc_memalign(align, size);
  return *p != nullptr ? 0 : ENOMEM;
}
extern "C" void* aligned_alloc(size_t align, size_t size) {
  Count();
  return __libc_memalign(align, size);
}

namespace osvi_bench {

uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace osvi_bench
