/*
 * Computes the affine and activation stages on one frame block through matrix views, without
 * copying the block. The affine steps must run in order: the bias copy overwrites old output, the
 * products accumulate onto it, and clamping comes last. These steps work on a slice of columns and
 * the activation on whole rows, so the affine stage has to be finished for all shards before the
 * activation starts.
 */
#include "speech/qel/engines/net/impl/dnn_stages.h"

#include <cmath>

#include "base/logging.h"
#include "speech/qel/engines/net/storage_type.h"
#include "speech/qel/utils/matrix_ops.h"
#include "speech/qel/engines/net/impl/shard_range.h"

namespace qel {
namespace {

// The view keeps the full row width as its stride and narrows only the columns, so shards can
// share a block without touching each other's values.
MatrixView RowsOf(float* block, int32_t width, int32_t rows, ColumnSlice columns) {
  return MatrixView{block, width, rows, columns.begin, 0, columns.count, rows};
}

MatrixView OneRow(float* row, int32_t width) { return MatrixView{row, width, 1, 0, 0, width, 1}; }

// Leaves x - log(sum(exp(x))) in the row. Subtracting the maximum m first makes the largest
// exponential 1, so large outputs cannot overflow. For (-1.5, 2): m = 2, s = 1 + exp(-3.5), about
// 1.0302, w is about 2.0298, and the row becomes about (-3.5298, -0.0298).
void Softmax(int32_t n_outputs, float* row, float* scratch_row) {
  MatrixView x = OneRow(row, n_outputs);
  MatrixView e = OneRow(scratch_row, n_outputs);
  const float m = MatrixMax(&x);
  MatrixSubtractScalar(&x, m, &e);
  MatrixExp(&e, &e);
  const float s = MatrixSum(&e);
  const float w = static_cast<float>(static_cast<double>(m) + std::log(static_cast<double>(s)));
  MatrixSubtractScalar(&x, w, &x);
}

}  // namespace

int32_t DnnNumStages(int32_t activation) {
  return (activation == SOFTMAX || activation == LOGISTIC || activation == TANH) ? 2 : 1;
}

// This copy is also what clears the previous result of a row, as everything after it adds to or
// changes the row in place.
void CopyBiasesToActiveRows(const float* biases, ColumnSlice columns, int32_t n_outputs,
                            int32_t batch_count, const int32_t* active, float* output_block) {
  // The view type takes a mutable pointer, hence the cast; the biases are only read.
  MatrixView source{const_cast<float*>(biases), n_outputs, 1, columns.begin, 0, columns.count, 1};
  for (int32_t b = 0; b < batch_count; ++b) {
    if (active[b] == 0) continue;
    MatrixView row{output_block, n_outputs, batch_count, columns.begin, b, columns.count, 1};
    MatrixCopy(&source, &row);
  }
}

void AddFloatProduct(const MatrixField& weights, const float* input_block, int32_t inner,
                     ColumnSlice columns, int32_t n_outputs, int32_t batch_count,
                     float* output_block, ComputeHook* hook, int32_t connection_id,
                     int32_t hook_code) {
  // The view below has the same shape for both layouts; this flag alone tells the multiplication
  // how to read the stored values.
  const bool transposed = weights.layout == 1;
  // Logically inner x n_outputs; stored transposed, one row of `inner`
  // values per output column.
  MatrixView a{const_cast<float*>(weights.float_values()), n_outputs, inner, columns.begin, 0,
               columns.count, inner};
  MatrixView b{const_cast<float*>(input_block), inner, batch_count, 0, 0, inner, batch_count};
  MatrixView c = RowsOf(output_block, n_outputs, batch_count, columns);
  if (hook != nullptr) {
    float range[2];
    MatMulAccumulate(transposed, &a, &b, &c, range);
    hook->Report(hook_code, range, connection_id);
  } else {
    MatMulAccumulate(transposed, &a, &b, &c, nullptr);
  }
}

// Unlike the bias copy, this includes the rows of inactive entries.
void ClampSliceAtZero(ColumnSlice columns, int32_t n_outputs, int32_t batch_count,
                      float* output_block) {
  MatrixView c = RowsOf(output_block, n_outputs, batch_count, columns);
  MatrixClampMin(&c, &c, 0.0f);
}

void DnnActivationStage(int32_t activation, int32_t n_outputs, int32_t batch_count,
                        const int32_t* active, int32_t shard, int32_t num_shards,
                        float* output_block, float* scratch) {
  const ShardRange entries = ShardRows(batch_count, shard, num_shards);
  for (int32_t b = entries.begin; b < entries.begin + entries.count; ++b) {
    // The scratch row is chosen by entry, not by shard, so concurrent shards never share one.
    if (active[b] == 0) continue;
    float* row = output_block + static_cast<int64_t>(b) * n_outputs;
    MatrixView x = OneRow(row, n_outputs);
    switch (activation) {
      case SOFTMAX:
        Softmax(n_outputs, row, scratch + static_cast<int64_t>(b) * n_outputs);
        break;
      case LOGISTIC:
        MatrixSigmoid(&x, &x);
        break;
      case TANH:
        MatrixTanh(&x, &x);
        break;
      default:
        break;
    }
  }
}

}  // namespace qel
