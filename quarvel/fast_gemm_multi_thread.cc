/*
 * Runs one product as several tasks on the worker pool. Both public functions go through RunSplit,
 * which cuts the product into regions, runs it whole on the calling thread if there is only one,
 * and otherwise builds a task per region and hands them to the pool. The tasks read the same
 * operands and offsets, but each writes its own rectangle of the result and packs into its own
 * slice of the scratch.
 */
#include "quarvel/fast_gemm_multi_thread.h"

#include <algorithm>
#include <new>

#include "quarvel/fast_gemm_scratch.h"
#include "quarvel/fatal_error.h"
#include "quarvel/gemm_task.h"
#include "quarvel/task_split.h"
#include "quarvel/worker_pool.h"

namespace quarvel {
namespace {

constexpr size_t kMinGemmSliceBytes = size_t{1} << 20;

// What both task kinds carry: their slice, the whole operands, their region
// and the result.
struct FastTaskArgs {
  uint8_t* scratch;
  const uint8_t* lhs;  // the GEMV's vector
  const uint8_t* rhs;  // the GEMV's matrix
  TaskRegion region;
  int32_t depth;
  float* result;
  int32_t result_stride;
  const OffsetsAndScale* params;

  // Regions count in rows and columns; these helpers turn them into addresses. With row_offset 2,
  // col_offset 4 and a stride of 10, the result corner is result + 24. Widening to ptrdiff_t comes
  // before the multiplication, so the product is not formed in 32 bits.
  const uint8_t* LhsRows() const { return lhs + ptrdiff_t{region.row_offset} * depth; }
  const uint8_t* RhsCols() const { return rhs + ptrdiff_t{region.col_offset} * depth; }
  float* ResultCorner() const {
    return result + ptrdiff_t{region.row_offset} * result_stride + region.col_offset;
  }
};

class FastGemmTask : public GemmTask {
 public:
  explicit FastGemmTask(const FastTaskArgs& args) : args_(args) {}
  void Run() override {
    // The region is chunked again by its own width. The slice was sized for the whole product, and
    // WidestGemmPassColumns also bounds the passes of narrower parts, so each pass fits.
    FastGemmColumnChunks(args_.scratch, args_.LhsRows(), args_.RhsCols(), args_.region.rows,
                         args_.region.cols, args_.depth, args_.ResultCorner(),
                         args_.result_stride, args_.params);
  }

 private:
  FastTaskArgs args_;
};

// The region's row count is not used: the vector is one row.
class FastGemvTask : public GemmTask {
 public:
  explicit FastGemvTask(const FastTaskArgs& args) : args_(args) {}
  void Run() override {
    // No column chunking is needed: the scratch of a GEMV pass depends on the depth alone, not on
    // how many matrix rows it covers.
    DispatchGemv(args_.scratch, args_.LhsRows(), args_.RhsCols(), args_.region.cols, args_.depth,
                 args_.params->lhs_offset, args_.params->rhs_offset, args_.params->scale,
                 args_.ResultCorner());
  }

 private:
  FastTaskArgs args_;
};

template <typename T>
T* NewOrDie(size_t count) {
  T* p = new (std::nothrow) T[count];
  if (p == nullptr) QuarvelFatalError(kAllocationFailure);
  return p;
}

// Splits the product, and runs it whole on the calling thread when it is
// not split; otherwise one Task per region, the scratch slices `slice`
// bytes apart.
template <typename Task, typename RunWhole>
void RunSplit(GemmWorkerPool* pool, int32_t threads, uint8_t* scratch, size_t slice,
              const uint8_t* lhs, const uint8_t* rhs, int32_t rows, int32_t cols, int32_t depth,
              float* result, int32_t result_stride, const OffsetsAndScale* params,
              RunWhole run_whole) {
  // A count of 0 must become a real number first, since it sizes the region array.
  threads = ResolveThreadCount(threads);
  TaskRegion* regions = NewOrDie<TaskRegion>(static_cast<size_t>(threads));
  const int32_t count = SplitIntoTaskRegions(threads, rows, cols, depth, regions);
  if (count == 1) {
    delete[] regions;
    run_whole();
    return;
  }
  // The tasks point at this copy, alive until RunTasks has returned.
  const OffsetsAndScale shared = *params;
  GemmTask** tasks = NewOrDie<GemmTask*>(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // Slice sizes are multiples of 32, so each task's scratch keeps the alignment of the buffer's
    // start. With 131072-byte slices, task 2 starts at byte 262144.
    const FastTaskArgs args{scratch + slice * i, lhs,   rhs,           regions[i],
                            depth,              result, result_stride, &shared};
    tasks[i] = new (std::nothrow) Task(args);
    if (tasks[i] == nullptr) QuarvelFatalError(kAllocationFailure);
  }
  pool->RunTasks(tasks, count);
  delete[] tasks;
  delete[] regions;
}

}  // namespace

size_t FastGemmSliceBytes(int32_t rows, int32_t cols, int32_t depth) {
  // Three rows of 65,535 columns at depth 8 need 64 + 16,384 x 64 = 1,048,640 bytes, 64 more than
  // the floor, so the computed size wins.
  return std::max(kMinGemmSliceBytes,
                  static_cast<size_t>(FastPathThreadScratchBytes(rows, cols, depth)));
}

void FastGemmMultiThread(GemmWorkerPool* pool, int32_t threads, uint8_t* scratch,
                         const uint8_t* lhs, const uint8_t* rhs, int32_t rows, int32_t cols,
                         int32_t depth, float* result, int32_t result_stride,
                         const OffsetsAndScale* params) {
  RunSplit<FastGemmTask>(pool, threads, scratch, FastGemmSliceBytes(rows, cols, depth), lhs, rhs,
                         rows, cols, depth, result, result_stride, params, [&] {
                           FastGemmColumnChunks(scratch, lhs, rhs, rows, cols, depth, result,
                                                result_stride, params);
                         });
}

void FastGemvMultiThread(GemmWorkerPool* pool, int32_t threads, uint8_t* scratch,
                         const uint8_t* vec, const uint8_t* mat, int32_t rows, int32_t cols,
                         int32_t depth, float* result, int32_t result_stride,
                         const OffsetsAndScale* params) {
  RunSplit<FastGemvTask>(pool, threads, scratch, kFastGemvSliceBytes, vec, mat, rows, cols,
                         depth, result, result_stride, params, [&] {
                           // The columns of this one-row product are the matrix rows, so cols goes
                           // in as the length n.
                           DispatchGemv(scratch, vec, mat, cols, depth, params->lhs_offset,
                                        params->rhs_offset, params->scale, result);
                         });
}

}  // namespace quarvel
