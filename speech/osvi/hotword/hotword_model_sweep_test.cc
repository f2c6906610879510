// Hotword model files are outside input: every strict prefix of a valid
// file and every change of one of its bytes must either be refused, or load
// into data on which a recognizer can be made and run: audio with tone
// bursts through the coarse gate, the fine stage and the speaker pass, a
// speaker model read out, put back and adapted. The fixtures carry every
// part a file can have (coarse stage, speaker verification with a rewound
// stacker, a model id), one of them of the oldest minor version so that the
// legacy patch runs on the changed networks too.
//
// The model id's checksum covers the whole file, so almost every change
// fails right there. Each sweep therefore runs twice: once on the changed
// bytes as they are (the checksum test itself meets malformed ids), and once
// with the checksum recomputed after the change, so that the change reaches
// the readers and builders behind it. Run under AddressSanitizer and
// UndefinedBehaviorSanitizer, this shows that no such file makes the load,
// the recognizer or the speaker operations touch memory outside their
// buffers, compute undefined integer results, leak or hang.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/hotword/hotword_budget.h"
#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/speaker_model_operations.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"
#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::ByteChange;
using osvi_testing::Bytes;
using osvi_testing::HotwordModelOptions;

// Changes tried per fixture and checksum handling. Every change of the
// smaller fixtures' bytes would be several hundred thousand loads; a seeded
// share of the values at every offset keeps the sanitizer and emulator runs
// short while every byte is still changed many ways.
constexpr size_t kChangesPerSweep = 12000;

enum class Outcome { kLoadRefused, kStateRefused, kRan };

// Audio that makes the fixture fire: tone bursts of two pitches over the
// first second, so that the coarse gate opens, the fine stage fires and the
// speaker pass runs.
const std::vector<int16_t>& SweepAudio() {
  static const std::vector<int16_t> audio = osvi_testing::ToneBursts(
      16000, {{3200, 2400, 8000, 32}, {9600, 2400, 8000, 6}, {14000, 800, 3000, 11}});
  return audio;
}

// The recognizer on loaded data: a few calls of processing, then the
// speaker-model operations the JNI class offers.
void RunRecognizer(ZelvarHotwordState* recognizer, const ZelvarHotwordData* data) {
  OsviHotwordState* state = recognizer->osvi_hotword_state;
  const std::vector<int16_t>& audio = SweepAudio();
  int64_t fired = 0;
  size_t at = 0;
  for (int call = 0; call < 40 && at < audio.size(); ++call) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(1000, audio.size() - at));
    HotwordProcessResult result;
    int32_t consumed = 0;
    HotwordProcessBuffer(state, audio.data() + at, n, &consumed, &result);
    ASSERT_GE(consumed, 0);
    ASSERT_LE(consumed, n);
    fired += result.hotword_detected;
    // A call that took nothing is followed by one that takes the rest.
    at += static_cast<size_t>(consumed > 0 ? consumed : n);
  }
  std::vector<uint8_t> model(static_cast<size_t>(SerializedSpeakerModelSize(data)) + 8, 0);
  if (GetSpeakerModel(recognizer, 0, model.data(), model.size()) == kSpeakerModelOk) {
    float score = 0.0f;
    EXPECT_EQ(AdaptSpeakerModel(recognizer, 0, &score), kSpeakerModelOk);
    EXPECT_EQ(SetSpeakerModel(recognizer, 0, model.data(), model.size()), kSpeakerModelOk);
    EXPECT_EQ(IsSpeakerModelCompatible(data, model.data(), model.size()), 1);
  }
  ResetOsviHotwordState(state);
  (void)fired;
}

// How a loaded model is run: with or without its coarse stage, in
// enrolment mode or not.
struct RunMode {
  bool drop_coarse = false;
  bool enrollment = false;
};

