/*
 * Builds the memory one network keeps between steps and puts it back to its starting condition on
 * request. Allocation takes the sizes from the layer records, refuses layers that do not chain,
 * then draws the buffers from the arena and points each layer's input history into one shared
 * block. The starting delay counters are worked out once and kept in the state, and a reset copies
 * them over the running counters, so allocation ends with that same reset. An engine network also
 * gets an inference object that is created without the arena and has its own release call.
 */
#include "speech/osvi/nn/neural_net_state.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/nn/layer_extents.h"

namespace osvi {
namespace {

bool FitsInt16(int64_t v) { return v >= -32768 && v <= 32767; }

// Each later layer reads the history of the one before: at least one output,
// and (unless it takes partial input) a whole number of them.
bool ComputeDelays(const FrontendToNNInputData* stacker, const NeuralNetData* data,
                   int16_t* initial_delays) {
  const LayerData& first = data->layers[0];
  int64_t delay0 = 0;
  if (first.delay_before_output != 0 && first.use_partial_input != 1) {
    const int64_t left = stacker != nullptr ? stacker->stacked_frame_left_context : 0;
    const int64_t right = stacker != nullptr ? stacker->stacked_frame_right_context : 0;
    // The counter starts low enough for the first run to see a full window. With delay 1 and
    // contexts 3 and 1 the start is 1 - 3 - 1 - 1 = -4, and five counted steps bring it to 1.
    // Later runs restart from 0 and come at every step.
    delay0 = first.delay_before_output - left - right - 1;
    // A delay equal to the window gives 0 and passes; one frame more gives 1 and is refused.
    if (delay0 > 0) {
      std::fprintf(stderr, "Layer 0 delay_before_output %d exceeds its window of %lld frames.\n",
                   first.delay_before_output, static_cast<long long>(left + right + 1));
      return false;
    }
  }
  if (!FitsInt16(delay0)) {
    std::fprintf(stderr, "Layer 0 initial delay %lld does not fit in 16 bits.\n",
                 static_cast<long long>(delay0));
    return false;
  }
  initial_delays[0] = static_cast<int16_t>(delay0);
  for (int i = 1; i < data->num_layers; ++i) {
    const LayerData& layer = data->layers[i];
    const int32_t c = data->layers[i - 1].output_dimension;
    int64_t delay = 0;
    // The zero test also guards the remainder and the division below.
    if (c != 0 && layer.use_partial_input != 1) {
      if (layer.input_dimension % c != 0) {
        std::fprintf(stderr,
                     "Layer %d input_dimension %d is not a multiple of the %d outputs before it.\n",
                     i, layer.input_dimension, c);
        return false;
      }
      // The first run comes once the history is full: 24 inputs fed by 8 outputs with delay 0
      // start at -3, and the third output brings the counter to 0.
      delay = static_cast<int64_t>(layer.delay_before_output) - layer.input_dimension / c;
    }
    if (!FitsInt16(delay)) {
      std::fprintf(stderr, "Layer %d initial delay %lld does not fit in 16 bits.\n", i,
                   static_cast<long long>(delay));
      return false;
    }
    initial_delays[i] = static_cast<int16_t>(delay);
  }
  return true;
}

template <typename T>
bool AllocZeroed(int64_t count, int round_to, T** out, const char* field, MemoryArena* arena) {
  if (AllocArrayOf(0, count, round_to, 16, out, arena)) return true;
  std::fprintf(stderr, "Failed to alloc NeuralNetState.%s.\n", field);
  return false;
}

}  // namespace

NeuralNetState* AllocNeuralNetState(const FrontendToNNInputData* stacker_data,
                                    const NeuralNetData* data, MemoryArena* arena) {
  // The last layer reads activations[n - 2], so a network needs at least two layers.
  if (data == nullptr || data->num_layers < 2) return nullptr;
  NeuralNetState* state =
      static_cast<NeuralNetState*>(ArenaAlloc(arena, 16, sizeof(NeuralNetState), 1));
  if (state == nullptr) {
    std::fprintf(stderr, "Failed to alloc NeuralNetState.\n");
    return nullptr;
  }
  const int n = data->num_layers;
  state->num_outputs = NeuralNetNumOutputs(data);
  int64_t activations_size = 0;
  for (int i = 1; i < n; ++i) {
    const LayerData& layer = data->layers[i];
    const int32_t previous = data->layers[i - 1].output_dimension;
    // New outputs go to position input_dimension - previous of the history; a shorter history
    // would put that before its start.
    if (layer.input_dimension < previous) {
      std::fprintf(stderr, "Layer %d input_dimension %d is below the %d outputs before it.\n", i,
                   layer.input_dimension, previous);
      return nullptr;
    }
    // This rounding must match the one that places the pointers below, or the histories would
    // overlap or run past the block. Inputs of 37 and 10 take 40 + 16 = 56 bytes.
    activations_size += RoundUpTo(layer.input_dimension, 8);
  }
  state->activations_buffer_size = static_cast<int32_t>(activations_size);
  state->num_layers = static_cast<uint16_t>(n);
  if (stacker_data != nullptr && !StackerWindowFitsNetwork(stacker_data, data)) return nullptr;
  if (!AllocZeroed(state->num_outputs, 1, &state->last_layer_output, "last_layer_output",
                   arena) ||
      !AllocZeroed(activations_size, 8, &state->activations_buffer, "activations_buffer",
                   arena) ||
      !AllocZeroed(n - 1, 1, &state->activations, "activations", arena) ||
      !AllocZeroed(n, 1, &state->delay_counts, "delay_counts", arena) ||
      !AllocZeroed(n, 1, &state->initial_delays, "initial_delays", arena) ||
      !AllocZeroed(state->num_outputs, 1, &state->output_function_work, "output_function_work",
                   arena) ||
      !AllocZeroed(state->num_outputs, 1, &state->output, "output", arena)) {
    return nullptr;
  }
  int64_t offset = 0;
  for (int i = 0; i < n - 1; ++i) {
    state->activations[i] = state->activations_buffer + offset;
    offset += RoundUpTo(data->layers[i + 1].input_dimension, 8);
  }
  if (!ComputeDelays(stacker_data, data, state->initial_delays)) return nullptr;
  state->padded_input_patch_stride = PaddedInputPatchStride(&data->layers[0]);
  state->qel_engine_wrapper = nullptr;
  if (data->model_type == kEngineNetwork) {
    // Created after the other steps that can fail, so no error return has to delete it.
    state->qel_engine_wrapper = NewEngineWrapper(data->qel_nn_config_wrapper, 1, 1, 1);
    if (state->qel_engine_wrapper == nullptr) {
      std::fprintf(stderr, "Failed to create the engine network's inference object.\n");
      return nullptr;
    }
  }
  // This is what first fills delay_counts, so it has to follow ComputeDelays.
  ResetNeuralNetState(state);
  return state;
}

bool StackerWindowFitsNetwork(const FrontendToNNInputData* stacker_data,
                              const NeuralNetData* data) {
  if (stacker_data->window_size <= NeuralNetInputSize(data)) return true;
  std::fprintf(stderr, "The stacked window of %d values exceeds the network input of %d.\n",
               stacker_data->window_size, NeuralNetInputSize(data));
  return false;
}

void ResetNeuralNetState(NeuralNetState* state) {
  const size_t outputs = state->num_outputs > 0 ? static_cast<size_t>(state->num_outputs) : 0;
  if (outputs > 0) {
    std::memset(state->last_layer_output, 0, outputs * sizeof(int32_t));
    std::memset(state->output_function_work, 0, outputs * sizeof(float));
    std::memset(state->output, 0, outputs * sizeof(uint16_t));
  }
  if (state->activations_buffer_size > 0) {
    std::memset(state->activations_buffer, 0,
                static_cast<size_t>(RoundUpTo(state->activations_buffer_size, 8)));
  }
  // The counters restart from their initial values, not from 0, so layers wait again until the
  // zeroed histories hold enough new outputs.
  std::memcpy(state->delay_counts, state->initial_delays, state->num_layers * sizeof(int16_t));
}

void ReleaseNeuralNetStateEngine(NeuralNetState* state) {
  if (state == nullptr || state->qel_engine_wrapper == nullptr) return;
  DeleteEngineWrapper(state->qel_engine_wrapper);
  // Clearing the pointer turns a second release into a no-op.
  state->qel_engine_wrapper = nullptr;
}

}  // namespace osvi

