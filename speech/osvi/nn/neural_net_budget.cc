#include "speech/osvi/nn/neural_net_budget.h"

#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/nn/engine_adapter.h"
#include "speech/osvi/nn/layer_extents.h"
#include "speech/osvi/nn/neural_net_state.h"

namespace osvi {
namespace {

// The state's record, counted at a size no target exceeds.
constexpr uint64_t kStateRecordBytes = 128;
static_assert(sizeof(NeuralNetState) <= kStateRecordBytes, "network state record");

uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Multiply-adds of one layer per run.
uint64_t LayerWork(const LayerData& layer, bool first, bool last) {
  const uint64_t in = NonNegative(layer.input_dimension);
  const uint64_t out = NonNegative(layer.output_dimension);
  const TwoDPatchData& p = layer.patch;
  const uint64_t patches = NonNegative(p.num_patches);
  const uint64_t depth = NonNegative(p.patch_node_depth);
  const uint64_t patch_size = NonNegative(p.patch_size);
  if (last) return SatMul(out, in);
  switch (layer.filter_type) {
    case kFilterDense:
      return SatMul(out, in);
    case kFilterLocalPatches:
      return SatMul(SatMul(patches, depth), patch_size);
    case kFilterSharedPatches:
    case kFilterStreamingConv:
      return first ? SatMul(SatMul(patches, depth), patch_size) : 0;
    case kFilterMaxPool:
      return SatMul(SatMul(patches, depth), NonNegative(p.patch_cols));
    case kFilterTemporal:
      return SatMul(NonNegative(layer.weights_stride), out);
    default:
      return 0;
  }
}

// The record, the outputs and the activation histories.
uint64_t OwnStateBytes(const NeuralNetData* data) {
  const uint64_t layers = NonNegative(data->num_layers);
  if (layers == 0 || data->layers == nullptr) return kStateRecordBytes;
  const uint64_t outputs = NonNegative(NeuralNetNumOutputs(data));
  uint64_t activations = 0;
  for (uint64_t i = 1; i < layers; ++i) {
    activations = SatAdd(activations, NonNegative(RoundUpTo(data->layers[i].input_dimension, 8)));
  }
  uint64_t bytes = kStateRecordBytes;
  bytes = SatAdd(bytes, SatMul(outputs, sizeof(int32_t) + sizeof(float) + sizeof(uint16_t)));
  bytes = SatAdd(bytes, activations);
  // One history pointer per later layer (8 bytes on every target counted),
  // two delay counters per layer.
  return SatAdd(bytes, SatMul(layers, 8 + 2 * sizeof(int16_t)));
}

}  // namespace

uint64_t NeuralNetStateBytes(const NeuralNetData* data) {
  // An engine network's state holds the engine's inference object besides.
  const uint64_t engine = data->model_type == kEngineNetwork
                              ? EngineConfigInferenceBytes(data->qel_nn_config_wrapper)
                              : 0;
  return SatAdd(OwnStateBytes(data), engine);
}

uint64_t NeuralNetRunWork(const NeuralNetData* data) {
  if (data->model_type == kEngineNetwork) {
    // The input scaled in, one engine step, the output function.
    return SatAdd(SatAdd(NonNegative(NeuralNetInputBufferSize(data)),
                         EngineConfigStepWork(data->qel_nn_config_wrapper)),
                  SatMul(NonNegative(NeuralNetNumOutputs(data)), 8));
  }
  const int32_t n = data->num_layers;
  if (data->model_type != kOwnNetwork || n < 1 || data->layers == nullptr) return 0;
  uint64_t work = 0;
  for (int32_t i = 0; i < n; ++i) {
    const LayerData& layer = data->layers[i];
    work = SatAdd(work, LayerWork(layer, i == 0, i == n - 1));
    // Each later layer's history moves by the outputs before it.
    if (i > 0) work = SatAdd(work, NonNegative(layer.input_dimension));
  }
  return SatAdd(work, SatMul(NonNegative(NeuralNetNumOutputs(data)), 8));
}

}  // namespace osvi
