// The stage bodies of the fully connected (DNN) layers, as free functions
// over one frame block, so that every build of the layer classes (plain and
// NEON) runs the same code. A frame block is the [batch entry][value] rows
// of one frame: batch-count rows of the layer's width.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_DNN_STAGES_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_DNN_STAGES_H_

#include <cstdint>

#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/matrix_field.h"

namespace qel {

// 2 for SOFTMAX, LOGISTIC and TANH (an activation stage follows the affine
// one); 1 for LINEAR, RECTIFIED_LINEAR and every other value.
int32_t DnnNumStages(int32_t activation);

// Output columns [begin, begin + count) of the rows of one frame block.
struct ColumnSlice {
  int32_t begin;
  int32_t count;
};

// Copies biases[columns] into the slice of every active entry's row.
void CopyBiasesToActiveRows(const float* biases, ColumnSlice columns, int32_t n_outputs,
                            int32_t batch_count, const int32_t* active, float* output_block);

// output_block[:, columns] += input_block x weights[:, columns], over all
// batch-count rows, the weights read transposed when their layout is 1
// (stored as n_outputs rows of `inner` values). With a hook, the product's
// range is reported as (hook_code, {min, max}, connection_id).
void AddFloatProduct(const MatrixField& weights, const float* input_block, int32_t inner,
                     ColumnSlice columns, int32_t n_outputs, int32_t batch_count,
                     float* output_block, ComputeHook* hook, int32_t connection_id,
                     int32_t hook_code = 12);

// max(x, 0) over the slice of all batch-count rows.
void ClampSliceAtZero(ColumnSlice columns, int32_t n_outputs, int32_t batch_count,
                      float* output_block);

// Stage 1: the activation that `activation` names (SOFTMAX leaves
// log-softmax values; any value other than 2, 3 and 4 does nothing), in
// place on this shard's active entries. `scratch` holds max_batch_size rows
// of n_outputs floats, one per entry.
void DnnActivationStage(int32_t activation, int32_t n_outputs, int32_t batch_count,
                        const int32_t* active, int32_t shard, int32_t num_shards,
                        float* output_block, float* scratch);

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_DNN_STAGES_H_