// Loads the bytes from an exactly sized aligned copy; when they load, makes
// a recognizer with one speaker model and runs it, then frees everything.
Outcome LoadAndRun(const Bytes& bytes, RunMode mode = RunMode()) {
  AlignedBytes model(bytes);
  ZelvarHotwordData* data = NewZelvarHotwordData(model.data(), model.size(), 16000);
  if (data == nullptr) return Outcome::kLoadRefused;
  EXPECT_GE(NumHotwordPhrases(data), 1);
  EXPECT_GE(IdealBufferSamples(data), 1);
  osvi_testing::ExpectHeldWithinCap("Hotword data", data->alloc.used,
                                    ModelDataByteCap(model.size()));
  if (mode.drop_coarse) DropCoarseStage(data);
  ZelvarHotwordState* recognizer = NewZelvarHotwordState(data, 1);
  Outcome outcome = Outcome::kStateRefused;
  if (recognizer != nullptr) {
    EXPECT_LE(recognizer->alloc.used, HotwordRecognizerBudget(data->osvi_hotword_data, 1).bytes);
    osvi_testing::ExpectHeldWithinCap("Hotword recognizer", recognizer->alloc.used,
                                      kMaxStateBytes);
    SetEnrollmentMode(recognizer, mode.enrollment ? 1 : 0);
    RunRecognizer(recognizer, data);
    outcome = Outcome::kRan;
  }
  FreeZelvarHotwordState(recognizer);
  FreeZelvarHotwordData(data);
  return outcome;
}

// Every part a file can have: a coarse stage of its own window, speaker
// verification whose stacker the verifier's rewind rewrites, fine windows
// over three steps, history for the catch-up, and the model id last.
HotwordModelOptions FullOptions() {
  HotwordModelOptions options;
  options.rewind_frames = 12;
  options.coarse_pad_frames = 2;
  options.fine.phrases[0].target_ids = {0, 0};
  options.fine.phrases[0].lower_threshold = 0.3f;
  options.fine.targets = {{3, 0.0f}, {6, 0.1f}};
  options.with_fine_stacker = true;
  options.fine_stacker = {2, 0, 3, 1, 2};
  options.with_coarse = true;
  options.with_coarse_stacker = true;
  options.coarse_stacker = {1, 0, 1, 0, 1};
  options.coarse_network.inputs = 8;
  options.with_speaker = true;
  options.verifier.rewind_frames = 3;
  options.with_speaker_stacker = true;
  options.speaker_stacker = {2, 0, 1, 0, 1};
  options.with_model_id = true;
  options.model_id_text = "sweep";
  return options;
}

// The oldest minor version: the patch rectifies the hotword networks' last
// layers and cuts the speaker network's tail.
HotwordModelOptions LegacyOptions() {
  HotwordModelOptions options;
  options.minor_version = 0;
  options.with_coarse = true;
  options.with_speaker = true;
  options.speaker_network.with_legacy_tail = true;
  options.speaker_network.output_function = 0;
  options.verifier.unstacked_rewind_frames = 4;
  options.with_speaker_stacker = true;
  options.speaker_stacker = {2, 0, 2, 0, 1};
  options.with_model_id = true;
  return options;
}

// Networks that output every second step, fine and coarse, so that the
// held firing and the gate between coarse outputs run; two phrases, one of
// three targets.
HotwordModelOptions DelayedOptions() {
  HotwordModelOptions options;
  options.stacker_step = 1;
  options.rewind_frames = 6;
  options.coarse_pad_frames = 1;
  options.fine_network.first_layer_delay = 2;
  options.fine.phrases[0].target_ids = {0, 0, 0};
  options.fine.phrases[0].enrollment_threshold = 0.2f;
  options.fine.phrases.push_back(osvi_testing::HotwordPhraseRecipe());
  options.fine.phrases[1].threshold = 0.3f;
  options.fine.phrases[1].lower_threshold = 0.1f;
  options.fine.targets = {{2, 0.0f}};
  options.fine.sliding_window_frames = 8;
  options.with_coarse = true;
  options.coarse_network.first_layer_delay = 2;
  options.with_speaker = true;
  options.verifier.dvector_type = 1;
  options.with_model_id = true;
  return options;
}

struct SweepFixture {
  const char* name;
  HotwordModelOptions (*options)();
  uint32_t seed;
};

const SweepFixture kFixtures[] = {
    {"full", FullOptions, 31},
    {"legacy", LegacyOptions, 32},
    {"delayed", DelayedOptions, 33},
};

