#include "quarvel/blocked_gemm.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "quarvel/block_sizes.h"
#include "quarvel/fatal_error.h"
#include "quarvel/gemm_task.h"
#include "quarvel/kernel_12x4.h"
#include "quarvel/packed_block.h"
#include "quarvel/task_split.h"

namespace quarvel {
namespace {

enum class StorageOrder { kColMajor, kRowMajor };

// A constexpr function because its results serve as template arguments.
constexpr StorageOrder Flip(StorageOrder o) {
  return o == StorageOrder::kRowMajor ? StorageOrder::kColMajor : StorageOrder::kRowMajor;
}

// A view that does not own its data. `stride` is the distance in elements between rows in
// row-major order and between columns in column-major order, so the view has meaning only together
// with a StorageOrder.
template <typename T>
struct GemmMatrix {
  T* data;
  int32_t rows;
  int32_t cols;
  int32_t stride;
};

// The product is taken in 64 bits so that large matrices do not overflow int32. With stride 10,
// element (2, 3) is at offset 23 in row-major order and at 32 in column-major order.
template <StorageOrder order, typename T>
T* At(const GemmMatrix<T>& m, int32_t row, int32_t col) {
  return order == StorageOrder::kRowMajor
             ? m.data + static_cast<int64_t>(row) * m.stride + col
             : m.data + row + static_cast<int64_t>(col) * m.stride;
}

// The same storage seen as the transposed matrix (in the opposite order).
template <typename T>
GemmMatrix<T> Transposed(const GemmMatrix<T>& m) {
  // The stride stays, because flipping the order also swaps the dimension it steps over: row-major
  // (2, 3) with stride 10 and column-major (3, 2) are both at offset 23.
  return GemmMatrix<T>{m.data, m.cols, m.rows, m.stride};
}

// A constant vector: every one of its `length` elements is `value`.
struct OffsetVector {
  int32_t value;
  int32_t length;
};

// A rectangle of the full result. Its sizes are the real ones, not rounded up to the kernel's
// cell.
struct ResultBlock {
  int32_t start_row;
  int32_t start_col;
  int32_t rows;
  int32_t cols;
};

// The int32 accumulators of one outer block: (i, j) at data[i + j * col_stride].
struct AccumulatorBlock {
  int32_t* data;
  int32_t col_stride;  // the sizes' outer_rows
};

// Sized from the rounded outer rows and columns, so the partly filled cells at a block's edges
// also have room for their accumulators.
size_t AccumulatorBytes(const BlockSizes& params) {
  return static_cast<size_t>(params.outer_rows) * static_cast<size_t>(params.outer_cols) *
         sizeof(int32_t);
}

BlockSizes ChooseBlockSizes(const GemmGlobalState& state, int32_t rows, int32_t cols,
                            int32_t depth, int32_t threads) {
  // The level-2 step must come first, since the level-1 step derives the inner sizes from the
  // outer ones.
  BlockSizes params = ChooseL2Blocking(rows, cols, depth, threads, state.l2_cache_bytes,
                                       state.rhs_cache_share);
  ChooseL1Blocking(state.l1_cache_bytes, &params);
  return params;
}

// Runs the kernel over the block's cells, depth slice by depth slice. Only
// the block's real rows and columns (rounded up to the cell's 12 and 4) are
// walked: the cells beyond them would compute on stale packed memory (or,
// for a shared rhs block narrower than these sizes, past its end).
// `rhs_first_col` is where the block starts in the packed rhs.
void RunKernelOverBlock(const Kernel12x4Depth2& kernel, const BlockSizes& params,
                        const AccumulatorBlock& accumulators, PackedOperandBlock* packed_lhs,
                        PackedOperandBlock* packed_rhs, int32_t rhs_first_col, int32_t block_rows,
                        int32_t block_cols, int32_t depth) {
  // An odd depth is rounded up to an even one: 5 runs as 6, while 8 stays 8.
  const int32_t run = depth + (depth & 1);
  const int32_t walk_rows = RoundUp12(block_rows);
  const int32_t walk_cols = RoundUp4(block_cols);
  for (int32_t d = 0; d < run; d += params.inner_depth) {
    // The last slice may be shorter: depth 2048 with an inner depth of 688 runs as 688, 688 and
    // 672.
    const int32_t ds = std::min(run - d, params.inner_depth);
    for (int32_t r = 0; r < walk_rows; r += params.inner_rows) {
      const int32_t rs = std::min(walk_rows - r, params.inner_rows);
      // There is no separate loop over inner column blocks, because inner_cols equals outer_cols.
      for (int32_t c = 0; c < walk_cols; c += kRhsRunWidth) {
        for (int32_t q = 0; q < rs; q += kLhsRunWidth) {
          // Both cursors must be moved before CursorBytes is read below. Seeking changes the
          // packed block, so one PackedOperandBlock object cannot serve two threads at a time.
          packed_lhs->SeekRun(r + q, d);
          packed_rhs->SeekRun(rhs_first_col + c, d);
          // Each depth slice of a cell addresses the same accumulators, and this function never
          // clears them; the kernel is given the slice's start `d` as well as its length.
          int32_t* acc = accumulators.data + (r + q) +
                         static_cast<int64_t>(c) * accumulators.col_stride;
          kernel.Run(acc, 1, accumulators.col_stride, packed_lhs->CursorBytes(),
                     packed_rhs->CursorBytes(), d, ds);
        }
      }
    }
  }
}

// Writes one block of the result from its accumulators and the packed
// sums: result = acc + R x lhs_sum + L x (rhs_sum + depth x R), wrapping;
// since sum (a + L)(b + R) = sum ab + R sum a + L sum b + depth L R.
// The block is walked in groups of 4 columns by 8 or 4 rows, then single
// rows and single columns, in the result's storage order; each group first
// prefetches the accumulators and sums of the group after it, so that their
// lines arrive while this one is written.
template <StorageOrder result_order>
class ResultBlockFinisher {
 public:
  ResultBlockFinisher(const GemmMatrix<int32_t>& result, const ResultBlock& block,
                      const AccumulatorBlock& accumulators, int32_t depth,
                      const int32_t* lhs_sums, const int32_t* rhs_sums,
                      const OffsetVector& lhs_offset, const OffsetVector& rhs_offset)
      : result_(result),
        block_(block),
        accumulators_(accumulators),
        lhs_sums_(lhs_sums),
        rhs_sums_(rhs_sums),
        lhs_offset_(static_cast<uint32_t>(lhs_offset.value)),
        rhs_offset_(static_cast<uint32_t>(rhs_offset.value)),
        depth_times_rhs_offset_(static_cast<uint32_t>(depth) * rhs_offset_) {}

