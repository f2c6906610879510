// The quantized product step every uint8 layer shares, and the byte buffer
// it quantizes into. A uint8 layer runs its quantized stages whole on the
// last shard (its buffers are layer-wide), so these work on whole frame
// blocks: batch-count rows of the layer's width.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_UINT8_STAGES_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_UINT8_STAGES_H_

#include <cstdint>

#include "speech/qel/engines/net/impl/quantization_back_end.h"
#include "speech/qel/engines/net/matrix_field.h"

namespace qel {

// An owned block of bytes, allocated without exceptions and zeroed.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Replaces the block by `count` zeroed bytes (none for 0); false, with the
  // old block kept, when count is negative, above the engine's buffer cap or
  // cannot be had.
  bool Allocate(int64_t count);
  uint8_t* data() { return data_; }
  int64_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

// A uint8 weight matrix of `inner` x n_outputs logical elements, element
// (k, j) at k x n_outputs + j, or, transposed, stored as n_outputs rows of
// `inner` bytes.
struct Uint8Weights {
  const uint8_t* values;
  float range_min;
  float range_max;
  bool transposed;
};
Uint8Weights Uint8WeightsOf(const MatrixField& matrix);

// Buffers a uint8 layer quantizes into: `quantized` holds batch-count rows
// of the input's width, `product` batch-count rows of n_outputs floats.
struct QuantizedScratch {
  uint8_t* quantized;
  float* product;
};

// output_block += input_block x weights over all batch-count rows, through
// the quantization of `quantization`: nothing when every input value is 0;
// otherwise the input is quantized with one range over the active entries
// (inactive entries' bytes zeroed), multiplied by the weights in integers
// into scratch.product, and added.
void AddQuantizedProduct(const QuantizationBackEnd& quantization, const Uint8Weights& weights,
                         const float* input_block, int32_t inner, int32_t n_outputs,
                         int32_t batch_count, const int32_t* active, QuantizedScratch scratch,
                         float* output_block);

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_UINT8_STAGES_H_