class HotwordModelSweepTest : public testing::TestWithParam<SweepFixture> {
 protected:
  const Bytes model_ = osvi_testing::HotwordModel(GetParam().options());

  // One sweep over the changed copies; with `fix_checksum` the model id's
  // checksum is recomputed after each change outside it.
  void Sweep(bool fix_checksum, uint32_t seed) {
    osvi_testing::StderrCapture capture;
    const size_t checksum_start = model_.size() - 23;
    int ran = 0;
    for (const ByteChange& change :
         osvi_testing::SingleByteChanges(model_, kChangesPerSweep, seed)) {
      Bytes changed = osvi_testing::WithByteChange(model_, change);
      if (fix_checksum) {
        if (change.offset >= checksum_start) continue;
        osvi_testing::RefreshModelIdChecksum(&changed);
      }
      RunMode mode;
      mode.drop_coarse = change.offset % 2 == 1;
      mode.enrollment = change.offset % 4 >= 2;
      const Outcome outcome = LoadAndRun(changed, mode);
      if (outcome == Outcome::kRan) ++ran;
      capture.Take();
      if (HasFatalFailure() || HasNonfatalFailure()) {
        ADD_FAILURE() << osvi_testing::Describe(change);
        return;
      }
    }
    osvi_testing::TakePeakHeldBytes();
    // Behind a valid checksum some changes (of thresholds, weights, the
    // audio-independent fields) must still give a working recognizer; on
    // the bytes as they are, only the few that stop the id from being read
    // can.
    if (fix_checksum) {
      EXPECT_GT(ran, 0);
    }
  }
};

TEST_P(HotwordModelSweepTest, TheFixtureLoadsAndFires) {
  osvi_testing::StderrCapture capture;
  AlignedBytes model(model_);
  ZelvarHotwordData* data = NewZelvarHotwordData(model.data(), model.size(), 16000);
  ASSERT_NE(data, nullptr) << capture.Take();
  EXPECT_NE(GetModelId(data), nullptr);
  EXPECT_EQ(IsSpeakerVerificationEnabled(data), 1);
  EXPECT_NE(data->osvi_hotword_data->coarse_hotword_nn_data, nullptr);
  ZelvarHotwordState* recognizer = NewZelvarHotwordState(data, 1);
  ASSERT_NE(recognizer, nullptr);
  const std::vector<int16_t>& audio = SweepAudio();
  int32_t fired = 0;
  bool scored_speaker = false;
  size_t at = 0;
  while (at < audio.size()) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(1000, audio.size() - at));
    HotwordProcessResult result;
    int32_t consumed = 0;
    HotwordProcessBuffer(recognizer->osvi_hotword_state, audio.data() + at, n, &consumed,
                         &result);
    fired += result.hotword_detected;
    scored_speaker = scored_speaker || result.speaker_result != nullptr;
    at += static_cast<size_t>(consumed);
  }
  EXPECT_GT(fired, 0);
  EXPECT_TRUE(scored_speaker);
  FreeZelvarHotwordState(recognizer);
  FreeZelvarHotwordData(data);
  EXPECT_EQ(capture.Take(), "");
}

TEST_P(HotwordModelSweepTest, EveryStrictPrefixIsRefused) {
  osvi_testing::StderrCapture capture;
  for (size_t n = 0; n < model_.size(); ++n) {
    EXPECT_EQ(LoadAndRun(osvi_testing::Prefix(model_, n)), Outcome::kLoadRefused)
        << n << " bytes";
    EXPECT_NE(capture.Take(), "") << n << " bytes";
  }
}

TEST_P(HotwordModelSweepTest, EverySingleByteChangeIsRefusedOrRuns) {
  Sweep(/*fix_checksum=*/false, GetParam().seed);
}

TEST_P(HotwordModelSweepTest, EverySingleByteChangeBehindAValidChecksumIsRefusedOrRuns) {
  Sweep(/*fix_checksum=*/true, GetParam().seed + 100);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HotwordModelSweepTest, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<SweepFixture>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace osvi