  void Finish() const {
    if (result_order == StorageOrder::kColMajor) {
      int32_t j = 0;
      for (; j + kGroupCols <= block_.cols; j += kGroupCols) FinishColumns<kGroupCols>(j);
      for (; j < block_.cols; ++j) FinishColumns<1>(j);
    } else {
      int32_t i = 0;
      for (; i + kGroupRows <= block_.rows; i += kGroupRows) FinishRows<kGroupRows>(i);
      if (i + kHalfGroupRows <= block_.rows) {
        FinishRows<kHalfGroupRows>(i);
        i += kHalfGroupRows;
      }
      for (; i < block_.rows; ++i) FinishRows<1>(i);
    }
  }

 private:
  static constexpr int32_t kGroupRows = 8;
  static constexpr int32_t kHalfGroupRows = 4;
  static constexpr int32_t kGroupCols = 4;

  // All rows of columns [j, j + C), for a column-major result.
  template <int32_t C>
  void FinishColumns(int32_t j) const {
    int32_t i = 0;
    for (; i + kGroupRows <= block_.rows; i += kGroupRows) FinishColumnGroup<kGroupRows, C>(i, j);
    if (i + kHalfGroupRows <= block_.rows) {
      FinishColumnGroup<kHalfGroupRows, C>(i, j);
      i += kHalfGroupRows;
    }
    for (; i < block_.rows; ++i) FinishColumnGroup<1, C>(i, j);
  }

  // All columns of rows [i, i + R), for a row-major result.
  template <int32_t R>
  void FinishRows(int32_t i) const {
    int32_t j = 0;
    for (; j + kGroupCols <= block_.cols; j += kGroupCols) FinishRowGroup<R, kGroupCols>(i, j);
    for (; j < block_.cols; ++j) FinishRowGroup<R, 1>(i, j);
  }

  // The group after (i, j) goes down the same columns, then to the top of
  // the next ones.
  template <int32_t R, int32_t C>
  void FinishColumnGroup(int32_t i, int32_t j) const {
    if (i + R < block_.rows) {
      Prefetch(i + R, j);
    } else if (j + C < block_.cols) {
      Prefetch(0, j + C);
    }
    FinishGroup<R, C>(i, j);
  }

