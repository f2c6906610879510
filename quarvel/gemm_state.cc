/*
 * Creates the process-wide mutex, state and scratch on first use and hands them out. The mutex
 * comes from a thread-safe static, but the two objects are built behind an unsynchronised null
 * check, so a GemmLock must be held before asking for either.
 */
#include "quarvel/gemm_state.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

#include "quarvel/fatal_error.h"

namespace quarvel {
namespace {

pthread_mutex_t g_gemm_mutex;

void DestroyGemmMutex() { pthread_mutex_destroy(&g_gemm_mutex); }

pthread_mutex_t* GemmMutex() {
  // Thread-safe first-use initialisation.
  static pthread_mutex_t* const mutex = [] {
    pthread_mutex_init(&g_gemm_mutex, nullptr);
    std::atexit(DestroyGemmMutex);
    return &g_gemm_mutex;
  }();
  return mutex;
}

GemmGlobalState* g_state = nullptr;
GemmScratch* g_scratch = nullptr;

template <typename T>
T* CreateOnce(T** slot) {
  if (*slot == nullptr) {
    *slot = new (std::nothrow) T;
    if (*slot == nullptr) QuarvelFatalError(kAllocationFailure);
  }
  return *slot;
}

}  // namespace

void GemmScratch::EnsureScratch(uint64_t need) {
  if (need <= capacity) return;
  constexpr size_t kAlign = 32;
  if (need > SIZE_MAX - kAlign) QuarvelFatalError(kAllocationFailure);
  // The extra 32 bytes pay for moving aligned forward by at most 31.
  uint8_t* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(need) + kAlign));
  if (block == nullptr) QuarvelFatalError(kAllocationFailure);
  std::free(raw);
  raw = block;
  const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  // An address 20 past a boundary moves on by 12; the outer remainder turns 32 into 0 for one
  // already aligned.
  aligned = raw + ((kAlign - address % kAlign) % kAlign);
  capacity = static_cast<size_t>(need);
}

GemmLock::GemmLock() { pthread_mutex_lock(GemmMutex()); }

GemmLock::~GemmLock() { pthread_mutex_unlock(GemmMutex()); }

GemmGlobalState* GlobalGemmState() { return CreateOnce(&g_state); }

GemmScratch* GlobalGemmScratch() { return CreateOnce(&g_scratch); }

}  // namespace quarvel
