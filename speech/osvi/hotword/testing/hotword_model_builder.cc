#include "speech/osvi/hotword/testing/hotword_model_builder.h"

#include <cstdio>
#include <cstdlib>

#include "speech/osvi/nn/testing/test_network.h"

namespace osvi_testing {
namespace {

using osvi_nn_testing::TestLayer;

constexpr int16_t kHotwordMagic = 0x7373;
constexpr int16_t kHotwordVersion = 6;

// Rounds a non-negative n up to a multiple of 8; multiples stay as they are: 12 gives 19 / 8 * 8 =
// 16, and 8 gives 15 / 8 * 8 = 8.
int32_t RoundUp8(int32_t n) { return (n + 7) / 8 * 8; }

// A first layer whose output j sums the window values for which
// `takes(j, value index)` holds, with unit weights: min(sum / divisor, 127).
template <typename Takes>
TestLayer SummingLayer(int32_t inputs, int32_t outputs, int32_t divisor, Takes takes) {
  TestLayer layer;
  layer.input_dimension = inputs;
  layer.output_dimension = outputs;
  layer.weights_stride = RoundUp8(inputs);
  layer.output_scale = divisor;
  // Weights are stored row by row, one row per output, and each row is padded to the stride.
  // Starting from zeros keeps the padding and the inputs not taken out of the sum. With 12 inputs
  // the stride is 16, so output 1 starts at index 16, not 12.
  layer.weights.assign(static_cast<size_t>(layer.weights_stride) * outputs, 0);
  for (int32_t j = 0; j < outputs; ++j) {
    for (int32_t i = 0; i < inputs; ++i) {
      if (takes(j, i)) layer.weights[static_cast<size_t>(j * layer.weights_stride + i)] = 1;
    }
  }
  layer.biases.assign(static_cast<size_t>(outputs), 0);
  return layer;
}

// A dense int8 layer over `inputs` values with the given rows of weights
// (each row's first `inputs` entries) and biases.
TestLayer DenseInt8Layer(int32_t inputs, const std::vector<std::vector<int8_t>>& rows,
                         const std::vector<int32_t>& biases, int32_t output_scale,
                         uint8_t activation) {
  TestLayer layer;
  layer.input_dimension = inputs;
  layer.output_dimension = static_cast<int32_t>(rows.size());
  layer.weights_stride = RoundUp8(inputs);
  layer.output_scale = output_scale;
  layer.activation_type = activation;
  for (const std::vector<int8_t>& row : rows) {
    // A row may be shorter than the stride: the entries it lacks stay 0. Every row must take
    // exactly one stride, or the rows after it would shift.
    std::vector<int8_t> padded(static_cast<size_t>(layer.weights_stride), 0);
    for (size_t i = 0; i < row.size() && i < padded.size(); ++i) padded[i] = row[i];
    layer.weights.insert(layer.weights.end(), padded.begin(), padded.end());
  }
  layer.biases = biases;
  return layer;
}

}  // namespace

Record NetworkOfType(const osvi_nn_testing::TestNetwork& own, uint8_t model_type,
                     int32_t engine_weight_type) {
  // Type 0 is written as given; any other value asks for the twin.
  if (model_type == 0) return own.ToRecord();
  osvi_nn_testing::TestNetwork twin;
  std::string why;
  const bool made = engine_weight_type == 1 ? osvi_nn_testing::Uint8EngineTwin(own, &twin, &why)
                                            : osvi_nn_testing::EngineTwin(own, &twin, &why);
  // Aborting stops a test at the setting that cannot be converted, before a half-made twin gets
  // into a model file.
  if (!made) {
    std::fprintf(stderr, "This network has no engine twin: %s.\n", why.c_str());
    std::abort();
  }
  return twin.ToRecord();
}

Record NetworkOfLayers(const std::vector<TestLayer>& layers, int32_t output_function,
                       uint8_t model_type, int32_t engine_weight_type) {
  osvi_nn_testing::TestNetwork net;
  net.layers = layers;
  net.output_function = output_function;
  return NetworkOfType(net, model_type, engine_weight_type);
}

namespace {

Record PhraseRecord(const HotwordPhraseRecipe& settings) {
  Record phrase;
  phrase.F32(1, settings.threshold)
      .F32(5, settings.lower_threshold)
      .F32(6, settings.enrollment_threshold)
      .I16(2, static_cast<int16_t>(settings.target_ids.size()))
      .Int16Array(3, settings.target_ids);
  if (!settings.text.empty()) {
    phrase.I32(251, static_cast<int32_t>(settings.text.size())).Text(4, settings.text);
  }
  return phrase;
}

// Zero or a negative count means the stacked window; a positive one lets a test build a network
// whose input size differs from the window.
int32_t WindowOrInputs(int32_t inputs, int32_t window) { return inputs > 0 ? inputs : window; }

}  // namespace

int32_t FrontendWindowValues(const HotwordModelOptions& options) {
  // The current frame counts as well, hence the + 1: 4 channels with 2 frames before and none
  // after give 4 * 3 = 12 values.
  return options.channels * (options.left_context + options.right_context + 1);
}

Record HotwordFrontendConfig(const HotwordModelOptions& options) {
  return PlainFrontendRecord(options);
}

Record DeepHotwordConfigRecord(const HotwordScoringRecipe& settings) {
  std::vector<Record> phrases;
  for (const HotwordPhraseRecipe& p : settings.phrases) phrases.push_back(PhraseRecord(p));
  std::vector<Record> targets;
  for (const HotwordTargetRecipe& t : settings.targets) {
    Record target;
    target.I16(1, t.smoothing_frames).F32(2, t.threshold);
    targets.push_back(target);
  }
  Record config;
  config.I32(1, static_cast<int32_t>(phrases.size()))
      .I32(2, static_cast<int32_t>(targets.size()))
      .Array(3, phrases)
      .Array(4, targets)
      .I32(5, settings.sliding_window_frames);
  return config;
}

Record StackerRecord(const StackerRecipe& settings) {
  Record stacker;
  stacker.I16(1, settings.left)
      .I16(2, settings.right)
      .I32(3, settings.step)
      .I32(4, settings.rewind)
      .I32(5, settings.process);
  Record config;
  config.Inline(1, stacker);
  return config;
}

Record VerifierRecord(const VerifierRecipe& settings) {
  Record verifier;
  verifier.I64(1, settings.id)
      .F32(2, settings.threshold)
      .U8(3, settings.dvector_type)
      .I32(4, settings.rewind_frames)
      .F32(5, settings.adaptation_threshold)
      .F32(6, settings.authentication_threshold)
      .I32(7, settings.unstacked_rewind_frames)
      .I8(8, settings.max_voice_unlock_impostor_attempts);
  return verifier;
}

Record EnergyNetwork(const EnergyNetworkRecipe& settings, int32_t window) {
  const int32_t inputs = WindowOrInputs(settings.inputs, window);
  TestLayer loudness =
      SummingLayer(inputs, 1, settings.loudness_divisor, [](int32_t, int32_t) { return true; });
  loudness.delay_before_output = settings.first_layer_delay;
  std::vector<std::vector<int8_t>> rows;
  std::vector<int32_t> biases;
  for (int32_t k = 0; k < settings.outputs; ++k) {
    rows.push_back({static_cast<int8_t>(k == 0 ? 1 : -1)});
    biases.push_back(k == 0 ? -settings.knee : settings.knee);
  }
  const TestLayer decision =
      DenseInt8Layer(1, rows, biases, settings.softmax_scale, settings.last_layer_activation);
  return NetworkOfLayers({loudness, decision}, /*output_function=*/1, settings.model_type,
                         settings.engine_weight_type);
}

Record SpeakerNetwork(const SpeakerNetworkRecipe& settings, int32_t channels, int32_t window) {
  const int32_t inputs = WindowOrInputs(settings.inputs, window);
  const int32_t half = channels / 2;
  // Output 0: the low channels' loudness; output 1: the high channels'.
  const TestLayer bands = SummingLayer(
      inputs, 2, settings.loudness_divisor,
      [channels, half](int32_t band, int32_t i) { return ((i % channels) < half) == (band == 0); });
  // The first half of the d-vector is how much louder the low band is, the
  // second half the high band's excess (rectified): tones below and above
  // the middle channel give orthogonal d-vectors, silence a zero one.
  std::vector<std::vector<int8_t>> rows;
  for (int32_t k = 0; k < settings.dvector_length; ++k) {
    const bool low = k < settings.dvector_length / 2;
    rows.push_back({static_cast<int8_t>(low ? 1 : -1), static_cast<int8_t>(low ? -1 : 1)});
  }
  const std::vector<int32_t> no_bias(static_cast<size_t>(settings.dvector_length), 0);
  std::vector<TestLayer> layers = {bands, DenseInt8Layer(2, rows, no_bias, 1, 0)};
  if (settings.with_legacy_tail) {
    const std::vector<std::vector<int8_t>> tail_rows(16, std::vector<int8_t>{1});
    layers.push_back(
        DenseInt8Layer(settings.dvector_length, tail_rows, std::vector<int32_t>(16, 0), 1, 1));
  }
  return NetworkOfLayers(layers, settings.output_function, settings.model_type);
}

Record OsviHotwordConfigRecord(const HotwordModelOptions& options) {
  Record config;
  config.Inline(2, HotwordFrontendConfig(options)).Inline(3, DeepHotwordConfigRecord(options.fine));
  if (options.with_fine_stacker) config.Optional(10, StackerRecord(options.fine_stacker));
  // The speaker and coarse stages need both flags here, while HotwordModelFile looks only at the
  // first. Clearing the config flag alone therefore gives a file with the network but no
  // configuration for it. The stacker flags are independent of both.
  if (options.with_speaker && options.with_speaker_config) {
    config.Optional(4, VerifierRecord(options.verifier));
  }
  if (options.with_speaker_stacker) config.Optional(11, StackerRecord(options.speaker_stacker));
  if (options.with_coarse && options.with_coarse_config) {
    config.Optional(5, DeepHotwordConfigRecord(options.coarse));
  }
  if (options.with_coarse_stacker) config.Optional(12, StackerRecord(options.coarse_stacker));
  config.I32(6, options.rewind_frames).I32(7, options.coarse_pad_frames);
  return config;
}

Record HotwordModelFile(const HotwordModelOptions& options) {
  const int32_t window = FrontendWindowValues(options);
  Record file;
  file.Header(kHotwordMagic).Header(kHotwordVersion).I32(5, options.minor_version);
  file.Inline(1, OsviHotwordConfigRecord(options));
  if (options.with_fine_network) {
    file.Optional(
        2, options.fine_network_record.value_or(EnergyNetwork(options.fine_network, window)));
  }
  if (options.with_coarse) {
    file.Optional(
        3, options.coarse_network_record.value_or(EnergyNetwork(options.coarse_network, window)));
  }
  if (options.with_speaker) {
    file.Optional(4, options.speaker_network_record.value_or(
                         SpeakerNetwork(options.speaker_network, options.channels, window)));
  }
  return file;
}

Bytes HotwordModel(const HotwordModelOptions& options) {
  Bytes bytes = HotwordModelFile(options).ToBytes();
  // The id is added to the finished bytes, not to the record, so it has to stay the last step:
  // anything appended later would follow the closing checksum.
  if (options.with_model_id) AppendModelId(&bytes, options.model_id_text);
  return bytes;
}

}  // namespace osvi_testing