  // The group after (i, j) goes along the same rows, then to the start of
  // the next ones.
  template <int32_t R, int32_t C>
  void FinishRowGroup(int32_t i, int32_t j) const {
    if (j + C < block_.cols) {
      Prefetch(i, j + C);
    } else if (i + R < block_.rows) {
      Prefetch(i + R, 0);
    }
    FinishGroup<R, C>(i, j);
  }

  // The accumulators of up to a group's columns from row i, and the sums,
  // of the group that starts at (i, j).
  void Prefetch(int32_t i, int32_t j) const {
    const int32_t cols = std::min(kGroupCols, block_.cols - j);
    for (int32_t c = 0; c < cols; ++c) __builtin_prefetch(Accumulator(i, j + c));
    __builtin_prefetch(lhs_sums_ + i);
    __builtin_prefetch(rhs_sums_ + j);
  }

  // Rows [i, i + R) by columns [j, j + C), written in the storage order.
  template <int32_t R, int32_t C>
  void FinishGroup(int32_t i, int32_t j) const {
    if (result_order == StorageOrder::kColMajor) {
      for (int32_t c = 0; c < C; ++c) {
        int32_t* out = At<result_order>(result_, block_.start_row + i, block_.start_col + j + c);
        for (int32_t r = 0; r < R; ++r) out[r] = Value(i + r, j + c);
      }
    } else {
      for (int32_t r = 0; r < R; ++r) {
        int32_t* out = At<result_order>(result_, block_.start_row + i + r, block_.start_col + j);
        for (int32_t c = 0; c < C; ++c) out[c] = Value(i + r, j + c);
      }
    }
  }

  const int32_t* Accumulator(int32_t i, int32_t j) const {
    return accumulators_.data + i + static_cast<int64_t>(j) * accumulators_.col_stride;
  }

  int32_t Value(int32_t i, int32_t j) const {
    const uint32_t acc = static_cast<uint32_t>(*Accumulator(i, j));
    const uint32_t lhs_term = rhs_offset_ * static_cast<uint32_t>(lhs_sums_[i]);
    const uint32_t rhs_term =
        lhs_offset_ * (static_cast<uint32_t>(rhs_sums_[j]) + depth_times_rhs_offset_);
    return static_cast<int32_t>(acc + lhs_term + rhs_term);
  }

  GemmMatrix<int32_t> result_;
  ResultBlock block_;
  AccumulatorBlock accumulators_;
  const int32_t* lhs_sums_;
  const int32_t* rhs_sums_;
  uint32_t lhs_offset_;
  uint32_t rhs_offset_;
  uint32_t depth_times_rhs_offset_;
};

template <StorageOrder result_order>
void FinishResultBlock(const GemmMatrix<int32_t>& result, const ResultBlock& block,
                       const AccumulatorBlock& accumulators, int32_t depth,
                       const int32_t* lhs_sums, const int32_t* rhs_sums,
                       const OffsetVector& lhs_offset, const OffsetVector& rhs_offset) {
  ResultBlockFinisher<result_order>(result, block, accumulators, depth, lhs_sums, rhs_sums,
                                    lhs_offset, rhs_offset)
      .Finish();
}

template <typename T>
T* NewOrDie() {
  T* p = new (std::nothrow) T;
  if (p == nullptr) QuarvelFatalError(kAllocationFailure);
  return p;
}

// One driver instance per storage-order combination as the driver sees it.
template <StorageOrder lhs_order, StorageOrder rhs_order, StorageOrder result_order>
struct BlockedDriver {
  using Lhs = GemmMatrix<const uint8_t>;
  using Rhs = GemmMatrix<const uint8_t>;
  using Result = GemmMatrix<int32_t>;

  // A unit (lhs row, rhs column) is contiguous in a row-major lhs and a
  // column-major rhs.
  static constexpr SourceOrder kLhsSource = lhs_order == StorageOrder::kRowMajor
                                                ? SourceOrder::kDepthContiguous
                                                : SourceOrder::kUnitContiguous;
  static constexpr SourceOrder kRhsSource = rhs_order == StorageOrder::kColMajor
                                                ? SourceOrder::kDepthContiguous
                                                : SourceOrder::kUnitContiguous;

