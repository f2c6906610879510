/*
 * Multiplies a block of float inputs by byte weights and adds the float result to an output block.
 * The caller lends the scratch space, so this code allocates nothing per product; a ByteBuffer
 * sized beforehand can supply the byte part. Uint8Weights only points at a matrix's bytes and must
 * not outlive them.
 */
#include "speech/qel/engines/net/impl/uint8_stages.h"

#include <cstdlib>
#include <cstring>

#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/utils/matrix_ops.h"

namespace qel {

ByteBuffer::~ByteBuffer() { std::free(data_); }

bool ByteBuffer::Allocate(int64_t count) {
  if (count < 0 || count > kMaxBufferElements) return false;
  uint8_t* block = nullptr;
  if (count > 0) {
    block = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count), 1));
    if (block == nullptr) return false;
  }
  // Freed only once the new block is in hand. For a count of 0 block is still null, so data_ ends
  // up null as well.
  std::free(data_);
  data_ = block;
  size_ = count;
  return true;
}

Uint8Weights Uint8WeightsOf(const MatrixField& matrix) {
  return Uint8Weights{matrix.uint8_values(), matrix.range_min, matrix.range_max,
                      matrix.layout == 1};
}

void AddQuantizedProduct(const QuantizationBackEnd& quantization, const Uint8Weights& weights,
                         const float* input_block, int32_t inner, int32_t n_outputs,
                         int32_t batch_count, const int32_t* active, QuantizedScratch scratch,
                         float* output_block) {
  // The cast only satisfies MatrixView's pointer type; this view is used for the zero test alone.
  const MatrixView input{const_cast<float*>(input_block), inner, batch_count, 0, 0, inner,
                         batch_count};
  // Also covers an empty block (no entries or no inputs), which the range
  // could not be taken of.
  if (MatrixIsZero(&input)) return;
  float input_min, input_max;
  quantization.percentile_range(input_block, batch_count * inner, 100.0f, batch_count, active,
                                scratch.quantized, &input_min, &input_max);
  // c (batch-count rows of n_outputs) = weights (inner x n_outputs, or
  // stored by output rows) applied to the quantized rows.
  quantization.quantized_matmul(weights.transposed, false, false, n_outputs, batch_count, inner,
                                weights.values, weights.range_min, weights.range_max,
                                scratch.quantized, input_min, input_max, scratch.product);
  MatrixView product{scratch.product, n_outputs, batch_count, 0, 0, n_outputs, batch_count};
  MatrixView output{output_block, n_outputs, batch_count, 0, 0, n_outputs, batch_count};
  // The output is both an operand and the destination, so successive calls accumulate on the
  // biases or products already there.
  MatrixAdd(&output, &product, &output);
}

}  // namespace qel
