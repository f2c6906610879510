/*
 * Builds hotword models from option recipes, loads them and checks the derived data, the queries
 * and the exact lines printed on standard error. A test edits a HotwordModelOptions, the builder
 * turns it into file bytes, and LoadedModel copies these to aligned memory, loads them under a
 * stderr capture and frees the result at scope end. Refusals run as a parameterised suite over a
 * table of single changes to loadable options, and a separate test loads the bases those changes
 * start from. The rest covers unreadable bytes, the model id checksum, the patch for minor version
 * 0, the rewriting of the speaker stacker and the removal of the coarse stage.
 */
#include "speech/osvi/hotword/zelvar_hotword_data.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"

namespace {

using osvi::ZelvarHotwordData;
using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::HotwordModelOptions;
using osvi_testing::Record;

// A model loaded from its own aligned copy, with what the load printed.
class LoadedModel {
 public:
  // The copy in bytes_ is made before the load because the loaded records point into it. A refused
  // load leaves data_ null and its lines in errors_, so a test can examine a failure without
  // special handling.
  explicit LoadedModel(const Bytes& model, int32_t sample_rate = 16000)
      : bytes_(std::make_unique<AlignedBytes>(model)) {
    // The capture lives for this constructor only, so errors_ holds what the load printed and
    // nothing from gtest or from later calls.
    osvi_testing::StderrCapture capture;
    data_ = osvi::NewZelvarHotwordData(bytes_->data(), bytes_->size(), sample_rate);
    errors_ = capture.Take();
  }
  // The temporary bytes from the builder die when the delegated constructor returns; the loaded
  // data relies on the copy in bytes_ instead.
  explicit LoadedModel(const HotwordModelOptions& options)
      : LoadedModel(osvi_testing::HotwordModel(options)) {}
  // The destructor body runs before the members are destroyed, so the data goes first and the
  // bytes it points into go after it. A null data_ from a refused load is ignored by the free
  // function.
  ~LoadedModel() { osvi::FreeZelvarHotwordData(data_); }
  // Two objects with the same data_ would free one arena twice.
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  ZelvarHotwordData* holder() const { return data_; }
  // Dereferences the holder, so a test has to establish that holder() is not null first; this is
  // why the loading tests use ASSERT_NE rather than EXPECT_NE.
  const osvi::OsviHotwordData* data() const { return data_->osvi_hotword_data; }
  const uint8_t* bytes() const { return bytes_->data(); }
  size_t size() const { return bytes_->size(); }
  const std::string& errors() const { return errors_; }