  // Always fills the block from its start, whatever `first` is, so the lhs sums of a block are
  // indexed from 0.
  static void PackLhsRows(PackedOperandBlock* block, const Lhs& lhs, int32_t first, int32_t count) {
    PackLhsForKernel<kLhsSource>(
        block, PackSource{At<lhs_order>(lhs, first, 0), count, lhs.cols, lhs.stride});
  }

  // A unit here is a column, so the depth passed on is the number of rows of the rhs.
  static void PackRhsCols(PackedOperandBlock* block, const Rhs& rhs, int32_t first, int32_t count) {
    PackRhsForKernel<kRhsSource>(
        block, PackSource{At<rhs_order>(rhs, 0, first), count, rhs.rows, rhs.stride});
  }

  // One multiply of packed lhs rows against packed rhs columns into the
  // result block.
  static void MultiplyBlock(const Kernel12x4Depth2& kernel, const BlockSizes& params,
                            const AccumulatorBlock& acc, PackedOperandBlock* lhs_block,
                            PackedOperandBlock* rhs_block, int32_t rhs_first_col,
                            const Result& result, const ResultBlock& block, int32_t depth,
                            const OffsetVector& lhs_offset, const OffsetVector& rhs_offset) {
    RunKernelOverBlock(kernel, params, acc, lhs_block, rhs_block, rhs_first_col, block.rows,
                       block.cols, depth);
    // The rhs sums are shifted because a task may work on a later part of a shared packed block;
    // the lhs sums need no shift.
    FinishResultBlock<result_order>(result, block, acc, depth, lhs_block->Sums(),
                                    rhs_block->Sums() + rhs_first_col, lhs_offset, rhs_offset);
  }

  // Runs the whole product on the calling thread, with scratch memory from the state's own
  // allocator.
  static void Serial(GemmGlobalState* state, const Kernel12x4Depth2& kernel, const Lhs& lhs,
                     const Rhs& rhs, const Result& result, const OffsetVector& lhs_offset,
                     const OffsetVector& rhs_offset) {
    const int32_t rows = result.rows;
    const int32_t cols = result.cols;
    const int32_t depth = lhs.cols;
    const BlockSizes params = ChooseBlockSizes(*state, rows, cols, depth, 1);
    GemmAllocator* allocator = &state->allocator;
    PackedOperandBlock lhs_block;
    PackedOperandBlock rhs_block;
    // All reservations come before AllocateReserved, and the accumulator address is requested only
    // after it.
    lhs_block.ReserveLhs(allocator, params);
    rhs_block.ReserveRhs(allocator, params);
    const int32_t acc_index = allocator->ReserveBlock(AccumulatorBytes(params));
    allocator->AllocateReserved();
    const AccumulatorBlock acc{reinterpret_cast<int32_t*>(allocator->BlockAddress(acc_index)),
                               params.outer_rows};

    // The packed rhs has room for one outer column block. If all columns fit, it is packed once
    // and reused for every row block; otherwise it is repacked for each pair. With outer_cols 252,
    // 1000 columns become blocks of 252, 252, 252 and 244.
    const bool rhs_packed_once = cols <= params.outer_cols;
    if (rhs_packed_once) PackRhsCols(&rhs_block, rhs, 0, cols);
    for (int32_t r = 0; r < rows; r += params.outer_rows) {
      const int32_t rs = std::min(params.outer_rows, rows - r);
      PackLhsRows(&lhs_block, lhs, r, rs);
      for (int32_t c = 0; c < cols; c += params.outer_cols) {
        const int32_t cs = std::min(params.outer_cols, cols - c);
        if (!rhs_packed_once) PackRhsCols(&rhs_block, rhs, c, cs);
        MultiplyBlock(kernel, params, acc, &lhs_block, &rhs_block, 0, result,
                      ResultBlock{r, c, rs, cs}, depth, lhs_offset, rhs_offset);
      }
    }
    // Must stay after the last use of the packed blocks and accumulators, which live in the
    // reserved memory.
    allocator->ReleaseReservations();
  }

  // The rows [block.start_row, + block.rows) of one packed rhs column block
  // (shared, read only) on one thread.
  class Task : public GemmTask {
   public:
    // The matrix views and the packed block object are copied, but the kernel is kept by reference
    // and the state and offsets by pointer, so those must outlive Run.
    Task(GemmGlobalState* state, const Kernel12x4Depth2& kernel, const Lhs& lhs_rows,
         const PackedOperandBlock& rhs_block, const Result& result, const ResultBlock& block,
         const OffsetVector* lhs_offset, const OffsetVector* rhs_offset)
        : state_(state),
          kernel_(kernel),
          lhs_rows_(lhs_rows),
          rhs_block_(rhs_block),
          result_(result),
          block_(block),
          lhs_offset_(lhs_offset),
          rhs_offset_(rhs_offset) {}

