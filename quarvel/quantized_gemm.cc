#include "quarvel/quantized_gemm.h"

#include <algorithm>

#include "quarvel/blocked_gemm.h"
#include "quarvel/fast_gemm.h"
#include "quarvel/fast_gemm_multi_thread.h"
#include "quarvel/gemm_entry.h"
#include "quarvel/gemm_state.h"
#include "quarvel/task_split.h"

namespace quarvel {
namespace {

// Under the lock.
uint64_t g_fast_path_products = 0;
uint64_t g_blocked_products = 0;
uint64_t g_thread_cap_sets = 0;

int64_t Index(bool row_major, int32_t i, int32_t j, int32_t ld) {
  return row_major ? int64_t{i} * ld + j : int64_t{i} + int64_t{j} * ld;
}

// The blocked product into an int32 result with C's layout and leading
// dimension in the scratch, then C = float(I) x scale over the window.
void RunBlocked(GemmGlobalState* state, GemmScratch* scratch, bool a_row_major, bool b_row_major,
                bool c_row_major, int32_t m, int32_t n, int32_t k, const uint8_t* A,
                int32_t a_offset, int32_t lda, const uint8_t* B, int32_t b_offset, int32_t ldb,
                float* C, float scale, int32_t ldc, int32_t bit_depth) {
  const int64_t lines = c_row_major ? m : n;
  scratch->EnsureScratch(static_cast<uint64_t>(std::max<int64_t>(0, int64_t{ldc} * lines * 4)));
  int32_t* I = reinterpret_cast<int32_t*>(scratch->aligned);
  BlockedGemmCase(a_row_major, b_row_major, c_row_major, state, m, n, k, A, a_offset, lda, B,
                  b_offset, ldb, I, ldc, bit_depth);
  ++g_blocked_products;
  // An empty depth computes nothing: every sum is 0.
  const bool empty_depth = k <= 0;
  if (c_row_major) {
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        const int64_t at = Index(true, i, j, ldc);
        C[at] = static_cast<float>(empty_depth ? 0 : I[at]) * scale;
      }
    }
  } else {
    for (int32_t j = 0; j < n; ++j) {
      for (int32_t i = 0; i < m; ++i) {
        const int64_t at = Index(false, i, j, ldc);
        C[at] = static_cast<float>(empty_depth ? 0 : I[at]) * scale;
      }
    }
  }
}

}  // namespace

FastPathOrientation ChooseFastPath(bool a_row_major, bool b_row_major, bool c_row_major,
                                   int32_t m, int32_t n, int32_t k, int32_t lda, int32_t ldb,
                                   int32_t ldc, int32_t bit_depth) {
  if (k < 8 || k > 2048 || bit_depth != 0) return FastPathOrientation::kBlocked;
  // Every row of A, and every column of B, is k adjacent bytes. A single
  // row runs across a column-major A with step lda, a single column down a
  // row-major B with step ldb.
  const bool a_rows_dense = a_row_major ? (m == 1 || lda == k) : (m == 1 && lda == 1);
  const bool b_cols_dense = !b_row_major ? (n == 1 || ldb == k) : (n == 1 && ldb == 1);
  if (!a_rows_dense || !b_cols_dense) return FastPathOrientation::kBlocked;
  // Straight: C(i, j) at i x n + j. Exchanged: C(i, j) at j x m + i.
  const bool c_dense_rows = c_row_major ? (m == 1 || ldc == n) : (m == 1 && ldc == 1);
  if (c_dense_rows) return FastPathOrientation::kStraight;
  const bool c_dense_cols = !c_row_major ? (n == 1 || ldc == m) : (n == 1 && ldc == 1);
  if (c_dense_cols) return FastPathOrientation::kExchanged;
  return FastPathOrientation::kBlocked;
}

uint64_t FastPathScratchBytes(int32_t rows, int32_t cols, int32_t depth, int32_t thread_cap) {
  // A GEMV task's slice (kFastGemvSliceBytes) is within a GEMM slice. In 64
  // bits: with a 32-bit size_t a cap of 4096 threads would wrap to nothing,
  // and the tasks would write past the scratch; EnsureScratch refuses what
  // does not fit as the allocation failure it is.
  return static_cast<uint64_t>(ResolveThreadCount(thread_cap)) *
         static_cast<uint64_t>(FastGemmSliceBytes(rows, cols, depth));
}

void QuantizedGemmToFloat(bool a_row_major, bool b_row_major, bool c_row_major, int32_t m,
                          int32_t n, int32_t k, const uint8_t* A, int32_t a_offset, int32_t lda,
                          const uint8_t* B, int32_t b_offset, int32_t ldb, float* C, float scale,
                          int32_t ldc, int32_t bit_depth) {
  const GemmLock lock;
  GemmGlobalState* state = GlobalGemmState();
  GemmScratch* scratch = GlobalGemmScratch();
  switch (ChooseFastPath(a_row_major, b_row_major, c_row_major, m, n, k, lda, ldb, ldc,
                         bit_depth)) {
    case FastPathOrientation::kStraight:
      scratch->EnsureScratch(FastPathScratchBytes(m, n, k, state->thread_cap));
      FastGemmEntry(&state->worker_pool, state->thread_cap, scratch->aligned, A, B, m, n, k,
                    a_offset, b_offset, scale, C);
      ++g_fast_path_products;
      return;
    case FastPathOrientation::kExchanged:
      // C by columns is Cᵀ = BᵀAᵀ by rows; the columns of B are the rows of Bᵀ.
      scratch->EnsureScratch(FastPathScratchBytes(n, m, k, state->thread_cap));
      FastGemmEntry(&state->worker_pool, state->thread_cap, scratch->aligned, B, A, n, m, k,
                    b_offset, a_offset, scale, C);
      ++g_fast_path_products;
      return;
    case FastPathOrientation::kBlocked:
      break;
  }
  RunBlocked(state, scratch, a_row_major, b_row_major, c_row_major, m, n, k, A, a_offset, lda, B,
             b_offset, ldb, C, scale, ldc, bit_depth);
}

void SetGemmMaxThreads(int32_t n) {
  const GemmLock lock;
  GlobalGemmState()->thread_cap = n < 0 ? 1 : n;
  ++g_thread_cap_sets;
}

GemmEntryStats GemmEntryStatsForTest() {
  const GemmLock lock;
  const GemmScratch* scratch = GlobalGemmScratch();
  return GemmEntryStats{g_fast_path_products, g_blocked_products, scratch->raw,
                        scratch->capacity, GlobalGemmState()->thread_cap, g_thread_cap_sets};
}

}  // namespace quarvel
