/*
 * Loads engine networks, builds inference objects from them and forwards calls to those objects
 * through opaque holders. LoadEngineConfig parses the bytes, checks the memory and step cost
 * against the caps and keeps both figures in the holder. NewEngineWrapper then builds an inference
 * object from that configuration in a second holder, which the buffer, compute and reset calls
 * work on. Both kinds of holder are released through DeleteEngineWrapper, and a holder of the
 * wrong kind is treated like a null one.
 */
#include "speech/osvi/nn/engine_adapter.h"

#include <memory>
#include <new>

#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/nn/engine_budget.h"
#include "speech/osvi/nn/neural_net_state.h"
#include "speech/qel/engines/net/impl/inference_engine.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/network_config_loader.h"
#include "speech/qel/engines/net/neural_network_config.h"

namespace osvi {

// A holder keeps exactly one engine object: a loaded configuration (with
// what its inference object will hold and the work of its step) or an
// inference object.
struct EngineWrapper {
  qel::NeuralNetworkConfig* config;
  qel::InferenceEngine* inference;
  // Both figures are set only after a configuration passes the caps; they stay 0 in an inference
  // holder.
  uint64_t inference_bytes;
  uint64_t step_work;
};

namespace {

EngineWrapper* NewHolder() {
  // Both pointers start null, so DeleteEngineWrapper can release a holder that was only partly
  // filled.
  return new (std::nothrow) EngineWrapper{nullptr, nullptr, 0, 0};
}

// Loads `size` bytes into `config`; the loader's answer.
int LoadInto(qel::NeuralNetworkConfig* config, const uint8_t* bytes, uint32_t size) {
  // Owned here so that the loader is freed on each way out, including an exception from Load.
  std::unique_ptr<qel::NetworkConfigLoader> loader(qel::CreateNetworkConfigLoader(config));
  if (loader == nullptr) return qel::kLoadReadFailed;
  speech_data::BufferInputStream stream(bytes, size);
  return loader->Load(&stream);
}

}  // namespace

// The caller owns the returned holder. Every failure after the holder exists goes through
// DeleteEngineWrapper, which frees a partly loaded configuration too.
EngineWrapper* LoadEngineConfig(const uint8_t* bytes, uint32_t size) {
  EngineWrapper* holder = NewHolder();
  if (holder == nullptr) return nullptr;
  holder->config = new (std::nothrow) qel::NeuralNetworkConfig();
  // Starting from a failure lets a configuration that could not be allocated take the same cleanup
  // path as bytes that could not be read.
  int answer = qel::kLoadReadFailed;
  if (holder->config != nullptr) {
    try {
      answer = LoadInto(holder->config, bytes, size);
    } catch (...) {
      answer = qel::kLoadReadFailed;
    }
  }
  if (answer != qel::kLoadSucceeded) {
    DeleteEngineWrapper(holder);
    return nullptr;
  }
  // Its widths are counted before anything of the inference object exists.
  ResourceBudget budget;
  budget.bytes = EngineNetworkBytes(*holder->config);
  budget.work_per_sample = 0;  // the caller knows how often a step runs
  budget.work_per_step = EngineNetworkStepWork(*holder->config);
  if (!BudgetWithinCaps("Engine network", &budget, kMaxStateBytes)) {
    DeleteEngineWrapper(holder);
    return nullptr;
  }
  holder->inference_bytes = budget.bytes;
  holder->step_work = budget.work_per_step;
  return holder;
}

uint64_t EngineConfigInferenceBytes(const EngineWrapper* config) {
  return config == nullptr ? 0 : config->inference_bytes;
}

uint64_t EngineConfigStepWork(const EngineWrapper* config) {
  return config == nullptr ? 0 : config->step_work;
}

int32_t EngineConfigInputs(const EngineWrapper* config) {
  // An inference holder has a null config pointer, so it reports 0 instead of being dereferenced.
  if (config == nullptr || config->config == nullptr) return 0;
  return config->config->n_inputs;
}

int32_t EngineConfigOutputs(const EngineWrapper* config) {
  if (config == nullptr || config->config == nullptr) return 0;
  return config->config->n_outputs;
}

// Returns a bare object that the caller must delete; NewEngineWrapper puts it in a holder for that
// purpose. The configuration is only read and stays with its owner.
qel::InferenceEngine* CreateEngineInference(const qel::NeuralNetworkConfig* config,
                                            int32_t max_batch_size, int32_t num_threads,
                                            int32_t frames) {
  // The layer factories must have been registered at load.
  if (config == nullptr || !qel::LayerFactoriesRegistered()) return nullptr;
  // Declared outside the try block so that the delete below can reach it. If the constructor or
  // its allocation throws, the pointer is still null and the delete does nothing; if Init returns
  // false or throws, the delete frees the object.
  qel::NeuralNetworkInference* inference = nullptr;
  try {
    inference = new qel::NeuralNetworkInference(max_batch_size, num_threads, frames);
    if (inference->Init(*config)) return inference;
  } catch (...) {
  }
  delete inference;
  return nullptr;
}

EngineWrapper* NewEngineWrapper(const EngineWrapper* config, int32_t max_batch_size,
                                int32_t num_threads, int32_t frames) {
  if (config == nullptr || config->config == nullptr) return nullptr;
  EngineWrapper* holder = NewHolder();
  if (holder == nullptr) return nullptr;
  holder->inference = CreateEngineInference(config->config, max_batch_size, num_threads, frames);
  if (holder->inference == nullptr) {
    // A plain delete is enough, since this holder owns nothing yet.
    delete holder;
    return nullptr;
  }
  return holder;
}

void DeleteEngineWrapper(EngineWrapper* holder) {
  if (holder == nullptr) return;
  // At most one of the two pointers is set in a finished holder, and deleting a null pointer has
  // no effect, so no test for the kind is needed.
  delete holder->inference;
  delete holder->config;
  delete holder;
}

void EngineResetState(EngineWrapper* inference) {
  // A configuration holder has no inference object and is ignored here, as in the input, output
  // and compute calls below.
  if (inference == nullptr || inference->inference == nullptr) return;
  inference->inference->ResetState();
}

float* EngineInputBuffer(EngineWrapper* inference, int32_t index) {
  if (inference == nullptr || inference->inference == nullptr) return nullptr;
  return inference->inference->GetInputBuffer(index);
}

const float* EngineOutput(EngineWrapper* inference, int32_t index) {
  if (inference == nullptr || inference->inference == nullptr) return nullptr;
  return inference->inference->GetOutput(index);
}

void EngineCompute(EngineWrapper* inference) {
  if (inference == nullptr || inference->inference == nullptr) return;
  inference->inference->Compute(0);
}

void ResetEngineNetState(NeuralNetState* state) {
  // A null wrapper marks a network that does not run on the engine, so its state is left as it is.
  if (state != nullptr && state->qel_engine_wrapper != nullptr) {
    EngineResetState(state->qel_engine_wrapper);
  }
}

}  // namespace osvi