    void Run() override {
      // Rounding the split points up to 12 can leave a task without rows.
      if (block_.rows <= 0 || block_.cols <= 0) return;
      const int32_t depth = lhs_rows_.cols;
      // Sizes are chosen anew for this task's own rows and columns, so outer_cols may be smaller
      // than the width of the shared rhs block. The loop below then walks that block in steps and
      // passes `c` as the first column.
      const BlockSizes params = ChooseBlockSizes(*state_, block_.rows, block_.cols, depth, 1);
      PackedOperandBlock lhs_block;
      // The state's allocator holds the shared rhs while the tasks run, so a task reserves its lhs
      // block and accumulators in scratch_allocator instead.
      lhs_block.ReserveLhs(scratch_allocator, params);
      const int32_t acc_index = scratch_allocator->ReserveBlock(AccumulatorBytes(params));
      scratch_allocator->AllocateReserved();
      const AccumulatorBlock acc{
          reinterpret_cast<int32_t*>(scratch_allocator->BlockAddress(acc_index)),
          params.outer_rows};
      for (int32_t c = 0; c < block_.cols; c += params.outer_cols) {
        const int32_t cs = std::min(params.outer_cols, block_.cols - c);
        for (int32_t r = 0; r < block_.rows; r += params.outer_rows) {
          const int32_t rs = std::min(params.outer_rows, block_.rows - r);
          // `r` counts from this task's first row, as lhs_rows_ already starts there; only the
          // result block needs start_row added. The lhs is packed again for each column step
          // because the buffer holds one row block.
          PackLhsRows(&lhs_block, lhs_rows_, r, rs);
          MultiplyBlock(kernel_, params, acc, &lhs_block, &rhs_block_, c, result_,
                        ResultBlock{block_.start_row + r, block_.start_col + c, rs, cs}, depth,
                        *lhs_offset_, *rhs_offset_);
        }
      }
      scratch_allocator->ReleaseReservations();
    }

   private:
    GemmGlobalState* state_;
    const Kernel12x4Depth2& kernel_;
    Lhs lhs_rows_;
    PackedOperandBlock rhs_block_;  // own copy: its own cursor
    Result result_;
    ResultBlock block_;
    const OffsetVector* lhs_offset_;
    const OffsetVector* rhs_offset_;
  };

