// The fast path on several threads: the product is cut into rectangles
// (SplitIntoTaskRegions), one task each, every task with its own slice of
// the scratch buffer, run by the worker pool (the last on the calling
// thread).
#ifndef QUARVEL_FAST_GEMM_MULTI_THREAD_H_
#define QUARVEL_FAST_GEMM_MULTI_THREAD_H_

#include <cstddef>
#include <cstdint>

#include "quarvel/fast_gemm.h"

namespace quarvel {

class GemmWorkerPool;

// The scratch slice of one GEMM task (and of one thread in the entry's
// sizing): 1 MiB, or more where the widest pass of rows x cols x depth (or
// of any part of it) needs more.
size_t FastGemmSliceBytes(int32_t rows, int32_t cols, int32_t depth);

// The scratch slice of one GEMV task; every GEMV pass fits.
constexpr size_t kFastGemvSliceBytes = 131072;

// A GEMM in the fast path's convention on up to `threads` threads (0: one
// per processor). `scratch` holds a FastGemmSliceBytes slice per thread.
void FastGemmMultiThread(GemmWorkerPool* pool, int32_t threads, uint8_t* scratch,
                         const uint8_t* lhs, const uint8_t* rhs, int32_t rows, int32_t cols,
                         int32_t depth, float* result, int32_t result_stride,
                         const OffsetsAndScale* params);

// The GEMV of the vector `vec` (rows is 1) against the cols matrix rows of
// `mat`, split over the matrix rows; `scratch` holds a kFastGemvSliceBytes
// slice per thread.
void FastGemvMultiThread(GemmWorkerPool* pool, int32_t threads, uint8_t* scratch,
                         const uint8_t* vec, const uint8_t* mat, int32_t rows, int32_t cols,
                         int32_t depth, float* result, int32_t result_stride,
                         const OffsetsAndScale* params);

}  // namespace quarvel

#endif  // QUARVEL_FAST_GEMM_MULTI_THREAD_H_
