// Endpointer model files for tests: a front end of non-overlapping 10 ms
// frames without noise suppression, and a two-layer int8 network whose speech
// posterior rises with loudness: silence (all features 0) scores 0, a tone
// saturates the first layer and scores 1.
#ifndef OSVI_ENDPOINTER_TESTING_ENDPOINTER_TEST_MODEL_H_
#define OSVI_ENDPOINTER_TESTING_ENDPOINTER_TEST_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/osvi/frontend/testing/plain_frontend_record.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/signals.h"

namespace osvi_testing {

// The front end is the base's: 4 channels, non-overlapping 10 ms frames, a
// window of one frame consumed one frame at a time.
struct EnergyModelOptions : PlainFrontendRecipe {
  float threshold = 0.5f;
  int32_t target_class = 0;
  // The state machine's record: absent fields take their defaults.
  Record machine;
  bool with_network = true;
  // First-layer inputs; 0 means the stacked window's size.
  int32_t network_inputs = 0;
  // When set, the speech output is this constant (output function 2, the
  // clamped last-layer value) instead of the loudness softmax.
  bool constant_posterior = false;
  int32_t posterior_value = 0;
  // delay_before_output of the first layer.
  int16_t first_layer_delay = 0;
  // The second layer reads this many outputs of the first (its history).
  int32_t second_layer_history = 1;
  // 1: the same network in the engine's format (model type 1), computing
  // the same values; it needs first_layer_delay 0 and second_layer_history 1.
  uint8_t network_model_type = 0;
  // With network_model_type 1: the clamped loudness passes through an
  // engine LSTM layer whose output follows it (about -0.8 over silence,
  // +0.8 over a tone, from the first frame of either) before the decision,
  // which is 64 + 60 x that output against 64. Silence and tones report as
  // with the own network. It needs a loudness posterior (not constant).
  bool engine_lstm = false;
};

// The longest steps a front end allows, for the ideal buffer's bounds: one
// channel of 2-second frames, 32768 samples at kLongStepSampleRate, and
// `stacker_step` frames a step (up to 32768, the window of the largest left
// context). 32768 frames are 2^31 bytes, one past the largest int.
constexpr int32_t kLongStepSampleRate = 16384;
EnergyModelOptions LongStepEnergyOptions(int32_t stacker_step);

Record EnergyFrontendConfig(const EnergyModelOptions& options);
Record EnergyNetwork(const EnergyModelOptions& options);
Record EnergyEndpointerConfig(const EnergyModelOptions& options);
// The whole file, without a model id.
Record EnergyEndpointerFile(const EnergyModelOptions& options);
Bytes EnergyEndpointerModel(const EnergyModelOptions& options = EnergyModelOptions());


}  // namespace osvi_testing

#endif  // OSVI_ENDPOINTER_TESTING_ENDPOINTER_TEST_MODEL_H_
