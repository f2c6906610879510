// The matrix multiplication's process-wide state: one mutex, held for the
// whole of every product and every change of the thread cap; the record of
// cache budgets, thread cap, block allocator and worker pool; and the
// grow-only scratch buffer that the fast path packs into and the blocked
// product writes its integer result into. All are created on first use and
// live until the process ends.
#ifndef QUARVEL_GEMM_STATE_H_
#define QUARVEL_GEMM_STATE_H_

#include <cstddef>
#include <cstdint>

#include "quarvel/gemm_allocator.h"
#include "quarvel/worker_pool.h"

namespace quarvel {

struct GemmGlobalState {
  GemmAllocator allocator;  // the blocked product's, on the calling thread
  int32_t l1_cache_bytes = 16384;
  int32_t l2_cache_bytes = 393216;
  float rhs_cache_share = 0.75f;  // of l2_cache_bytes, for one packed rhs block
  int32_t thread_cap = 1;         // 0: one thread per processor
  GemmWorkerPool worker_pool;
};

struct GemmScratch {
  // Makes `capacity` at least `need`: a larger need replaces the block with
  // one of exactly need + 32 bytes (the contents are not kept); a smaller
  // one changes nothing. A failed allocation is fatal.
  void EnsureScratch(uint64_t need);

  uint8_t* raw = nullptr;
  uint8_t* aligned = nullptr;  // first 32-byte boundary at or after raw
  size_t capacity = 0;         // usable bytes from aligned on
};

// Holds the process-wide mutex (created on first use, destroyed at process
// exit) for its lifetime. Not recursive: a product must not start another.
class GemmLock {
 public:
  GemmLock();
  ~GemmLock();
  GemmLock(const GemmLock&) = delete;
  GemmLock& operator=(const GemmLock&) = delete;
};

// Under a GemmLock only: the state and the scratch, created on first use.
GemmGlobalState* GlobalGemmState();
GemmScratch* GlobalGemmScratch();

}  // namespace quarvel

#endif  // QUARVEL_GEMM_STATE_H_
