// The fast path: products whose lhs rows and rhs columns are runs of depth
// contiguous bytes (depth 8 to 2048), written as dense rows of scaled
// floats without the blocked machinery. Operands, in its convention:
//   lhs: rows x depth bytes, row r at lhs + r x depth;
//   rhs: cols x depth bytes, column c at rhs + c x depth;
//   result: rows x cols floats, row r at result + r x result_stride;
//   result(r, c) = scale x float(sum over d of (lhs[r][d] + lhs_offset) x
//                                (rhs[c][d] + rhs_offset)),
// the sum in wrapping 32-bit arithmetic. The result is overwritten. The
// scratch starts on a 32-byte boundary and holds FastPathThreadScratchBytes
// for every thread the product may use.
//
// A size remainder that no dispatch case covers (only a negative size can
// do it) writes "FATAL: dispatch3DStage1 failed: ran out of cases." (or
// Stage2, Stage3 for the column and depth stages) and a newline to standard
// error and ends the process with exit status 1.
#ifndef QUARVEL_FAST_GEMM_H_
#define QUARVEL_FAST_GEMM_H_

#include <cstdint>

namespace quarvel {

class GemmWorkerPool;

// What travels with a product through its chunks and tasks. In a GEMV the
// first offset is the vector's and the second the matrix's.
struct OffsetsAndScale {
  int32_t lhs_offset;
  int32_t rhs_offset;
  float scale;
};

// The entry: a GEMV when rows is 1 (the lhs row is the vector; this test
// comes first, so 1 x 1 is a GEMV of length 1) or when cols is 1 (the rhs
// column is the vector), else a GEMM of dense rows (result_stride = cols).
// Runs on up to max_threads threads of the pool (0: one per processor).
void FastGemmEntry(GemmWorkerPool* pool, int32_t max_threads, uint8_t* scratch,
                   const uint8_t* lhs, const uint8_t* rhs, int32_t rows, int32_t cols,
                   int32_t depth, int32_t lhs_offset, int32_t rhs_offset, float scale,
                   float* result);

// result[i] = scale x sum over d of (vec[d] + vec_offset) x
// (mat[i x depth + d] + mat_offset), for i < n.
void FastGemv(GemmWorkerPool* pool, int32_t max_threads, uint8_t* scratch, const uint8_t* vec,
              const uint8_t* mat, int32_t n, int32_t depth, int32_t vec_offset,
              int32_t mat_offset, float scale, float* result);

// A GEMM on one thread, in passes of at most the column budget (the last
// pass up to twice as wide), one after another in the same scratch.
void FastGemmColumnChunks(uint8_t* scratch, const uint8_t* lhs, const uint8_t* rhs, int32_t rows,
                          int32_t cols, int32_t depth, float* result, int32_t result_stride,
                          const OffsetsAndScale* params);

// The step that a GEMM pass takes: rows mod 2, cols mod 4, depth mod 8.
struct GemmStepChoice {
  int r, c, d;
};
GemmStepChoice ChooseGemmStep(int32_t rows, int32_t cols, int32_t depth);

// The step that a GEMV takes: groups of 8 matrix rows below depth 1664, of
// 6 from it on; n mod the group size; depth mod 8.
struct GemvStepChoice {
  int group_rows, c, d;
};
GemvStepChoice ChooseGemvStep(int32_t n, int32_t depth);

// One GEMM pass through the step of its remainders.
void DispatchGemm2x4x8(uint8_t* scratch, const uint8_t* lhs, const uint8_t* rhs, int32_t rows,
                       int32_t cols, int32_t depth, int32_t lhs_offset, int32_t rhs_offset,
                       float scale, float* result, int32_t result_stride);

// One GEMV pass; the result is n contiguous floats.
void DispatchGemv(uint8_t* scratch, const uint8_t* vec, const uint8_t* mat, int32_t n,
                  int32_t depth, int32_t vec_offset, int32_t mat_offset, float scale,
                  float* result);

}  // namespace quarvel

#endif  // QUARVEL_FAST_GEMM_H_
