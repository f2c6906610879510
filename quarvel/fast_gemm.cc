/*
 * Takes a product of byte matrices from the entry down to one kernel step per pass. One-row and
 * one-column products become GEMVs, all others GEMMs, and either kind goes to the multi-thread
 * code unless the thread count resolves to 1. On one thread a GEMV is a single pass, while a GEMM
 * wider than the column budget becomes several passes that reuse the same scratch in turn.
 */
#include "quarvel/fast_gemm.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "quarvel/fast_gemm_multi_thread.h"
#include "quarvel/fast_gemm_scratch.h"
#include "quarvel/pack_multiply_step.h"
#include "quarvel/task_split.h"
#include "quarvel/uses_neon.h"

namespace quarvel {
namespace {

[[noreturn]] void RanOutOfCases(const char* stage) {
  std::fprintf(stderr, "FATAL: %s failed: ran out of cases.\n", stage);
  std::fflush(stderr);
  std::exit(1);
}

// The dispatch stage's case for `remainder`, tested from cases - 1 down to
// 0; a remainder outside them (of a negative size) ends the process.
int MatchCase(const char* stage, int32_t remainder, int cases) {
  // C++ remainders take the sign of the dividend, so -3 % 2 is -1 and matches no case.
  for (int value = cases - 1; value >= 0; --value) {
    if (remainder == value) return value;
  }
  RanOutOfCases(stage);
}

KernelSet ActiveKernelSet() { return UsesNeon() ? KernelSet::kNeon : KernelSet::kPortable; }

}  // namespace

GemmStepChoice ChooseGemmStep(int32_t rows, int32_t cols, int32_t depth) {
  GemmStepChoice choice;
  // The stages run in the order rows, columns, depth, so with several bad sizes the first of them
  // names the stage in the message.
  choice.r = MatchCase("dispatch3DStage1", rows % 2, 2);
  choice.c = MatchCase("dispatch3DStage2", cols % 4, 4);
  choice.d = MatchCase("dispatch3DStage3", depth % 8, 8);
  return choice;
}

GemvStepChoice ChooseGemvStep(int32_t n, int32_t depth) {
  GemvStepChoice choice;
  // The scratch sizing tests the same depth threshold, so the two must change together. With n =
  // 13, depth 1663 gives groups of 8 and c = 5, depth 1664 groups of 6 and c = 1.
  choice.group_rows = depth < kGemvSixRowDepth ? 8 : 6;
  choice.c = MatchCase("dispatch3DStage2", n % choice.group_rows, choice.group_rows);
  choice.d = MatchCase("dispatch3DStage3", depth % 8, 8);
  return choice;
}

void DispatchGemm2x4x8(uint8_t* scratch, const uint8_t* lhs, const uint8_t* rhs, int32_t rows,
                       int32_t cols, int32_t depth, int32_t lhs_offset, int32_t rhs_offset,
                       float scale, float* result, int32_t result_stride) {
  // The result stride is passed on in bytes, 4 per float. Multiplying as unsigned makes an
  // oversized stride wrap, where signed overflow would be undefined.
  const StepParams params =
      MakeStepParams(rows, cols, depth, lhs, rhs, lhs_offset, rhs_offset, scale, result,
                     static_cast<int32_t>(4u * static_cast<uint32_t>(result_stride)), scratch);
  const GemmStepChoice choice = ChooseGemmStep(rows, cols, depth);
  GemmStep(ActiveKernelSet(), choice.r, choice.c, choice.d)(&params);
}

void DispatchGemv(uint8_t* scratch, const uint8_t* vec, const uint8_t* mat, int32_t n,
                  int32_t depth, int32_t vec_offset, int32_t mat_offset, float scale,
                  float* result) {
  const StepParams params =
      MakeStepParams(1, n, depth, vec, mat, vec_offset, mat_offset, scale, result, 0, scratch);
  const GemvStepChoice choice = ChooseGemvStep(n, depth);
  GemvStep(ActiveKernelSet(), choice.group_rows, choice.c, choice.d)(&params);
}

void FastGemmColumnChunks(uint8_t* scratch, const uint8_t* lhs, const uint8_t* rhs, int32_t rows,
                          int32_t cols, int32_t depth, float* result, int32_t result_stride,
                          const OffsetsAndScale* params) {
  // The product is formed in 64 bits: cols x depth passes 2^31 for wide
  // products at large depths.
  if (int64_t{cols} * depth <= kColumnChunkBudget) {
    DispatchGemm2x4x8(scratch, lhs, rhs, rows, cols, depth, params->lhs_offset,
                      params->rhs_offset, params->scale, result, result_stride);
    return;
  }
  // For positive sizes the chunk is no wider than cols here, so full is at least 0 and the loop
  // runs. For 1000 columns at depth 1024, chunk is 256 and full is 2, giving widths 256, 256 and
  // 488.
  const int32_t chunk = ColumnChunkWidth(depth);
  // All chunks but the last are `chunk` wide; the last takes the rest,
  // chunk to 2 x chunk - 1 columns.
  const int32_t full = cols / chunk - 1;
  for (int32_t i = 0; i <= full; ++i) {
    const int32_t first = i * chunk;
    const int32_t width = i < full ? chunk : cols - first;
    // Only the rhs and the result move on by columns; each chunk covers all lhs rows and keeps the
    // full result stride.
    DispatchGemm2x4x8(scratch, lhs, rhs + ptrdiff_t{first} * depth, rows, width, depth,
                      params->lhs_offset, params->rhs_offset, params->scale, result + first,
                      result_stride);
  }
}

void FastGemv(GemmWorkerPool* pool, int32_t max_threads, uint8_t* scratch, const uint8_t* vec,
              const uint8_t* mat, int32_t n, int32_t depth, int32_t vec_offset,
              int32_t mat_offset, float scale, float* result) {
  const int32_t threads = ResolveThreadCount(max_threads);
  if (threads == 1) {
    DispatchGemv(scratch, vec, mat, n, depth, vec_offset, mat_offset, scale, result);
    return;
  }
  const OffsetsAndScale params = {vec_offset, mat_offset, scale};
  FastGemvMultiThread(pool, threads, scratch, vec, mat, 1, n, depth, result, n, &params);
}

void FastGemmEntry(GemmWorkerPool* pool, int32_t max_threads, uint8_t* scratch,
                   const uint8_t* lhs, const uint8_t* rhs, int32_t rows, int32_t cols,
                   int32_t depth, int32_t lhs_offset, int32_t rhs_offset, float scale,
                   float* result) {
  if (rows == 1) {
    FastGemv(pool, max_threads, scratch, lhs, rhs, cols, depth, lhs_offset, rhs_offset, scale,
             result);
    return;
  }
  if (cols == 1) {
    // The byte products commute, so lhs and rhs trade places, and their offsets must trade with
    // them. With cols = 1 a dense row is one float, so the results are contiguous, as a GEMV
    // writes them.
    FastGemv(pool, max_threads, scratch, rhs, lhs, rows, depth, rhs_offset, lhs_offset, scale,
             result);
    return;
  }
  const int32_t threads = ResolveThreadCount(max_threads);
  const OffsetsAndScale params = {lhs_offset, rhs_offset, scale};
  if (threads == 1) {
    FastGemmColumnChunks(scratch, lhs, rhs, rows, cols, depth, result, cols, &params);
    return;
  }
  FastGemmMultiThread(pool, threads, scratch, lhs, rhs, rows, cols, depth, result, cols, &params);
}

}  // namespace quarvel
