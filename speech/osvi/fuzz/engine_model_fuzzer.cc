// An engine network's bytes as a model-type-1 network of the speech library
// uses them: loaded through the adapter (with the version update and the
// caps on what it would hold), an inference object built on it (one batch
// entry, one thread, one frame), a fixed input computed twice with a reset
// between, every output read, everything freed.
#include <cstddef>
#include <cstdint>

#include "speech/osvi/fuzz/fuzz_input.h"
#include "speech/osvi/nn/engine_adapter.h"

namespace {

// Reads every output value, so that an output shorter than the network's
// width is an out-of-bounds read for AddressSanitizer. Only a network
// without outputs may have no output buffer.
void ReadOutputs(osvi::EngineWrapper* inference, int32_t outputs) {
  const float* output = osvi::EngineOutput(inference, 0);
  if (output == nullptr) {
    if (outputs > 0) __builtin_trap();
    return;
  }
  volatile float sum = 0.0f;
  for (int32_t i = 0; i < outputs; ++i) sum = sum + output[i];
  (void)sum;
}

// As the speech library runs a step: the input written, computed, the
// output read. Only a network without inputs may have no input buffer (the
// library then runs nothing).
void Step(osvi::EngineWrapper* inference, int32_t inputs, int32_t outputs) {
  float* input = osvi::EngineInputBuffer(inference, 0);
  if (input == nullptr) {
    if (inputs > 0) __builtin_trap();
    return;
  }
  for (int32_t i = 0; i < inputs; ++i) input[i] = static_cast<float>((i * 37) % 23 - 11) * 0.25f;
  osvi::EngineCompute(inference);
  ReadOutputs(inference, outputs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The speech library hands the engine an aligned copy inside its model.
  osvi_fuzz::AlignedCopy model(data, size);
  osvi::EngineWrapper* config =
      osvi::LoadEngineConfig(model.data(), static_cast<uint32_t>(model.size()));
  if (config == nullptr) return 0;
  const int32_t inputs = osvi::EngineConfigInputs(config);
  const int32_t outputs = osvi::EngineConfigOutputs(config);
  osvi::EngineWrapper* inference = osvi::NewEngineWrapper(config, 1, 1, 1);
  if (inference != nullptr) {
    Step(inference, inputs, outputs);
    osvi::EngineResetState(inference);
    Step(inference, inputs, outputs);
    osvi::DeleteEngineWrapper(inference);
  }
  osvi::DeleteEngineWrapper(config);
  return 0;
}