 private:
  std::unique_ptr<AlignedBytes> bytes_;
  ZelvarHotwordData* data_ = nullptr;
  std::string errors_;
};

// Uses the untouched default options, so each expected value follows from a default in the
// builder's header.
TEST(HotwordDataTest, DerivesStagesFrontEndAndQueries) {
  LoadedModel model{HotwordModelOptions()};
  ASSERT_NE(model.holder(), nullptr) << model.errors();
  // A successful load has to be silent too, not just return a holder.
  EXPECT_EQ(model.errors(), "");
  const osvi::OsviHotwordData* data = model.data();
  const osvi::DeepHotwordData* fine = data->hotword_data;
  // Stacker step 3, no delays: one posterior every 3 frames of 10 ms.
  EXPECT_EQ(fine->frames_between_posteriors, 3);
  EXPECT_EQ(fine->ms_per_frame, 10);
  // The default window of 30 frames at 3 frames per posterior gives 10, and the smoothing of 3
  // frames gives 1.
  EXPECT_EQ(fine->sliding_window_size, 10);
  EXPECT_EQ(fine->targets[0].smoothing_window_size, 1);
  // The default phrase threshold in Q15: 0.5 x 32768 = 16384.
  EXPECT_EQ(fine->hotwords[0].threshold, 16384);
  EXPECT_EQ(fine->hotwords[0].num_targets, 1);
  EXPECT_EQ(std::string(fine->hotwords[0].phrase, fine->hotwords[0].phrase_size), "hey zelvar");
  EXPECT_EQ(data->frontend_data.stacker_left_context, 2);
  EXPECT_EQ(data->frontend_data.stacker_right_context, 0);
  EXPECT_EQ(data->coarse_hotword_nn_data, nullptr);
  EXPECT_EQ(data->speaker_id_nn_data, nullptr);
  // Fields no stage uses keep their defaults.
  EXPECT_EQ(data->config.flags, 0);
  EXPECT_EQ(data->config.audio_pad_ms, 0);
  EXPECT_EQ(data->config.maximum_audio_preamble_ms, 2000);

  // The default options append no id, so the loader skips the checksum test and the holder has no
  // id to report.
  EXPECT_EQ(osvi::GetModelId(model.holder()), nullptr);
  EXPECT_EQ(osvi::GetModelIdLength(model.holder()), 0);
  EXPECT_EQ(osvi::NumHotwordPhrases(model.holder()), 1);
  EXPECT_EQ(osvi::IsSpeakerVerificationEnabled(model.holder()), 0);
  // Both speaker queries go through IsSpeakerVerificationEnabled and answer 0 before touching
  // speaker data that this model lacks.
  EXPECT_EQ(osvi::SerializedSpeakerModelSize(model.holder()), 0);
  EXPECT_EQ(osvi::MaxVoiceUnlockImpostorAttempts(model.holder()), 0);
  // 160 samples a frame at 16 kHz, 3 frames a step.
  EXPECT_EQ(osvi::IdealBufferSamples(model.holder()), 480);
}

// Tests addresses rather than freeing the model: the phrase text and its target ids must both
// start outside the range of the model bytes.
TEST(HotwordDataTest, PhraseCopiesOutliveTheModelBytes) {
  LoadedModel model{HotwordModelOptions()};
  ASSERT_NE(model.holder(), nullptr);
  const osvi::HotwordData& phrase = model.data()->hotword_data->hotwords[0];
  const uint8_t* first = model.bytes();
  const uint8_t* last = first + model.size();
  // The range is half open, first included and last excluded. The casts bring pointers of
  // different types to one type for the comparison.
  EXPECT_FALSE(reinterpret_cast<const uint8_t*>(phrase.phrase) >= first &&
               reinterpret_cast<const uint8_t*>(phrase.phrase) < last);
  EXPECT_FALSE(reinterpret_cast<const uint8_t*>(phrase.target_ids) >= first &&
               reinterpret_cast<const uint8_t*>(phrase.target_ids) < last);
}

// The three floats go into the phrase recipe and the three q_ values are the expected Q15 results.
// A lower or enrollment value of exactly -1 means "use the threshold".
struct ThresholdCase {
  float threshold, lower, enrollment;
  uint16_t q_threshold, q_lower, q_enrollment;
};

TEST(HotwordDataTest, ThresholdsInQ15) {
  // The conversion multiplies by 32768 and drops the fraction: 1.5 gives 49152. 2.0 would give
  // 65536, one more than 16 bits hold, and becomes 65535. Only -1 is the marker for "same as the
  // threshold"; -0.5 and -2 are ordinary negative values and end at 0.
  const ThresholdCase cases[] = {
      {1.0f, -1.0f, -1.0f, 32768, 32768, 32768},
      {0.5f, 0.25f, -1.0f, 16384, 8192, 16384},
      {0.5f, -1.0f, 0.3f, 16384, 16384, 9830},  // 0.3f x 32768 = 9830.4, truncated
      {0.5f, 0.5f, 0.0f, 16384, 16384, 0},
      {0.5f, -0.5f, -2.0f, 16384, 0, 0},  // negative values give 0
      // Values from 2.0 on lie above every score: they stay at the top of
      // 16 bits, and the secondary thresholds are checked against that top.
      {65535.0f / 32768, -1.0f, -1.0f, 65535, 65535, 65535},
      {2.0f, -1.0f, -1.0f, 65535, 65535, 65535},
      {2.0f, 0.5f, 1.5f, 65535, 16384, 49152},
      {3.0f, 2.5f, 65535.0f / 32768, 65535, 65535, 65535},
      {1e30f, 2.0f, 1e30f, 65535, 65535, 65535},
  };
  // Each case gets fresh options and a fresh load, so no threshold carries over from the row
  // before.
  for (const ThresholdCase& c : cases) {
    HotwordModelOptions options;
    options.fine.phrases[0].threshold = c.threshold;
    options.fine.phrases[0].lower_threshold = c.lower;
    options.fine.phrases[0].enrollment_threshold = c.enrollment;
    LoadedModel model(options);
    ASSERT_NE(model.holder(), nullptr) << c.threshold << " " << model.errors();
    const osvi::HotwordData& phrase = model.data()->hotword_data->hotwords[0];
    EXPECT_EQ(phrase.threshold, c.q_threshold) << c.threshold;
    EXPECT_EQ(phrase.lower_threshold, c.q_lower) << c.lower;
    EXPECT_EQ(phrase.enrollment_threshold, c.q_enrollment) << c.enrollment;
  }
}

// A target's threshold follows the same scale as a phrase's: 0.25 x 32768 = 8192. 65534 / 32768
// lies just below the top and must come through unchanged, while 2.0 and 3.0 both stop at 65535.
TEST(HotwordDataTest, TargetThresholdInQ15) {
  HotwordModelOptions options;
  const struct {
    float threshold;
    uint16_t q15;
  } cases[] = {{0.25f, 8192}, {65534.0f / 32768, 65534}, {2.0f, 65535}, {3.0f, 65535}};
  for (const auto& c : cases) {
    // The options object is shared between the cases; that works because this one field is
    // overwritten on every pass and the model is rebuilt from it.
    options.fine.targets[0].threshold = c.threshold;
    LoadedModel model(options);
    ASSERT_NE(model.holder(), nullptr);
    EXPECT_EQ(model.data()->hotword_data->targets[0].threshold, c.q15) << c.threshold;
  }
}

// The first four fields are settings, the last three the expected results, with both windows
// counted in posteriors.
struct WindowCase {
  int32_t stacker_step;
  int16_t first_layer_delay;
  int32_t sliding_frames;
  int16_t smoothing_frames;
  int32_t frames_between_posteriors, sliding_window, smoothing_window;
};

// Windows are counted in posteriors, B = stacker step x network output
// interval frames apart, and are never below one.
TEST(HotwordDataTest, WindowsInPosteriors) {
  // Division drops the remainder. With step 3 and no delay B is 3, so 31 frames give 10 and a
  // smoothing of 8 gives 2. With step 1 and a first layer delay of 2, B is 2, so 31 gives 15 and 5
  // gives 2. A window of 2 frames over B = 3 would be 0 and is raised to 1, as is -6 / 3 = -2.
  const WindowCase cases[] = {
      {3, 0, 30, 3, 3, 10, 1}, {3, 0, 31, 8, 3, 10, 2},
      {3, 0, 2, 2, 3, 1, 1},    // smaller than one posterior step
      {3, 0, -6, 0, 3, 1, 1},   // nonsense sizes still give one
      {1, 2, 31, 5, 2, 15, 2},  // a first layer that outputs every 2nd step
      {1, 3, 30, 9, 3, 10, 3},
  };
  for (const WindowCase& c : cases) {
    HotwordModelOptions options;
    options.stacker_step = c.stacker_step;
    options.fine_network.first_layer_delay = c.first_layer_delay;
    options.fine.sliding_window_frames = c.sliding_frames;
    options.fine.targets[0].smoothing_frames = c.smoothing_frames;
    LoadedModel model(options);
    ASSERT_NE(model.holder(), nullptr) << c.sliding_frames << " " << model.errors();
    const osvi::DeepHotwordData* fine = model.data()->hotword_data;
    EXPECT_EQ(fine->frames_between_posteriors, c.frames_between_posteriors);
    EXPECT_EQ(fine->sliding_window_size, c.sliding_window);
    EXPECT_EQ(fine->targets[0].smoothing_window_size, c.smoothing_window);
  }
}

// A network record with no layers at all.
Record NetworkWithoutLayers() { return osvi_nn_testing::TestNetwork().ToRecord(); }

// A network in the engine's format whose bytes are `qel_model` (by
// default four bytes that are no engine network).
Record EngineNetwork(std::vector<uint8_t> qel_model = {1, 2, 3, 4}) {
  // The qualified name is needed: this helper has the same name as the one it calls, and an
  // unqualified call would find the helper instead.
  return osvi_nn_testing::EngineNetwork(std::move(qel_model), 1, 1, 1).ToRecord();
}

// The one-layer engine network of 2 inputs, cut short or of version 3.
std::vector<uint8_t> TruncatedEngineModel() {
  // Drops the last 3 bytes of the fixture and leaves the start intact, so the fault is the missing
  // end.
  return std::vector<uint8_t>(qel_testing::kOneLayerDnnModel,
                              qel_testing::kOneLayerDnnModel + qel_testing::kOneLayerDnnModelSize - 3);
}
std::vector<uint8_t> Version3EngineModel() {
  std::vector<uint8_t> bytes(qel_testing::kOneLayerDnnModel,
                             qel_testing::kOneLayerDnnModel + qel_testing::kOneLayerDnnModelSize);
  // One byte differs from the fixture; the length and the other bytes stay as they are.
  bytes[2] = 3;
  return bytes;
}

// One row of the refusal suite: `change` edits default options, and `message` is the complete
// expected error output unless last_line_only is set. The name becomes part of the gtest test
// name, so it must be unique and hold only letters, digits or underscores.
struct RefusalCase {
  const char* name;
  std::function<void(HotwordModelOptions*)> change;
  std::string message;
  // The engine logs its own reasons first; only the last line is ours.
  bool last_line_only = false;
};

// Each builder makes one thing wrong in an otherwise loadable model; the
// load fails with exactly this on standard error and leaves nothing behind
// (the sanitizer build's leak check and valgrind watch the latter).
const std::vector<RefusalCase>& RefusalCases() {
  // Built on the first call and kept for the whole run. Many rows miss their limit by one: 3 x
  // 65536 frames at 3 per posterior are 65536 posteriors against a limit of 65535, and a smoothing
  // of 33 frames is 11 posteriors against a sliding window of 10. The "window of 12 values" in
  // several messages is 4 channels times 3 stacked frames.
  static const std::vector<RefusalCase> cases = {
      {"StackerStepZero", [](HotwordModelOptions* o) { o->stacker_step = 0; },
       "Hotword OBSOLETE_stacker_step 0 is below 1.\n"},
      {"StackerStepNegative", [](HotwordModelOptions* o) { o->stacker_step = -3; },
       "Hotword OBSOLETE_stacker_step -3 is below 1.\n"},
      {"StackerStepBeyondWindow", [](HotwordModelOptions* o) { o->stacker_step = 4; },
       "Frontend OBSOLETE_stacker_step 4 is not in 1 .. 3.\n"},
      {"NegativeRewindFrames", [](HotwordModelOptions* o) { o->rewind_frames = -1; },
       "Hotword rewind_frames -1 is negative.\n"},
      {"RewindFramesBeyondAnyHistory", [](HotwordModelOptions* o) { o->rewind_frames = 32768; },
       "Hotword rewind_frames 32768 is more than 32767.\n"},
      {"NoFineNetwork", [](HotwordModelOptions* o) { o->with_fine_network = false; },
       "Hotword model has no hotword_nn_config.\n"},
      {"FineWindowLargerThanInput", [](HotwordModelOptions* o) { o->fine_network.inputs = 8; },
       "Hotword fine window of 12 values exceeds its network input of 8.\n"},
      {"FewerOutputsThanTargets", [](HotwordModelOptions* o) { o->fine.targets.resize(3); },
       "Hotword fine network has 2 outputs for 3 targets.\n"},
      {"LowerThresholdAboveThreshold",
       [](HotwordModelOptions* o) { o->fine.phrases[0].lower_threshold = 0.6f; },
       "Hotword phrase 0 lower_threshold 19660 is above its threshold 16384 (Q15).\n"},
      {"EnrollmentThresholdTestedFirst",
       [](HotwordModelOptions* o) {
         // Both secondary thresholds exceed 0.5 here, yet the expected output names the enrollment
         // one alone, which pins the order of the two checks and the stop at the first failure.
         // 0.7 x 32768 = 22937.6 is cut to 22937.
         o->fine.phrases[0].lower_threshold = 0.6f;
         o->fine.phrases[0].enrollment_threshold = 0.7f;
       },
       "Hotword phrase 0 enrollment_threshold 22937 is above its threshold 16384 (Q15).\n"},
      {"LowerThresholdAtTheTopAboveThreshold",
       [](HotwordModelOptions* o) {
         // The comparison is made on converted values: 2.5 has already been limited to 65535 when
         // it is held against 1.5 as 49152.
         o->fine.phrases[0].threshold = 1.5f;
         o->fine.phrases[0].lower_threshold = 2.5f;
       },
       "Hotword phrase 0 lower_threshold 65535 is above its threshold 49152 (Q15).\n"},
      {"PhraseWithoutTargets",
       [](HotwordModelOptions* o) { o->fine.phrases[0].target_ids.clear(); },
       "Hotword phrase 0 has 0 targets; it needs at least one.\n"},
      {"TargetIdOutOfRange",
       [](HotwordModelOptions* o) {
         // The default recipe has one target, so 0 is the only valid id. The first id passes and
         // the second is the one reported.
         o->fine.phrases[0].target_ids = {0, 2};
       },
       "Target id 2 of hotword phrase 0 is outside 0..0.\n"},
      {"NoPhrases", [](HotwordModelOptions* o) { o->fine.phrases.clear(); },
       "Hotword stage has 0 phrases; it needs at least one.\n"},
      {"SlidingWindowBeyond16Bits",
       [](HotwordModelOptions* o) { o->fine.sliding_window_frames = 3 * 65536; },
       "Hotword sliding window of 65536 posteriors is outside 1..65535.\n"},
      {"SmoothingLongerThanSlidingWindow",
       [](HotwordModelOptions* o) { o->fine.targets[0].smoothing_frames = 33; },
       "Smoothing window of 11 posteriors of target 0 is outside 1..10 (the sliding window).\n"},
      {"LegacyFineNetworkWithoutLayers",
       [](HotwordModelOptions* o) {
         // Minor version 0 is what brings this line about: the legacy patch writes to the last
         // layer and so checks for layers first, before the stage data is derived.
         o->minor_version = 0;
         o->fine_network_record = NetworkWithoutLayers();
       },
       "Hotword fine network has no layers.\n"},
      {"LegacyCoarseNetworkWithoutLayers",
       [](HotwordModelOptions* o) {
         // The patch looks at the fine network before the coarse one. The fine one is intact here,
         // so the check gets as far as the coarse network.
         o->minor_version = 0;
         o->with_coarse = true;
         o->coarse_network_record = NetworkWithoutLayers();
       },
       "Hotword coarse network has no layers.\n"},
      {"LegacySpeakerNetworkWithoutLayers",
       [](HotwordModelOptions* o) {
         // The layer check applies to the speaker network when it is not in the engine's format,
         // since the patch then takes one layer off its count.
         o->minor_version = 0;
         o->with_speaker = true;
         o->speaker_network_record = NetworkWithoutLayers();
       },
       "Hotword speaker-id network has no layers.\n"},
      {"CoarseNetworkWithoutConfig",
       [](HotwordModelOptions* o) {
         o->with_coarse = true;
         o->with_coarse_config = false;
       },
       "Hotword coarse network has no coarse_hotword_config.\n"},
      {"CoarseWindowLargerThanInput",
       [](HotwordModelOptions* o) {
         o->with_coarse = true;
         o->coarse_network.inputs = 4;
       },
       "Hotword coarse window of 12 values exceeds its network input of 4.\n"},
      {"CoarseFewerOutputsThanTargets",
       [](HotwordModelOptions* o) {
         // The fine stage keeps its 2 outputs and 1 target, so the message can only come from the
         // coarse stage.
         o->with_coarse = true;
         o->coarse_network.outputs = 1;
         o->coarse.targets.resize(2);
       },
       "Hotword coarse network has 1 outputs for 2 targets.\n"},
      {"SpeakerNetworkWithoutConfig",
       [](HotwordModelOptions* o) {
         o->with_speaker = true;
         o->with_speaker_config = false;
       },
       "Hotword speaker-id network has no speaker_id_config.\n"},
      {"SpeakerWindowLargerThanInput",
       [](HotwordModelOptions* o) {
         o->with_speaker = true;
         o->speaker_network.inputs = 8;
       },
       "Hotword speaker-id window of 12 values exceeds its network input of 8.\n"},
      {"SpeakerRewindWithoutStacker",
       [](HotwordModelOptions* o) {
         // with_speaker_stacker stays false: a rewind is carried out by rewriting the speaker
         // stacker, and there is none to rewrite.
         o->with_speaker = true;
         o->verifier.rewind_frames = 2;
       },
       "Hotword speaker rewind needs a speaker_id_frontend_to_nn_input.\n"},
      {"SpeakerUnstackedRewindWithStepZero",
       [](HotwordModelOptions* o) {
         // An unstacked rewind is divided by the stacker's step, so a step of 0 has to be refused
         // before the division.
         o->with_speaker = true;
         o->verifier.unstacked_rewind_frames = 6;
         o->with_speaker_stacker = true;
         o->speaker_stacker.step = 0;
       },
       "Hotword speaker rewind of 6 frames needs a stacked_frame_step.\n"},
      {"SpeakerUnstackedRewindNegative",
       [](HotwordModelOptions* o) {
         // 6 frames over a step of -2 give -3 steps, the number in the message.
         o->with_speaker = true;
         o->verifier.unstacked_rewind_frames = 6;
         o->with_speaker_stacker = true;
         o->speaker_stacker.step = -2;
       },
       "Hotword speaker rewind of -3 steps is out of range.\n"},
      {"SpeakerUnstackedRewindOverflowingTheDivision",
       [](HotwordModelOptions* o) {
         // INT32_MIN / -1 is 2147483648, one more than an int32 holds. The expected line shows the
         // true positive quotient, so the division has to be done in a wider type.
         o->with_speaker = true;
         o->verifier.unstacked_rewind_frames = INT32_MIN;
         o->with_speaker_stacker = true;
         o->speaker_stacker.step = -1;
       },
       "Hotword speaker rewind of 2147483648 steps is out of range.\n"},
      {"SpeakerRewindOverflowingSteps",
       [](HotwordModelOptions* o) {
         // The process count is the rewind plus one, as the rewrite test below shows (4 gives 5).
         // From 2147483647 that sum no longer fits an int32.
         o->with_speaker = true;
         o->verifier.rewind_frames = 2147483647;
         o->with_speaker_stacker = true;
       },
       "Hotword speaker rewind of 2147483647 steps is out of range.\n"},
      {"FineEngineNetwork",
       [](HotwordModelOptions* o) { o->fine_network_record = EngineNetwork(); },
       "Failed to load the engine network.\n", true},
      {"CoarseEngineNetwork",
       [](HotwordModelOptions* o) {
         o->with_coarse = true;
         o->coarse_network_record = EngineNetwork();
       },
       "Failed to load the engine network.\n", true},
      {"FineEngineNetworkCutShort",
       [](HotwordModelOptions* o) { o->fine_network_record = EngineNetwork(TruncatedEngineModel()); },
       "Failed to load the engine network.\n", true},
      {"FineEngineNetworkOfVersion3",
       [](HotwordModelOptions* o) { o->fine_network_record = EngineNetwork(Version3EngineModel()); },
       "Failed to load the engine network.\n", true},
      {"FineEngineNetworkNarrowerThanTheWindow",
       [](HotwordModelOptions* o) {
         // One value narrower than the window of 12. The engine has no complaint of its own here,
         // so the whole output is compared, not just the last line.
         o->fine_network.model_type = 1;
         o->fine_network.inputs = 11;
       },
       "Hotword fine window of 12 values exceeds its network input of 11.\n"},
      {"SpeakerDvectorBeyondAnInt16Magnitude",
       [](HotwordModelOptions* o) {
         // The smallest length above the limit of 32767.
         o->with_speaker = true;
         o->speaker_network.dvector_length = 32768;
       },
       "Hotword speaker-id network has 32768 outputs, more than 32767.\n"},
      {"SpeakerUnknownDvectorType",
       [](HotwordModelOptions* o) {
         o->with_speaker = true;
         o->verifier.dvector_type = 3;
       },
       "Unknown dvector_type 3 in DeepVerifierConfig.\n"},
  };
  return cases;
}

// Named by its case (gtest would otherwise print the struct's bytes,
// padding included).
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Adds no state; it exists to carry the RefusalCase parameter.
class HotwordDataRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(HotwordDataRefusalTest, FailsWithItsLine) {
  HotwordModelOptions options;
  // Starts from default options, so the row's change is the only difference from a model that
  // loads.
  GetParam().change(&options);
  LoadedModel model(options);
  EXPECT_EQ(model.holder(), nullptr);
  const std::string& errors = model.errors();
  // The size test keeps the unsigned subtraction below from wrapping and last_line at 1 or more,
  // so that last_line - 1 is a valid index. Output no longer than the message falls through to the
  // full comparison.
  if (GetParam().last_line_only && errors.size() > GetParam().message.size()) {
    const size_t last_line = errors.size() - GetParam().message.size();
    // The character before the message must end a line; otherwise the message could match the tail
    // of some longer line.
    EXPECT_EQ(errors[last_line - 1], '\n') << errors;
    EXPECT_EQ(errors.substr(last_line), GetParam().message);
  } else {
    EXPECT_EQ(errors, GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HotwordDataRefusalTest, testing::ValuesIn(RefusalCases()),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           // Without this generator gtest would number the cases, and a failure
                           // would not show which refusal it was.
                           return std::string(info.param.name);
                         });

// Guards the refusal suite against passing for the wrong reason: if a base stopped loading, its
// refusals would no longer show that the single change is the cause.
TEST(HotwordDataTest, RefusalBuildersLoadWithoutTheirFault) {
  // The refusal models differ from loadable ones in the one setting only:
  // each base below loads.
  HotwordModelOptions coarse;
  coarse.with_coarse = true;
  HotwordModelOptions speaker;
  speaker.with_speaker = true;
  HotwordModelOptions legacy;
  legacy.minor_version = 0;
  HotwordModelOptions engine;
  engine.fine_network.model_type = 1;
  for (const HotwordModelOptions& options :
       {HotwordModelOptions(), coarse, speaker, legacy, engine}) {
    LoadedModel model(options);
    EXPECT_NE(model.holder(), nullptr) << model.errors();
    EXPECT_EQ(model.errors(), "");
  }
}

TEST(HotwordDataTest, UnreadableFilesFailWithTheReadersLines) {
  Bytes model = osvi_testing::HotwordModel();
  model[1] = 0x74;  // the magic's low byte
  LoadedModel wrong_magic(model);
  EXPECT_EQ(wrong_magic.holder(), nullptr);
  EXPECT_EQ(wrong_magic.errors(), "Invalid magic number for OsviHotwordDataFile.\n");

  // The cut falls exactly where a 4-byte field begins: position 40 is 0x28 and no byte is left.
  // The failure is then reported from the innermost record outwards, one line for each enclosing
  // reader.
  Bytes truncated = osvi_testing::Prefix(osvi_testing::HotwordModel(), 40);
  LoadedModel short_file(truncated);
  EXPECT_EQ(short_file.holder(), nullptr);
  EXPECT_EQ(short_file.errors(),
            "read failed &read_target buffer.size 40 length 4 pos 40\n"
            "Failed to read FrontendConfig.OBSOLETE_stacker_step at 0x28\n"
            "Failed to read OsviHotwordConfig.frontend_config\n"
            "Failed to read OsviHotwordDataFile.config\n");
}

// Calls the loader directly, since LoadedModel would copy the bytes to an aligned address and hide
// the fault.
TEST(HotwordDataTest, MisalignedModelBytesAreRefused) {
  const Bytes model = osvi_testing::HotwordModel();
  // One spare byte in front puts the model at offset 1 of an aligned block. Content and length
  // stay correct, so the address is the only thing wrong.
  Bytes shifted(model.size() + 1, 0);
  std::copy(model.begin(), model.end(), shifted.begin() + 1);
  AlignedBytes copy(shifted);
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(osvi::NewZelvarHotwordData(copy.data() + 1, model.size(), 16000), nullptr);
  EXPECT_EQ(capture.Take(), "Hotword model bytes must start at a 16-byte boundary.\n");
}

// --- Model id and checksum -------------------------------------------------

Bytes ModelWithId(const std::string& text) {
  // The id is this text followed by the 23-byte checksum, so its length is the text's plus 23.
  HotwordModelOptions options;
  options.with_model_id = true;
  options.model_id_text = text;
  return osvi_testing::HotwordModel(options);
}

TEST(HotwordDataTest, ModelIdEndingInItsChecksumLoads) {
  // The empty text gives an id of exactly 23 bytes, the shortest the loader accepts. The other
  // text has 18 characters and gives 41.
  for (const std::string& text : {std::string("hotword-test-model"), std::string()}) {
    const Bytes bytes = ModelWithId(text);
    LoadedModel model(bytes);
    ASSERT_NE(model.holder(), nullptr) << model.errors();
    EXPECT_EQ(model.errors(), "");
    const int32_t length = static_cast<int32_t>(text.size() + 23);
    ASSERT_EQ(osvi::GetModelIdLength(model.holder()), length);
    // The id points into the model copy and ends the file.
    EXPECT_EQ(osvi::GetModelId(model.holder()), model.bytes() + model.size() - length);
    EXPECT_EQ(std::memcmp(osvi::GetModelId(model.holder()), text.data(), text.size()), 0);
  }
}

TEST(HotwordDataTest, ChecksumMismatchFailsQuietly) {
  // The id is 2 + 23 = 25 bytes, so an index 10 from the end falls inside the checksum.
  const Bytes good = ModelWithId("id");
  // A byte of the checksum text, a byte of the hashed body.
  for (size_t index : {good.size() - 10, size_t{20}}) {
    // The record readers print when they fail, so the empty output also shows that the altered
    // file was still read through and was turned down by the checksum comparison alone.
    LoadedModel model(osvi_testing::CorruptByte(good, index, 0x02));
    EXPECT_EQ(model.holder(), nullptr) << index;
    EXPECT_EQ(model.errors(), "") << index;
  }
}

TEST(HotwordDataTest, ModelIdShorterThanTheChecksumFailsQuietly) {
  Record file = osvi_testing::HotwordModelFile(HotwordModelOptions());
  // Appends an id by hand, field 254 with the length and field 255 with the bytes. 22 is one short
  // of the checksum, so the loader must stop before it looks for a checksum at the id's end.
  file.U16(254, 22).Blob(255, Bytes(22, 'x'), 16);
  LoadedModel model(file.ToBytes());
  EXPECT_EQ(model.holder(), nullptr);
  EXPECT_EQ(model.errors(), "");
}

TEST(HotwordDataTest, ModelIdRunningPastTheFileFails) {
  Bytes model = ModelWithId("id");
  // The id's length field (right after the id byte 254) claims one byte more
  // than the file holds.
  size_t id_field = 0;
  // Searches the last 64 bytes for the field id 254 followed by 25 as a little-endian 16-bit
  // length. The last match wins, and an id_field still 0 means that none was found.
  for (size_t i = model.size() - 64; i + 2 < model.size(); ++i) {
    if (model[i] == 254 && model[i + 1] == 25 && model[i + 2] == 0) id_field = i;
  }
  ASSERT_NE(id_field, 0u);
  // 26 bytes are claimed where 25 remain. The reader itself stops at this while skipping over the
  // id, so the expected lines are the reader's and not those of the loader's own bounds test.
  model[id_field + 1] = 26;
  LoadedModel loaded(model);
  EXPECT_EQ(loaded.holder(), nullptr);
  EXPECT_EQ(loaded.errors(),
            "skip failed obj->model_id buffer.size " + std::to_string(model.size()) +
                " length 26 pos " + std::to_string(model.size() - 25) +
                "\nCould not offset into loaded data for OsviHotwordDataFile.model_id\n");
}

// --- Legacy patch ------------------------------------------------------------

TEST(HotwordDataTest, MinorVersionZeroPatchesTheNetworks) {
  // The settings are the opposite of what the patch writes (activation 0, output function 0, an
  // extra speaker layer), so each change it makes is visible. The same options are loaded twice
  // with only the minor version different.
  HotwordModelOptions options;
  options.fine_network.last_layer_activation = 0;
  options.with_coarse = true;
  options.coarse_network.last_layer_activation = 0;
  options.with_speaker = true;
  options.speaker_network.with_legacy_tail = true;
  options.speaker_network.output_function = 0;

  options.minor_version = 1;
  LoadedModel current(options);
  ASSERT_NE(current.holder(), nullptr) << current.errors();
  // Index 1 is the last layer of the two-layer network, the one the patch writes to.
  EXPECT_EQ(current.data()->hotword_nn_data->layers[1].activation_type, 0);
  EXPECT_EQ(current.data()->coarse_hotword_nn_data->layers[1].activation_type, 0);
  EXPECT_EQ(current.data()->speaker_id_nn_data->num_layers, 3);
  EXPECT_EQ(current.data()->speaker_id_nn_data->output_function, 0);
  // Unpatched, the extra layer is still the output layer, so the size follows its 16 outputs.
  EXPECT_EQ(osvi::SerializedSpeakerModelSize(current.holder()), 34 + 16);

  options.minor_version = 0;
  LoadedModel legacy(options);
  ASSERT_NE(legacy.holder(), nullptr) << legacy.errors();
  EXPECT_EQ(legacy.data()->hotword_nn_data->layers[1].activation_type, 1);
  EXPECT_EQ(legacy.data()->coarse_hotword_nn_data->layers[1].activation_type, 1);
  // Lowering the layer count makes the d-vector layer the last one, and the size below drops from
  // 16 outputs to its 8.
  EXPECT_EQ(legacy.data()->speaker_id_nn_data->num_layers, 2);
  EXPECT_EQ(legacy.data()->speaker_id_nn_data->output_function, 2);
  EXPECT_EQ(osvi::SerializedSpeakerModelSize(legacy.holder()), 34 + 8);
}

// --- Speaker verification and its stacker -----------------------------------

TEST(HotwordDataTest, SpeakerQueries) {
  HotwordModelOptions options;
  options.with_speaker = true;
  options.speaker_network.dvector_length = 12;
  // The file stores an int8, and the query reads the same bits as unsigned: -1 becomes 255.
  options.verifier.max_voice_unlock_impostor_attempts = -1;
  LoadedModel model(options);
  ASSERT_NE(model.holder(), nullptr) << model.errors();
  EXPECT_EQ(osvi::IsSpeakerVerificationEnabled(model.holder()), 1);
  // The d-vector length of 12 is rounded up to 16 in the serialised size.
  EXPECT_EQ(osvi::SerializedSpeakerModelSize(model.holder()), 34 + 16);
  EXPECT_EQ(osvi::MaxVoiceUnlockImpostorAttempts(model.holder()), 255);
  EXPECT_EQ(model.data()->speaker_id_data->verifier_id, 77);
  EXPECT_EQ(model.data()->speaker_id_data->threshold, 153);  // 0.6 x 256, truncated
}

// Lengths round up to a multiple of 8 on top of 34 bytes: 1 and 8 both give 42, and 9 gives 34 +
// 16 = 50. Length 0 does not fit that sum; it loads and gives 28.
TEST(HotwordDataTest, SpeakerModelSizeFollowsTheDvectorLength) {
  const int32_t lengths[] = {0, 1, 8, 9};
  const int32_t sizes[] = {28, 42, 42, 50};
  for (int i = 0; i < 4; ++i) {
    HotwordModelOptions options;
    options.with_speaker = true;
    options.speaker_network.dvector_length = lengths[i];
    LoadedModel model(options);
    ASSERT_NE(model.holder(), nullptr) << lengths[i] << " " << model.errors();
    EXPECT_EQ(osvi::SerializedSpeakerModelSize(model.holder()), sizes[i]) << lengths[i];
  }
}

// The two rewinds and the stacker recipe (left, right, step, rewind, process) go in. The other
// fields are the stacker after the load and the front end's context, which has to widen to cover
// the steps the stacker reaches.
struct RewriteCase {
  int32_t rewind_frames;
  int32_t unstacked_rewind_frames;
  osvi_testing::StackerRecipe stacker;
  int32_t step, rewind_steps, process_steps;  // the speaker stacker after the load
  int32_t frontend_left, frontend_right;
};

TEST(HotwordDataTest, SpeakerRewindRewritesItsStacker) {
  // A stacked rewind of 0 still counts as set and replaces the step by 3; only -1 leaves the
  // record alone. An unstacked 7 over step 2 gives 3 steps of 1, so the left context is 2 + 3 = 5.
  // In the last row 3 steps with a rewind of 1 leave one step of 2 ahead, so the right context is
  // 1 + 2 = 3.
  const RewriteCase cases[] = {
      // Stacked rewind r: r steps of the front end's stacker step (3) back.
      {4, -1, {2, 0, 1, 0, 1}, 3, 4, 5, 2 + 3 * 4, 0},
      {0, -1, {2, 0, 1, 0, 1}, 3, 0, 1, 2, 0},
      // Unstacked rewind u frames over the configured step 2: u / 2 steps of 1.
      {-1, 7, {2, 0, 2, 0, 1}, 1, 3, 4, 2 + 3, 0},
      // Neither: the record stands as it is.
      {-1, -1, {2, 1, 2, 1, 3}, 2, 1, 3, 2 + 2, 1 + 2},
  };
  for (const RewriteCase& c : cases) {
    HotwordModelOptions options;
    options.with_speaker = true;
    options.verifier.rewind_frames = c.rewind_frames;
    options.verifier.unstacked_rewind_frames = c.unstacked_rewind_frames;
    options.with_speaker_stacker = true;
    options.speaker_stacker = c.stacker;
    // The input count is given explicitly because the speaker network reads the window of its own
    // stacker: 4 x (2 + 0 + 1) = 12 values, or 16 in the row with a right context of 1.
    options.speaker_network.inputs = options.channels * (c.stacker.left + c.stacker.right + 1);
    LoadedModel model(options);
    ASSERT_NE(model.holder(), nullptr) << model.errors();
    const osvi::FrontendToNNInputData* stacker = model.data()->speaker_id_frontend_to_nn_input_data;
    EXPECT_EQ(stacker->stacked_frame_step, c.step) << c.rewind_frames;
    EXPECT_EQ(stacker->rewind_steps, c.rewind_steps) << c.rewind_frames;
    EXPECT_EQ(stacker->process_steps, c.process_steps) << c.rewind_frames;
    EXPECT_EQ(model.data()->frontend_data.stacker_left_context, c.frontend_left);
    EXPECT_EQ(model.data()->frontend_data.stacker_right_context, c.frontend_right);
  }
}

// --- Coarse stage --------------------------------------------------------------

TEST(HotwordDataTest, DropCoarseStageKeepsTheFineStage) {
  HotwordModelOptions options;
  options.with_coarse = true;
  // Set to a nonzero value so that the reset to 0 can be seen.
  options.coarse_pad_frames = 4;
  LoadedModel model(options);
  ASSERT_NE(model.holder(), nullptr) << model.errors();
  // Taken before the stage is dropped and read afterwards: DropCoarseStage edits the data in
  // place, so the pointer stays valid.
  const osvi::OsviHotwordData* data = model.data();
  EXPECT_NE(data->coarse_hotword_nn_data, nullptr);
  EXPECT_NE(data->coarse_hotword_data, nullptr);
  EXPECT_EQ(data->config.coarse_pad_frames, 4);

  // The call clears the network pointer right after releasing its engine, so the free in
  // LoadedModel's destructor does not come across it again.
  osvi::DropCoarseStage(model.holder());
  EXPECT_EQ(data->coarse_hotword_nn_data, nullptr);
  EXPECT_EQ(data->coarse_hotword_data, nullptr);
  EXPECT_EQ(data->config.coarse_hotword_config, nullptr);
  EXPECT_EQ(data->config.coarse_pad_frames, 0);
  // The fine network and its phrase must survive, as recognizers made from here on run on them
  // alone.
  EXPECT_NE(data->hotword_nn_data, nullptr);
  EXPECT_EQ(osvi::NumHotwordPhrases(model.holder()), 1);
}

TEST(HotwordDataTest, NullHolderQueries) {
  EXPECT_EQ(osvi::GetModelId(nullptr), nullptr);
  EXPECT_EQ(osvi::NumHotwordPhrases(nullptr), 0);
  EXPECT_EQ(osvi::IsSpeakerVerificationEnabled(nullptr), 0);
  EXPECT_EQ(osvi::SerializedSpeakerModelSize(nullptr), 0);
  EXPECT_EQ(osvi::IdealBufferSamples(nullptr), 0);
  // These two calls return nothing to check; the test passes if they come back without touching
  // the null holder.
  osvi::DropCoarseStage(nullptr);
  osvi::FreeZelvarHotwordData(nullptr);
}

}  // namespace
