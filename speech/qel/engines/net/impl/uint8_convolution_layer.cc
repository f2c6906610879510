/*
 * Builds uint8 convolution layers and supplies the one stage they do differently from the base
 * convolution layer, the filtering. Create checks the record, constructs the layer and then
 * allocates its buffers, so a caller gets either a layer with all its buffers or null. FilterStage
 * reads the windows in patches_, quantizes them into quantized_patches_, writes the responses to
 * filter_output_ and adds the biases there. The factory passes its own quantization back end on to
 * Create.
 */
#include "speech/qel/engines/net/impl/uint8_convolution_layer.h"

#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/utils/matrix_ops.h"

namespace qel {

// The back end is kept by reference and must outlive the layer. The filter layout is read once
// here, which needs a non-null filter_matrix; Create therefore runs its record check before
// constructing.
Uint8ConvolutionLayer::Uint8ConvolutionLayer(const ConvolutionLayerConfig& config,
                                             int32_t max_batch_size, ConnectionList connections,
                                             int32_t layer_mode, int32_t frames, int32_t id,
                                             const QuantizationBackEnd& quantization)
    : ConvolutionLayer(config, max_batch_size, std::move(connections), layer_mode, frames, id),
      quantization_(quantization),
      filter_transposed_(config.filter_matrix->layout == 1) {}

bool Uint8ConvolutionLayer::AllocateUint8Convolution() {
  // The byte buffer holds one byte per float in patches_, so the base class has to size patches_
  // first; if that fails, the second allocation is not tried.
  return AllocateConvolution() && quantized_patches_.Allocate(patches_.size());
}

std::unique_ptr<Layer> Uint8ConvolutionLayer::Create(const ConvolutionLayerConfig& config,
                                                     int32_t max_batch_size,
                                                     ConnectionList connections,
                                                     int32_t layer_mode, int32_t frames,
                                                     int32_t id,
                                                     const QuantizationBackEnd& quantization) {
  if (!ConvolutionRecordUsable(config, id, TYPE_UINT8)) return nullptr;
  // The constructor is private, which rules out std::make_unique. With nothrow a failed allocation
  // gives null, handled below together with failed buffers.
  std::unique_ptr<Uint8ConvolutionLayer> layer(new (std::nothrow) Uint8ConvolutionLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id, quantization));
  if (layer == nullptr || !layer->AllocateUint8Convolution()) {
    LOG(ERROR) << "Unable to allocate the buffers of convolution layer " << id << ".";
    return nullptr;
  }
  return layer;
}

void Uint8ConvolutionLayer::FilterStage(int32_t batch_count, const int32_t* active,
                                        int32_t shard, int32_t num_shards, ComputeHook* hook) {
  // The quantization buffer is layer-wide: the whole stage runs on the last
  // shard, the one the runner computes on its own thread.
  if (shard != num_shards - 1) return;
  const int32_t length = config_.filter_dimension;
  const int32_t n_filters = config_.n_filters;
  // Each batch entry owns n_convolutions consecutive rows: 3 entries with 4 convolutions give 12
  // rows.
  const int32_t rows = batch_count * config_.n_convolutions;
  const MatrixView windows{patches_.data(), length, rows, 0, 0, length, rows};
  MatrixView responses{filter_output_.data(), n_filters, rows, 0, 0, n_filters, rows};
  // Also covers a batch count of 0, whose range could not be taken.
  if (MatrixIsZero(&windows)) {
    // No product is computed on this path, so without the clearing the biases would be added to
    // responses left from an earlier call.
    MatrixZero(&responses);
  } else {
    float patches_min, patches_max;
    quantization_.percentile_range(patches_.data(), rows * length, 100.0f, batch_count, active,
                                   quantized_patches_.data(), &patches_min, &patches_max);
    // The filters' range is stored with the record, while the windows' range is found anew on each
    // call; each range must travel with its own bytes.
    const MatrixField& filter = *config_.filter_matrix;
    // Responses (rows x n_filters) = the filters (filter_dimension x
    // n_filters, or stored by filter) applied to the quantized windows.
    quantization_.quantized_matmul(filter_transposed_, false, false, n_filters, rows, length,
                                   filter.uint8_values(), filter.range_min, filter.range_max,
                                   quantized_patches_.data(), patches_min, patches_max,
                                   filter_output_.data());
  }
  // Shared by both branches: when all windows are zero, the active rows end up holding exactly the
  // biases.
  AddBiasesToActiveRows(0, rows, active);
}

std::unique_ptr<Layer> Uint8ConvolutionLayerFactory::Create(const ConvolutionLayerConfig& config,
                                                            int32_t max_batch_size,
                                                            ConnectionList connections,
                                                            int32_t layer_mode, int32_t frames,
                                                            int32_t id) const {
  return Uint8ConvolutionLayer::Create(config, max_batch_size, std::move(connections),
                                       layer_mode, frames, id, quantization_);
}

bool Uint8ConvolutionLayerFactory::Matches(const ConvolutionLayerConfig& config) const {
  // Only the weight type is looked at, so a matching record can still get null from Create.
  return config.weight_type == TYPE_UINT8;
}

}  // namespace qel
