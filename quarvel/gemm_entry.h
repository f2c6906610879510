// The product entry's choices, visible to its tests.
#ifndef QUARVEL_GEMM_ENTRY_H_
#define QUARVEL_GEMM_ENTRY_H_

#include <cstddef>
#include <cstdint>

namespace quarvel {

// Which way a product reaches the fast path, which writes dense rows:
// straight (C as rows of n), exchanged (C stored by columns, computed as
// the rows of its transpose BᵀAᵀ), or not at all (the blocked product).
enum class FastPathOrientation { kBlocked, kStraight, kExchanged };

// The fast path takes depths 8 to 2048 at bit depth 0 whose rows of A and
// columns of B are k contiguous bytes and whose result is dense rows (or,
// exchanged, dense columns). A one-row or one-column operand qualifies
// only when its elements are adjacent in memory, whatever its layout.
FastPathOrientation ChooseFastPath(bool a_row_major, bool b_row_major, bool c_row_major,
                                   int32_t m, int32_t n, int32_t k, int32_t lda, int32_t ldb,
                                   int32_t ldc, int32_t bit_depth);

// Scratch for a fast-path product in its own orientation: per resolved
// thread the larger of 1 MiB and what the widest pass of one thread needs.
// It may exceed size_t on 32-bit hosts (a cap of 4096 threads needs 4 GiB).
uint64_t FastPathScratchBytes(int32_t rows, int32_t cols, int32_t depth, int32_t thread_cap);

// Products run by each path since the process started, the scratch buffer
// as it stands, the thread cap in force and how often SetGemmMaxThreads has
// been called.
struct GemmEntryStats {
  uint64_t fast_path_products;
  uint64_t blocked_products;
  const uint8_t* scratch_raw;
  size_t scratch_capacity;
  int32_t thread_cap;
  uint64_t thread_cap_sets;
};
GemmEntryStats GemmEntryStatsForTest();

}  // namespace quarvel

#endif  // QUARVEL_GEMM_ENTRY_H_
