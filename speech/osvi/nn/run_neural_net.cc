/*
 * Carries one input window through a network, either layer by layer with the kernels or in one
 * call to the inference engine. In the layered path a due layer reads the history filled by the
 * layer before it and appends its outputs to the next one, so the state must come from
 * AllocNeuralNetState and be kept between calls. A layer that is not yet due ends the step there.
 * Both paths leave raw int32 values in last_layer_output, which the output function turns into the
 * returned result.
 */
#include "speech/osvi/nn/run_neural_net.h"

#include <cstring>

#include "speech/osvi/math/int_arith.h"
#include "speech/osvi/nn/engine_adapter.h"
#include "speech/osvi/nn/layer_arith.h"
#include "speech/osvi/nn/layer_kernels.h"
#include "speech/osvi/nn/output_functions.h"

namespace osvi {
namespace {

constexpr int32_t kPosteriorRange = 32768;

// Counts the step; true when the layer runs now.
bool LayerRunsThisStep(int i, const LayerData* layer, NeuralNetState* state) {
  // With delay 3 and a start of 0 the counts go 1, 2, 3 and the layer runs on the third call, then
  // on every third. A negative start only lengthens the first wait.
  const int16_t count = static_cast<int16_t>(state->delay_counts[i] + 1);
  state->delay_counts[i] = count;
  if (count < layer->delay_before_output) return false;
  state->delay_counts[i] = 0;
  return true;
}

// Where layer i writes its o new outputs: the last o positions of the next
// layer's input, after the history has moved o values toward the start. The
// streaming convolution keeps a history of its own and is not moved.
int8_t* PrepareOutputHistory(const NeuralNetData* data, NeuralNetState* state, int i) {
  const LayerData& layer = data->layers[i];
  int8_t* history = state->activations[i];
  const int32_t length = data->layers[i + 1].input_dimension;
  const int32_t o = layer.output_dimension;
  // With length 24 and 8 new outputs, values 8 to 23 move to 0 to 15 and the kernel writes from
  // 16. Source and target overlap, hence memmove. At equal lengths there is nothing to keep.
  if (length > o && layer.filter_type != kFilterStreamingConv) {
    std::memmove(history, history + o, static_cast<size_t>(length - o));
  }
  return history + (length - o);
}

void ClippedInt8(const int32_t* values, int32_t count, int32_t scale, uint16_t* out) {
  for (int32_t k = 0; k < count; ++k) {
    const int8_t v = ClampToInt8(DivideTruncating(values[k], scale));
    // Going through int16 extends the sign: -128 is stored as 65408, not 128.
    out[k] = static_cast<uint16_t>(static_cast<int16_t>(v));
  }
}

void ApplyOutputFunction(const NeuralNetData* data, NeuralNetState* state) {
  const int32_t scale = data->layers[data->num_layers - 1].output_scale;
  const int32_t* values = state->last_layer_output;
  const int32_t count = state->num_outputs;
  switch (data->output_function) {
    case kOutputFloatSoftmax:
      FloatSoftmax(values, count, scale, kPosteriorRange, state->output,
                   state->output_function_work);
      break;
    case kOutputFixedSoftmax:
      FixedSoftmax(values, count, scale, kPosteriorRange, state->output,
                   state->output_function_work);
      break;
    case kOutputClippedInt8:
      ClippedInt8(values, count, scale, state->output);
      break;
    case kOutputFixedSigmoid:
      FixedSigmoid(values, count, scale, kPosteriorRange, state->output,
                   state->output_function_work);
      break;
    default:
      break;  // the output is returned as it was
  }
}

const uint16_t* RunOwnNetwork(const int16_t* input, const NeuralNetData* data,
                              NeuralNetState* state) {
  const int n = data->num_layers;
  for (int i = 0; i < n; ++i) {
    const LayerData* layer = &data->layers[i];
    // Returning here leaves the later counters untouched, so a layer's counter counts outputs of
    // the layer before it, not calls. Layers that already ran keep their new outputs in the
    // histories.
    if (!LayerRunsThisStep(i, layer, state)) return nullptr;
    // Tested first because PrepareOutputHistory reads the record of layer i + 1, which the last
    // layer does not have.
    if (i == n - 1) {
      RunLastLayerKernel(state->activations[n - 2], layer, state->last_layer_output);
    } else if (i == 0) {
      RunFirstLayerKernel(input, layer, state->padded_input_patch_stride,
                          PrepareOutputHistory(data, state, 0));
    } else {
      RunInt8LayerKernel(state->activations[i - 1], layer, PrepareOutputHistory(data, state, i));
    }
  }
  ApplyOutputFunction(data, state);
  return state->output;
}

// Input features scaled down by layer 0's scale, the engine's outputs scaled
// up by qel_output_scale and saturated.
const uint16_t* RunEngineNetwork(const int16_t* input, const NeuralNetData* data,
                                 NeuralNetState* state) {
  float* engine_input = EngineInputBuffer(state->qel_engine_wrapper, 0);
  if (engine_input == nullptr) return nullptr;
  const int32_t inputs = EngineConfigInputs(data->qel_nn_config_wrapper);
  const float divisor = static_cast<float>(data->layers[0].output_scale);
  // Layer 0's output_scale serves here as the input divisor and must not be zero. The delay
  // counters play no part in this path.
  for (int32_t i = 0; i < inputs; ++i) engine_input[i] = static_cast<float>(input[i]) / divisor;
  EngineCompute(state->qel_engine_wrapper);
  const float* engine_output = EngineOutput(state->qel_engine_wrapper, 0);
  if (engine_output == nullptr) return nullptr;
  for (int32_t o = 0; o < state->num_outputs; ++o) {
    state->last_layer_output[o] = SaturateEngineOutput(engine_output[o] * data->qel_output_scale);
  }
  ApplyOutputFunction(data, state);
  return state->output;
}

}  // namespace

int32_t SaturateEngineOutput(float value) { return SaturatingToInt32(value); }

const uint16_t* RunNeuralNet(const int16_t* input, const NeuralNetData* data,
                             NeuralNetState* state) {
  if (data->model_type == kOwnNetwork) return RunOwnNetwork(input, data, state);
  if (data->model_type == kEngineNetwork) return RunEngineNetwork(input, data, state);
  // An unknown model type gives the same null as a held-back step.
  return nullptr;
}

}  // namespace osvi