  // Takes the column blocks one after another and splits the rows of each among the threads. The
  // rhs is packed once per column block and then only read by the tasks.
  static void Parallel(GemmGlobalState* state, const Kernel12x4Depth2& kernel, const Lhs& lhs,
                       const Rhs& rhs, const Result& result, const OffsetVector& lhs_offset,
                       const OffsetVector& rhs_offset) {
    const int32_t rows = result.rows;
    const int32_t cols = result.cols;
    const int32_t depth = lhs.cols;
    const int32_t threads = BlockedGemmThreadCount(state->thread_cap, rows, cols, depth);
    // Decided before anything is reserved, because Serial makes its own reservations in the same
    // allocator.
    if (threads == 1) {
      Serial(state, kernel, lhs, rhs, result, lhs_offset, rhs_offset);
      return;
    }
    const BlockSizes params = ChooseBlockSizes(*state, rows, cols, depth, threads);
    GemmAllocator* allocator = &state->allocator;
    PackedOperandBlock rhs_block;
    rhs_block.ReserveRhs(allocator, params);
    allocator->AllocateReserved();

    GemmTask** tasks = new (std::nothrow) GemmTask*[threads];
    if (tasks == nullptr) QuarvelFatalError(kAllocationFailure);
    for (int32_t c = 0; c < cols; c += params.outer_cols) {
      const int32_t cs = std::min(params.outer_cols, cols - c);
      // Overwrites the block the previous tasks read, so the loop depends on RunTasks returning
      // only when they have finished.
      PackRhsCols(&rhs_block, rhs, c, cs);
      int32_t start = 0;
      for (int32_t t = 0; t < threads; ++t) {
        // Split points are rounded up to whole kernel cells and capped at `rows`, so only the end
        // of the matrix can leave a partial cell. For 100 rows and 3 threads the shares 33, 66 and
        // 100 become ends 36, 72 and 100, giving tasks of 36, 36 and 28 rows.
        const int64_t share = (static_cast<int64_t>(t) + 1) * rows / threads;
        const int32_t end = std::min(RoundUp12(static_cast<int32_t>(share)), rows);
        const Lhs lhs_rows{At<lhs_order>(lhs, start, 0), end - start, depth, lhs.stride};
        tasks[t] = new (std::nothrow) Task(state, kernel, lhs_rows, rhs_block, result,
                                           ResultBlock{start, c, end - start, cs}, &lhs_offset,
                                           &rhs_offset);
        if (tasks[t] == nullptr) QuarvelFatalError(kAllocationFailure);
        start = end;
      }
      state->worker_pool.RunTasks(tasks, threads);
    }
    // Frees the pointer array alone; the Task objects went to RunTasks and are not touched here
    // afterwards.
    delete[] tasks;
    allocator->ReleaseReservations();
  }
};

// Runs the product unchanged when it has at least as many rows as columns,
// else transposed (the transpose of each operand is the same storage in the
// opposite order), so the kernel's 12-row side takes the longer dimension.
template <StorageOrder a_order, StorageOrder b_order, StorageOrder c_order>
void DispatchByShape(GemmGlobalState* state, const GemmMatrix<const uint8_t>& lhs,
                     const GemmMatrix<const uint8_t>& rhs, const GemmMatrix<int32_t>& result,
                     const OffsetVector& lhs_offset, const OffsetVector& rhs_offset) {
  // An empty dimension returns before memory is reserved or the result is written.
  if (result.rows <= 0 || result.cols <= 0 || lhs.cols <= 0) return;
  const Kernel12x4Depth2 kernel;
  if (result.rows >= result.cols) {
    BlockedDriver<a_order, b_order, c_order>::Parallel(state, kernel, lhs, rhs, result,
                                                       lhs_offset, rhs_offset);
  } else {
    // The transpose of a product is the product of the transposes in reverse order, so the
    // operands swap places and their offsets must swap with them. An 8 x 100 result is computed as
    // 100 x 8 in the same storage.
    BlockedDriver<Flip(b_order), Flip(a_order), Flip(c_order)>::Parallel(
        state, kernel, Transposed(rhs), Transposed(lhs), Transposed(result), rhs_offset,
        lhs_offset);
  }
}

using DispatchFunction = void (*)(GemmGlobalState*, const GemmMatrix<const uint8_t>&,
                                  const GemmMatrix<const uint8_t>&, const GemmMatrix<int32_t>&,
                                  const OffsetVector&, const OffsetVector&);

constexpr StorageOrder kCol = StorageOrder::kColMajor;
constexpr StorageOrder kRow = StorageOrder::kRowMajor;

// Indexed by a_row_major x 4 + b_row_major x 2 + c_row_major.
constexpr DispatchFunction kCases[8] = {
    &DispatchByShape<kCol, kCol, kCol>, &DispatchByShape<kCol, kCol, kRow>,
    &DispatchByShape<kCol, kRow, kCol>, &DispatchByShape<kCol, kRow, kRow>,
    &DispatchByShape<kRow, kCol, kCol>, &DispatchByShape<kRow, kCol, kRow>,
    &DispatchByShape<kRow, kRow, kCol>, &DispatchByShape<kRow, kRow, kRow>,
};

}  // namespace

void BlockedGemmCase(bool a_row_major, bool b_row_major, bool c_row_major, GemmGlobalState* state,
                     int32_t m, int32_t n, int32_t k, const uint8_t* A, int32_t a_offset,
                     int32_t lda, const uint8_t* B, int32_t b_offset, int32_t ldb, int32_t* I,
                     int32_t ldc, int32_t bit_depth) {
  // `bit_depth` is only checked, not passed on: 0 and 1 take the same path, and other values end
  // the process.
  if (bit_depth != 0 && bit_depth != 1) std::abort();
  const GemmMatrix<const uint8_t> lhs{A, m, k, lda};
  const GemmMatrix<const uint8_t> rhs{B, k, n, ldb};
  const GemmMatrix<int32_t> result{I, m, n, ldc};
  const OffsetVector lhs_offset{a_offset, m};
  const OffsetVector rhs_offset{b_offset, n};
  const int index = (a_row_major ? 4 : 0) + (b_row_major ? 2 : 0) + (c_row_major ? 1 : 0);
  kCases[index](state, lhs, rhs, result, lhs_offset, rhs_offset);
}

}  // namespace quarvel
