// The one boundary between the speech library's networks and the inference
// engine: networks whose model_type is 1 are stored in the engine's own
// format (the qel_model bytes of their NeuralNetConfig) and run through these
// free functions over opaque heap holders. A holder is a heap cell that owns
// one engine object (a loaded configuration or an inference object); a null
// holder stands for no object.
//
// No C++ exception leaves these functions: the engine allocates without
// exceptions where a model sizes the request, and the adapter turns anything
// else that could throw into its failure result.
#ifndef OSVI_NN_ENGINE_ADAPTER_H_
#define OSVI_NN_ENGINE_ADAPTER_H_

#include <cstdint>

namespace qel {
class NeuralNetworkConfig;
class InferenceEngine;
}  // namespace qel

namespace osvi {

struct NeuralNetState;

// Holder of a loaded network configuration or of an inference object.
struct EngineWrapper;

// Loads an engine network configuration (with the version update) from
// `size` bytes; null when the bytes cannot be used, or (after a line on
// standard error) when its inference object would hold more than the state
// cap or its step take more than the step cap of data/resource_caps.h.
// Nothing is kept of the bytes.
EngineWrapper* LoadEngineConfig(const uint8_t* bytes, uint32_t size);

// For a loaded configuration: what its inference object will hold (an upper
// estimate, engine_budget.h) and the work of one step; 0 for a null holder.
uint64_t EngineConfigInferenceBytes(const EngineWrapper* config);
uint64_t EngineConfigStepWork(const EngineWrapper* config);

// The configuration's input and output counts; 0 for a null holder.
int32_t EngineConfigInputs(const EngineWrapper* config);
int32_t EngineConfigOutputs(const EngineWrapper* config);

// An inference object for a loaded configuration, or null. The speech
// library passes 1, 1, 1, so the engine never starts a thread.
EngineWrapper* NewEngineWrapper(const EngineWrapper* config, int32_t max_batch_size,
                                int32_t num_threads, int32_t frames);
qel::InferenceEngine* CreateEngineInference(const qel::NeuralNetworkConfig* config,
                                            int32_t max_batch_size, int32_t num_threads,
                                            int32_t frames);

// Deletes the holder's object and the holder; either kind, null ignored.
void DeleteEngineWrapper(EngineWrapper* holder);

void EngineResetState(EngineWrapper* inference);
// Input buffer `index` (the library uses 0) and output `index`; null without
// an object.
float* EngineInputBuffer(EngineWrapper* inference, int32_t index);
const float* EngineOutput(EngineWrapper* inference, int32_t index);
void EngineCompute(EngineWrapper* inference);

// Resets an engine network's inference state; nothing for own networks.
void ResetEngineNetState(NeuralNetState* state);

}  // namespace osvi

#endif  // OSVI_NN_ENGINE_ADAPTER_H_
