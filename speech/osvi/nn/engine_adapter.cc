// The adapter without an engine behind it. Every entry point keeps its real
// contract for the inputs it can receive: loading fails cleanly (nothing is
// allocated), and functions on holders accept the null holders that are all
// a caller can have.
#include "speech/osvi/nn/engine_adapter.h"

#include <cstdio>

#include "speech/osvi/nn/neural_net_state.h"

namespace osvi {

// The engine object behind a holder; filled once the engine exists.
struct EngineWrapper {
  void* object;
};

EngineWrapper* LoadEngineConfig(const uint8_t* bytes, uint32_t size) {
  std::fprintf(stderr, "Engine networks are not supported by this build (%u bytes refused).\n",
               static_cast<unsigned>(size));
  return nullptr;
}

int32_t EngineConfigInputs(const EngineWrapper* config) { return 0; }

int32_t EngineConfigOutputs(const EngineWrapper* config) { return 0; }

EngineWrapper* NewEngineWrapper(const EngineWrapper* config, int32_t max_batch_size,
                                int32_t num_threads, int32_t frames) {
  return nullptr;
}

qel::InferenceEngine* CreateEngineInference(const qel::NeuralNetworkConfig* config,
                                            int32_t max_batch_size, int32_t num_threads,
                                            int32_t frames) {
  return nullptr;
}

void DeleteEngineWrapper(EngineWrapper* holder) { delete holder; }

void EngineResetState(EngineWrapper* inference) {}

float* EngineInputBuffer(EngineWrapper* inference, int32_t index) { return nullptr; }

const float* EngineOutput(EngineWrapper* inference, int32_t index) { return nullptr; }

void EngineCompute(EngineWrapper* inference) {}

void ResetEngineNetState(NeuralNetState* state) {
  if (state != nullptr && state->qel_engine_wrapper != nullptr) {
    EngineResetState(state->qel_engine_wrapper);
  }
}

}  // namespace osvi
