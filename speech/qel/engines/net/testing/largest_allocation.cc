/*
 * Wraps the allocation functions so that each notes its requested size and then forwards to glibc.
 * A LargestAllocation object switches recording on and off through two process-wide atomics, so
 * only one may live at a time: a second would reset the maximum, and the first to end would stop
 * recording.
 */
#include "speech/qel/engines/net/testing/largest_allocation.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::atomic<bool> g_recording{false};
std::atomic<size_t> g_largest{0};

// Runs inside malloc, so it must never allocate itself.
void Note(size_t bytes) {
  if (!g_recording.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so a larger value from another thread is kept.
  while (bytes > seen && !g_largest.compare_exchange_weak(seen, bytes)) {
  }
}

}  // namespace

// glibc's own entry points behind recording ones.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* __libc_memalign(size_t align, size_t size);

extern "C" void* malloc(size_t size) {
  Note(size);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  size_t bytes = 0;
  // An overflowing product counts as SIZE_MAX, not its small wrapped value.
  Note(__builtin_mul_overflow(count, size, &bytes) ? SIZE_MAX : bytes);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  Note(size);
  return __libc_realloc(p, size);
}
extern "C" void* memalign(size_t align, size_t size) {
  Note(size);
  return __libc_memalign(align, size);
}
extern "C" int posix_memalign(void** p, size_t align, size_t size) {
  Note(size);
  *p = __libc_memalign(align, size);
  return *p != nullptr ? 0 : ENOMEM;
}
extern "C" void* aligned_alloc(size_t align, size_t size) {
  Note(size);
  return __libc_memalign(align, size);
}

namespace qel_testing {

LargestAllocation::LargestAllocation() {
  g_largest.store(0);
  g_recording.store(true);
}

LargestAllocation::~LargestAllocation() { g_recording.store(false); }

size_t LargestAllocation::bytes() const { return g_largest.load(); }

}  // namespace qel_testing
