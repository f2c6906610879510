// Per-recognizer (or per-endpointer) state of one small network: the output
// histories of its layers, its delay counters and its output buffers.
#ifndef OSVI_NN_NEURAL_NET_STATE_H_
#define OSVI_NN_NEURAL_NET_STATE_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/nn/engine_adapter.h"
#include "speech/osvi/nn/neural_net_data.h"

namespace osvi {

struct FrontendToNNInputData;

struct NeuralNetState {
  int32_t* last_layer_output;       // num_outputs raw accumulators of the last layer
  int32_t activations_buffer_size;  // inputs of layers 1 .. n-1, each raised to 8
  int8_t* activations_buffer;
  uint16_t num_layers;
  int8_t** activations;    // n - 1: activations[i] is the input of layer i + 1
  int16_t* delay_counts;   // n
  int16_t* initial_delays;  // n: counter values after a reset
  int32_t padded_input_patch_stride;
  EngineWrapper* qel_engine_wrapper;  // engine networks only
  int32_t num_outputs;
  float* output_function_work;  // num_outputs
  uint16_t* output;             // num_outputs: the network's result
};

// Builds the state of a network whose input windows come from
// `stacker_data` (its contexts set the first layer's initial delay; null
// stands for zero contexts, as for the endpointer). Refuses, with a line on
// standard error, layer sizes that do not chain and a stacked window larger
// than the network input. Returns null on failure. An engine network's state
// must be released with ReleaseNeuralNetStateEngine before the arena is
// freed.
NeuralNetState* AllocNeuralNetState(const FrontendToNNInputData* stacker_data,
                                    const NeuralNetData* data, MemoryArena* arena);

// Whether the windows of `stacker_data` fit the network's input: a window
// copy writes window_size values into an input of NeuralNetInputSize. Prints
// the refusal. AllocNeuralNetState checks this; a caller that stacks with
// data it does not pass there (the endpointer) checks it itself.
bool StackerWindowFitsNetwork(const FrontendToNNInputData* stacker_data,
                              const NeuralNetData* data);

// Zeroes the histories and outputs and restarts the delay counters. An
// engine network's inference state is left as it is (ResetEngineNetState).
void ResetNeuralNetState(NeuralNetState* state);

// Deletes an engine network's inference holder; null states or holders are
// ignored.
void ReleaseNeuralNetStateEngine(NeuralNetState* state);

}  // namespace osvi

#endif  // OSVI_NN_NEURAL_NET_STATE_H_
