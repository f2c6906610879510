// Hotword model files for tests, written with the record writer, and the
// audio that drives them.
//
// The networks are "energy-keyed": the first layer sums the features of the
// stacked window into one loudness value L (0 .. 127), and the last layer
// has two outputs with opposite weights, L - knee and knee - L, under a
// fixed-point softmax, so the first output's posterior is about 0 in
// silence and about 1 for a tone. Tone bursts at chosen sample offsets then
// drive firings deterministically, and the smoothing window sets how high a
// short burst can score. The speaker-id network sums the low and the high
// half of the channels separately, so that tones of different pitch give
// d-vectors of different direction.
//
//   HotwordModelOptions options;
//   options.fine.phrases[0].threshold = 0.9f;
//   Bytes model = HotwordModel(options);
//   std::vector<int16_t> audio = ToneBursts(16000, {{4800, 960}});
#ifndef OSVI_HOTWORD_TESTING_HOTWORD_MODEL_BUILDER_H_
#define OSVI_HOTWORD_TESTING_HOTWORD_MODEL_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/osvi/nn/testing/test_network.h"
#include "speech/osvi/frontend/testing/plain_frontend_record.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/signals.h"

namespace osvi_testing {

struct HotwordPhraseRecipe {
  std::vector<int16_t> target_ids = {0};
  float threshold = 0.5f;
  float lower_threshold = -1.0f;       // -1: the threshold
  float enrollment_threshold = -1.0f;  // -1: the threshold
  std::string text = "hey zelvar";
};

struct HotwordTargetRecipe {
  int16_t smoothing_frames = 3;
  float threshold = 0.0f;
};

// The scoring of one stage (a DeepHotwordConfig record).
struct HotwordScoringRecipe {
  std::vector<HotwordPhraseRecipe> phrases = {HotwordPhraseRecipe()};
  std::vector<HotwordTargetRecipe> targets = {HotwordTargetRecipe()};
  int32_t sliding_window_frames = 30;
};

// A FrontendToNNInputConfig record.
struct StackerRecipe {
  int16_t left = 2;
  int16_t right = 0;
  int32_t step = 0;
  int32_t rewind = 0;
  int32_t process = 1;
};

struct EnergyNetworkRecipe {
  // Values of the window the first layer reads; 0: the stacked window.
  int32_t inputs = 0;
  // Outputs of the last layer: output 0 rises with loudness, every other
  // one falls.
  int32_t outputs = 2;
  // The first layer's output_scale: L = min(sum / divisor, 127).
  int32_t loudness_divisor = 1;
  int32_t knee = 64;  // the loudness at which output 0 is one half
  int32_t softmax_scale = 8;
  int16_t first_layer_delay = 0;
  uint8_t last_layer_activation = 1;
  // 1: the same network in the engine's format (model type 1), computing
  // the same values; it needs first_layer_delay 0 and loudness_divisor 1.
  uint8_t model_type = 0;
  // With model_type 1: 1 makes the engine network's layers uint8 ones,
  // which compute about the same values.
  int32_t engine_weight_type = 0;
};

struct SpeakerNetworkRecipe {
  int32_t inputs = 0;  // 0: the stacked window
  // D-vector length; the first half is the low channels' excess loudness
  // over the high ones, the second half the reverse.
  int32_t dvector_length = 8;
  int32_t loudness_divisor = 30;
  // An extra last layer of 16 outputs, which the legacy patch of minor
  // version 0 removes.
  bool with_legacy_tail = false;
  // 2 (int8 outputs) is what the recognizer needs; the legacy patch sets it.
  int32_t output_function = 2;
  // 1: the same network in the engine's format (model type 1); it needs
  // loudness_divisor 1.
  uint8_t model_type = 0;
};

// A DeepVerifierConfig record.
struct VerifierRecipe {
  int64_t id = 77;
  float threshold = 0.6f;
  uint8_t dvector_type = 0;
  int32_t rewind_frames = -1;
  int32_t unstacked_rewind_frames = -1;
  float adaptation_threshold = 0.8f;
  float authentication_threshold = 0.9f;
  int8_t max_voice_unlock_impostor_attempts = 3;
};

// The front end is the base's: 4 channels from 200 to 3800 Hz,
// non-overlapping 10 ms frames, here with a window of the current frame and
// the 2 before it, 3 frames a step.
struct HotwordModelOptions : PlainFrontendRecipe {
  HotwordModelOptions() {
    left_context = 2;
    stacker_step = 3;
  }

  int32_t minor_version = 1;
  int32_t rewind_frames = 0;
  int32_t coarse_pad_frames = 0;

  bool with_fine_network = true;
  HotwordScoringRecipe fine;
  EnergyNetworkRecipe fine_network;
  bool with_fine_stacker = false;
  StackerRecipe fine_stacker;

  bool with_coarse = false;
  bool with_coarse_config = true;
  HotwordScoringRecipe coarse;
  EnergyNetworkRecipe coarse_network;
  bool with_coarse_stacker = false;
  StackerRecipe coarse_stacker;

  bool with_speaker = false;
  bool with_speaker_config = true;
  VerifierRecipe verifier;
  SpeakerNetworkRecipe speaker_network;
  bool with_speaker_stacker = false;
  StackerRecipe speaker_stacker;

  // Network records used as they are instead of the ones the descriptions above
  // describe (for malformed networks).
  std::optional<Record> fine_network_record;
  std::optional<Record> coarse_network_record;
  std::optional<Record> speaker_network_record;

  // Appended last, ending in the checksum, when set.
  bool with_model_id = false;
  std::string model_id_text = "hotword-test-model";
};

Record HotwordFrontendConfig(const HotwordModelOptions& options);
Record DeepHotwordConfigRecord(const HotwordScoringRecipe& settings);
Record StackerRecord(const StackerRecipe& settings);
Record VerifierRecord(const VerifierRecipe& settings);
// `window` is the stacked window the network reads when its settings leave
// the input count at 0.
Record EnergyNetwork(const EnergyNetworkRecipe& settings, int32_t window);
Record SpeakerNetwork(const SpeakerNetworkRecipe& settings, int32_t channels, int32_t window);
// The network as it is, or (model_type 1) its engine twin, of float layers
// or (engine_weight_type 1) of uint8 ones; a network that has no twin ends
// the program with the reason.
Record NetworkOfType(const osvi_nn_testing::TestNetwork& own, uint8_t model_type,
                     int32_t engine_weight_type = 0);
// A NeuralNetConfig record of these layers (int8 weights, int32 biases), or
// of their engine twin.
Record NetworkOfLayers(const std::vector<osvi_nn_testing::TestLayer>& layers,
                       int32_t output_function, uint8_t model_type = 0,
                       int32_t engine_weight_type = 0);
Record OsviHotwordConfigRecord(const HotwordModelOptions& options);
// The whole file without a model id.
Record HotwordModelFile(const HotwordModelOptions& options);
// The file's bytes, with the model id when the options ask for one.
Bytes HotwordModel(const HotwordModelOptions& options = HotwordModelOptions());

// Values of the front end's own stacked window for these options.
int32_t FrontendWindowValues(const HotwordModelOptions& options);

}  // namespace osvi_testing

#endif  // OSVI_HOTWORD_TESTING_HOTWORD_MODEL_BUILDER_H_
