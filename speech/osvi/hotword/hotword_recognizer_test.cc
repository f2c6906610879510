// End-to-end runs of the recognizer on energy-keyed models: tone bursts at
// chosen sample offsets make the networks' first output rise, so the steps
// that fire, their frames and times follow from the burst positions.
//
// The default model: 10 ms frames of 160 samples, 3 frames a step (480
// samples, the ideal buffer), a window of the current frame and 2 before
// it. Step k scores the window of frames 3k-2 .. 3k at frame index 3k and
// is ready once frame 3k (samples up to 160 x (3k + 1)) is in; the very
// first window is the first frame three times.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/speaker_id_pass.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::HotwordModelOptions;
using osvi_testing::ToneBurst;
using osvi_testing::ToneBursts;

constexpr int32_t kFrame = 160;
constexpr int32_t kIdeal = 480;
constexpr uint16_t kFullPosterior = 32767;

// Everything one phrase's result reports, by value.
struct PhraseReport {
  int32_t fired, low_confidence, int_score;
  int64_t start_time_ms, end_time_ms;
  int32_t end_hint;
  float hotword_power, background_power;
  std::vector<int64_t> firing_frames;

  bool operator==(const PhraseReport& o) const {
    return fired == o.fired && low_confidence == o.low_confidence && int_score == o.int_score &&
           start_time_ms == o.start_time_ms && end_time_ms == o.end_time_ms &&
           end_hint == o.end_hint && hotword_power == o.hotword_power &&
           background_power == o.background_power && firing_frames == o.firing_frames;
  }
};

// What one processing call reported, by value, and where it left the clock.
struct CallReport {
  int32_t consumed = 0;
  int32_t speech_detected = 0;
  int32_t hotword_detected = 0;
  int32_t num_hotword_results = 0;
  std::vector<PhraseReport> phrases;
  bool has_speaker = false;
  int32_t best_speaker = 0, speaker_detected = 0, should_adapt = 0, authenticated = 0;
  std::vector<float> speaker_scores;
  int64_t frame_index = 0;

  bool operator==(const CallReport& o) const {
    return consumed == o.consumed && speech_detected == o.speech_detected &&
           hotword_detected == o.hotword_detected && num_hotword_results == o.num_hotword_results &&
           phrases == o.phrases && has_speaker == o.has_speaker && best_speaker == o.best_speaker &&
           speaker_detected == o.speaker_detected && should_adapt == o.should_adapt &&
           authenticated == o.authenticated && speaker_scores == o.speaker_scores &&
           frame_index == o.frame_index;
  }
};

CallReport Capture(int32_t consumed, const osvi::HotwordProcessResult& result,
                   const osvi::OsviHotwordState* state) {
  CallReport report;
  report.consumed = consumed;
  report.speech_detected = result.speech_detected;
  report.hotword_detected = result.hotword_detected;
  report.num_hotword_results = result.num_hotword_results;
  for (int32_t h = 0; h < result.num_hotword_results; ++h) {
    const osvi::DeepHotwordResult& r = result.hotword_results[h];
    const osvi::ResultDetails* d = r.result_details;
    report.phrases.push_back(
        {r.fired, r.low_confidence, r.int_score, r.start_time_ms, r.end_time_ms, r.end_hint,
         r.hotword_power, r.background_power,
         std::vector<int64_t>(d->frame_firing_indices,
                              d->frame_firing_indices + d->frame_firing_indices_size)});
  }
  if (result.speaker_result != nullptr) {
    const osvi::DeepVerifierResult& s = *result.speaker_result;
    report.has_speaker = true;
    report.best_speaker = s.best_speaker;
    report.speaker_detected = s.speaker_detected;
    report.should_adapt = s.should_adapt;
    report.authenticated = s.authenticated;
    report.speaker_scores.assign(s.speaker_scores, s.speaker_scores + s.num_speakers);
  }
  report.frame_index = state->frontend_state.frame_index;
  return report;
}

// A loaded model and one recognizer on it.
class Recognizer {
 public:
  explicit Recognizer(const HotwordModelOptions& options, int32_t speaker_models = 0,
                      bool drop_coarse = false)
      : bytes_(std::make_unique<AlignedBytes>(osvi_testing::HotwordModel(options))) {
    osvi_testing::StderrCapture capture;
    data_ = osvi::NewZelvarHotwordData(bytes_->data(), bytes_->size(), 16000);
    if (data_ != nullptr && drop_coarse) osvi::DropCoarseStage(data_);
    if (data_ != nullptr) holder_ = osvi::NewZelvarHotwordState(data_, speaker_models);
    errors_ = capture.Take();
  }
  ~Recognizer() {
    osvi::FreeZelvarHotwordState(holder_);
    osvi::FreeZelvarHotwordData(data_);
  }
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  bool ok() const { return holder_ != nullptr; }
  const std::string& errors() const { return errors_; }
  osvi::ZelvarHotwordState* holder() { return holder_; }
  osvi::OsviHotwordState* state() { return holder_->osvi_hotword_state; }
  osvi::HotwordProcessResult& last_result() { return result_; }

  // One HotwordProcessBuffer call (or HotwordProcessAudio) on
  // audio[at, at + n).
  CallReport Buffer(const std::vector<int16_t>& audio, size_t at, int32_t n) {
    int32_t consumed = -1;
    std::memset(&result_, 0, sizeof result_);
    osvi::HotwordProcessBuffer(state(), audio.data() + at, n, &consumed, &result_);
    return Capture(consumed, result_, state());
  }
  CallReport Audio(const std::vector<int16_t>& audio, size_t at, int32_t n) {
    int32_t consumed = -1;
    std::memset(&result_, 0, sizeof result_);
    result_.speech_detected = 1;
    osvi::HotwordProcessAudio(state(), audio.data() + at, n, &consumed, &result_);
    return Capture(consumed, result_, state());
  }

  // The whole audio in calls of at most `chunk` samples, each starting
  // where the previous one's consumption ended.
  std::vector<CallReport> Stream(const std::vector<int16_t>& audio, int32_t chunk) {
    std::vector<CallReport> calls;
    size_t at = 0;
    while (at < audio.size()) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, audio.size() - at));
      calls.push_back(Buffer(audio, at, n));
      EXPECT_GT(calls.back().consumed, 0) << "at " << at;
      if (calls.back().consumed <= 0) break;
      at += static_cast<size_t>(calls.back().consumed);
    }
    return calls;
  }

 private:
  std::unique_ptr<AlignedBytes> bytes_;
  osvi::ZelvarHotwordData* data_ = nullptr;
  osvi::ZelvarHotwordState* holder_ = nullptr;
  osvi::HotwordProcessResult result_;
  std::string errors_;
};

std::vector<CallReport> Firings(const std::vector<CallReport>& calls) {
  std::vector<CallReport> firings;
  for (const CallReport& c : calls) {
    if (c.hotword_detected) firings.push_back(c);
  }
  return firings;
}

// A burst of `frames` whole frames of tone starting at frame `first`.
ToneBurst FramesOfTone(int32_t first, int32_t frames, int32_t period = 16) {
  return ToneBurst{static_cast<size_t>(first * kFrame), static_cast<size_t>(frames * kFrame), 8000,
                   period};
}

// --- Consumption ---------------------------------------------------------------

TEST(HotwordRecognizerTest, CallShorterThanAWindowOnlyBuffers) {
  Recognizer recognizer{HotwordModelOptions()};
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  const std::vector<int16_t> tone = ToneBursts(kIdeal, {FramesOfTone(0, 3)});
  for (bool buffer : {false, true}) {
    osvi::ResetOsviHotwordState(recognizer.state());
    const CallReport call =
        buffer ? recognizer.Buffer(tone, 0, kFrame - 1) : recognizer.Audio(tone, 0, kFrame - 1);
    EXPECT_EQ(call.consumed, kFrame - 1);
    EXPECT_EQ(call.speech_detected, 1);
    EXPECT_EQ(call.hotword_detected, 0);
    EXPECT_EQ(call.num_hotword_results, 0);
    EXPECT_FALSE(call.has_speaker);
    EXPECT_EQ(call.frame_index, 0);
  }
}

TEST(HotwordRecognizerTest, ConfidentFiringEndsTheCall) {
  Recognizer recognizer{HotwordModelOptions()};
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  // Frames 30 .. 35: step 10 (frames 28 .. 30) is the first to hear it.
  const std::vector<int16_t> audio = ToneBursts(16000, {FramesOfTone(30, 6)});
  const CallReport first = recognizer.Audio(audio, 0, 16000);
  EXPECT_EQ(first.consumed, 31 * kFrame);  // up to the end of frame 30
  EXPECT_EQ(first.hotword_detected, 1);
  EXPECT_EQ(first.frame_index, 33);  // advanced past the firing step
  ASSERT_EQ(first.phrases.size(), 1u);
  const PhraseReport& fired = first.phrases[0];
  EXPECT_EQ(fired.fired, 1);
  EXPECT_EQ(fired.low_confidence, 0);
  EXPECT_EQ(fired.int_score, kFullPosterior);
  EXPECT_EQ(fired.end_hint, 0);
  EXPECT_EQ(fired.firing_frames, std::vector<int64_t>{30});
  // One posterior (3 frames of 10 ms) ending after frame 30.
  EXPECT_EQ(fired.start_time_ms, 300);
  EXPECT_EQ(fired.end_time_ms, 330);

  // Step 11 (frames 31 .. 33) hears the tone too: the next call fires as
  // soon as frame 33 is in.
  const CallReport second = recognizer.Audio(audio, 31 * kFrame, 16000 - 31 * kFrame);
  EXPECT_EQ(second.consumed, 3 * kFrame);
  EXPECT_EQ(second.hotword_detected, 1);
  EXPECT_EQ(second.phrases[0].firing_frames, std::vector<int64_t>{33});
  EXPECT_EQ(second.phrases[0].end_hint, 0);  // the score held

  // The rest is silence but for frames 34 and 35 in step 12.
  const CallReport third = recognizer.Audio(audio, 34 * kFrame, 16000 - 34 * kFrame);
  EXPECT_EQ(third.consumed, 3 * kFrame);
  EXPECT_EQ(third.phrases[0].firing_frames, std::vector<int64_t>{36});
  const CallReport rest = recognizer.Audio(audio, 37 * kFrame, 16000 - 37 * kFrame);
  EXPECT_EQ(rest.consumed, 16000 - 37 * kFrame);
  EXPECT_EQ(rest.hotword_detected, 0);
  EXPECT_EQ(rest.phrases[0].fired, 0);
  EXPECT_EQ(rest.phrases[0].int_score, 0);
}

TEST(HotwordRecognizerTest, CallOfAnIdealBufferConsumesAtLeastOne) {
  Recognizer buffered{HotwordModelOptions()};
  Recognizer single_pass{HotwordModelOptions()};
  ASSERT_TRUE(buffered.ok() && single_pass.ok());
  const std::vector<int16_t> tone = ToneBursts(4800, {FramesOfTone(0, 30)});
  // The first window is ready after one frame and fires: the first pass
  // stops after 160 samples, the second takes the rest of the ideal buffer.
  const CallReport call = buffered.Buffer(tone, 0, kIdeal);
  const CallReport first_pass = single_pass.Audio(tone, 0, kIdeal);
  EXPECT_EQ(first_pass.consumed, kFrame);
  EXPECT_EQ(call.consumed, kIdeal);
  EXPECT_EQ(call.hotword_detected, 1);
  // The call reports the first pass's firing, from copies the second pass
  // cannot touch.
  EXPECT_EQ(call.phrases, first_pass.phrases);
  EXPECT_EQ(call.phrases[0].firing_frames, std::vector<int64_t>{0});
  EXPECT_EQ(call.phrases[0].start_time_ms, 0);
  EXPECT_EQ(call.phrases[0].end_time_ms, 30);
  EXPECT_EQ(buffered.last_result().hotword_results, buffered.state()->reported_hotword_results);
  EXPECT_NE(single_pass.last_result().hotword_results,
            single_pass.state()->reported_hotword_results);

  // In steady state every call of n >= 480 consumes at least 480, and the
  // tone fires every step.
  const std::vector<CallReport> calls =
      buffered.Stream(std::vector<int16_t>(tone.begin() + kIdeal, tone.end()), kIdeal);
  ASSERT_EQ(calls.size(), 9u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].consumed, kIdeal) << i;
    EXPECT_EQ(calls[i].hotword_detected, 1) << i;
    EXPECT_EQ(calls[i].phrases[0].firing_frames,
              std::vector<int64_t>{3 * static_cast<int64_t>(i + 1)});
  }
}

TEST(HotwordRecognizerTest, ShortCallGetsNoSecondPass) {
  Recognizer recognizer{HotwordModelOptions()};
  ASSERT_TRUE(recognizer.ok());
  const std::vector<int16_t> tone = ToneBursts(kIdeal, {FramesOfTone(0, 3)});
  const CallReport call = recognizer.Buffer(tone, 0, kIdeal - 1);
  EXPECT_EQ(call.consumed, kFrame);
  EXPECT_EQ(call.hotword_detected, 1);
  EXPECT_NE(recognizer.last_result().hotword_results, recognizer.state()->reported_hotword_results);
}

// A first layer that outputs every second step (stacker step 1, so a step
// is a frame): between outputs the last firing stands and is reported
// again; once the scored steps stop firing, the held results no longer
// count. That holds in enrolment mode too, where every firing ends the call
// whatever its confidence: a step between outputs after a step that did not
// fire must not detect with no phrase fired, however long the silence.
TEST(HotwordRecognizerTest, HeldFiringIsReportedBetweenOutputsOfADelayedNetwork) {
  HotwordModelOptions options;
  options.stacker_step = 1;
  options.fine_network.first_layer_delay = 2;
  for (int32_t enrollment : {0, 1}) {
    SCOPED_TRACE(enrollment ? "enrolment" : "listening");
    Recognizer recognizer(options);
    ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
    osvi::SetEnrollmentMode(recognizer.holder(), enrollment);
    // Outputs come at steps 2, 4, 6, ...; frames 10 .. 19 are tone.
    const std::vector<int16_t> audio = ToneBursts(60 * kFrame, {FramesOfTone(10, 10)});
    const std::vector<CallReport> calls = recognizer.Stream(audio, kFrame);
    ASSERT_EQ(calls.size(), 60u);
    const std::vector<CallReport> firings = Firings(calls);
    ASSERT_EQ(firings.size(), 12u);
    for (size_t i = 0; i < firings.size(); ++i) {
      const int64_t step = 10 + static_cast<int64_t>(i);
      EXPECT_EQ(firings[i].frame_index, step + 1) << i;  // one frame a step
      EXPECT_EQ(firings[i].phrases[0].fired, 1) << i;
      // The frame of the last output, even on the steps between outputs.
      EXPECT_EQ(firings[i].phrases[0].firing_frames, std::vector<int64_t>{step / 2 * 2}) << i;
      EXPECT_EQ(firings[i].phrases[0].int_score, kFullPosterior) << i;
    }
  }
}

// --- Low confidence and enrolment ----------------------------------------------

// Threshold 0.9 with a band down to 0.4, smoothed over 4 posteriors: a burst
// heard by two steps (11 and 12) smooths to 0.25, 0.5, 0.5, 0.5, then 0.25
// at step 15, the first fall: one low-confidence firing at frame 45.
HotwordModelOptions LowConfidenceModel() {
  HotwordModelOptions options;
  options.fine.phrases[0].threshold = 0.9f;
  options.fine.phrases[0].lower_threshold = 0.4f;
  options.fine.phrases[0].enrollment_threshold = 0.4f;
  options.fine.targets[0].smoothing_frames = 12;
  return options;
}

const std::vector<int16_t>& TwoStepBurst() {
  static const std::vector<int16_t> audio = ToneBursts(16000, {FramesOfTone(31, 6)});
  return audio;
}

TEST(HotwordRecognizerTest, LowConfidenceFiringIsWithdrawn) {
  Recognizer recognizer(LowConfidenceModel());
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  const std::vector<CallReport> calls = recognizer.Stream(TwoStepBurst(), 16000);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].consumed, 16000);
  EXPECT_EQ(calls[0].hotword_detected, 0);
}

TEST(HotwordRecognizerTest, LowConfidenceFiringEndsTheCallInEnrollmentMode) {
  Recognizer recognizer(LowConfidenceModel());
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  osvi::SetEnrollmentMode(recognizer.holder(), 1);
  const CallReport call = recognizer.Audio(TwoStepBurst(), 0, 16000);
  EXPECT_EQ(call.consumed, (3 * 15 + 1) * kFrame);
  EXPECT_EQ(call.hotword_detected, 1);
  const PhraseReport& phrase = call.phrases[0];
  EXPECT_EQ(phrase.fired, 1);
  EXPECT_EQ(phrase.low_confidence, 1);
  EXPECT_EQ(phrase.end_hint, 1);
  EXPECT_EQ(phrase.int_score, kFullPosterior / 4);  // fell from 0.5; sums truncate
  EXPECT_EQ(phrase.firing_frames, std::vector<int64_t>{45});
  // Four posteriors of 3 frames end after frame 45.
  EXPECT_EQ(phrase.start_time_ms, (45 + 3 - 12) * 10);
  EXPECT_EQ(phrase.end_time_ms, (45 + 3) * 10);

  // A reset clears enrolment mode.
  osvi::ResetOsviHotwordState(recognizer.state());
  EXPECT_EQ(recognizer.state()->enrollment_mode, 0);
  EXPECT_EQ(recognizer.Audio(TwoStepBurst(), 0, 16000).hotword_detected, 0);
  osvi::SetEnrollmentMode(nullptr, 1);
}

// --- Powers --------------------------------------------------------------------

TEST(HotwordRecognizerTest, PowersAreSetForFiringPhrasesOnly) {
  HotwordModelOptions options;
  osvi_testing::HotwordPhraseRecipe never = options.fine.phrases[0];
  never.threshold = 1.0f;  // above the largest posterior
  never.text = "never";
  options.fine.phrases.push_back(never);
  Recognizer recognizer(options);
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  const std::vector<int16_t> audio = ToneBursts(16000, {FramesOfTone(30, 6)});
  const CallReport call = recognizer.Audio(audio, 0, 16000);
  ASSERT_EQ(call.phrases.size(), 2u);
  EXPECT_EQ(call.phrases[0].fired, 1);
  EXPECT_EQ(call.phrases[1].fired, 0);
  // The phrase is its 3 frames (one posterior), the background the 28
  // silent frames before.
  float hotword_power = -1.0f;
  float background_power = -1.0f;
  osvi::FrontendComputePowers(3, &recognizer.state()->data->frontend_data,
                              &recognizer.state()->frontend_state, &hotword_power,
                              &background_power);
  EXPECT_GT(hotword_power, 0.0f);
  EXPECT_EQ(background_power, 0.0f);
  EXPECT_EQ(call.phrases[0].hotword_power, hotword_power);
  EXPECT_EQ(call.phrases[0].background_power, background_power);
  EXPECT_EQ(call.phrases[1].hotword_power, 0.0f);
  EXPECT_EQ(call.phrases[1].background_power, 0.0f);
}

// --- Coarse gate ---------------------------------------------------------------

// The coarse network is the fine one's twin; the fine stage keeps 12
// frames (4 steps) of history for its catch-up.
HotwordModelOptions CoarseModel() {
  HotwordModelOptions options;
  options.with_coarse = true;
  options.rewind_frames = 12;
  options.coarse_pad_frames = 2;
  return options;
}

TEST(HotwordRecognizerTest, FineNetworkNeverRunsInSilenceBehindTheGate) {
  Recognizer recognizer(CoarseModel());
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  const std::vector<CallReport> calls = recognizer.Stream(std::vector<int16_t>(16000, 0), kIdeal);
  for (const CallReport& call : calls) {
    EXPECT_EQ(call.num_hotword_results, 0);
    EXPECT_EQ(call.hotword_detected, 0);
  }
  EXPECT_EQ(recognizer.state()->hotword_state->frames_in_buffer, 0);
  EXPECT_EQ(recognizer.state()->coarse_fired, 0);
  EXPECT_EQ(recognizer.state()->coarse_hotword_state->frames_in_buffer, 10);
}

TEST(HotwordRecognizerTest, OpeningGateReplaysTheFineNetworkOverTheHistory) {
  HotwordModelOptions options = CoarseModel();
  // Smoothed over 4 posteriors, a firing reports the whole smoothing
  // window's start, which only the replayed posteriors can give.
  options.fine.phrases[0].threshold = 0.2f;
  options.fine.targets[0].smoothing_frames = 12;
  Recognizer recognizer(options);
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  const std::vector<int16_t> audio = ToneBursts(16000, {FramesOfTone(30, 6)});
  const CallReport call = recognizer.Audio(audio, 0, 16000);
  EXPECT_EQ(call.consumed, 31 * kFrame);
  EXPECT_EQ(call.hotword_detected, 1);
  // The coarse step at frame 30 rewound 4 steps (the 12 frames of history)
  // and ran the fine network at frames 18, 21, 24, 27 and 30.
  EXPECT_EQ(recognizer.state()->coarse_frame_index, 30);
  EXPECT_EQ(recognizer.state()->hotword_state->frames_in_buffer, 5);
  EXPECT_EQ(call.frame_index, 33);
  const PhraseReport& phrase = call.phrases[0];
  EXPECT_EQ(phrase.firing_frames, std::vector<int64_t>{30});
  EXPECT_EQ(phrase.int_score, kFullPosterior / 4);
  EXPECT_EQ(phrase.start_time_ms, (30 + 3 - 12) * 10);  // before the coarse frame
  EXPECT_EQ(phrase.end_time_ms, (30 + 3) * 10);
}

struct GateStep {
  int64_t frame_index;  // after the step
  int32_t coarse_fired, pad_remaining, fine_posteriors, num_hotword_results;
};

TEST(HotwordRecognizerTest, GateStaysOpenForThePadThenResetsTheFineStage) {
  HotwordModelOptions options = CoarseModel();
  options.fine.phrases[0].threshold = 1.0f;  // the fine stage never fires
  Recognizer recognizer(options);
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  // Steps 10 and 11 hear the tone.
  const std::vector<int16_t> audio = ToneBursts(24 * kIdeal, {FramesOfTone(30, 4)});
  std::vector<GateStep> steps;
  for (int32_t call = 0; call < 24; ++call) {
    const CallReport report = recognizer.Buffer(audio, static_cast<size_t>(call) * kIdeal, kIdeal);
    ASSERT_EQ(report.consumed, kIdeal);
    const osvi::OsviHotwordState* s = recognizer.state();
    steps.push_back({report.frame_index, s->coarse_fired, s->coarse_pad_remaining,
                     s->hotword_state->frames_in_buffer, report.num_hotword_results});
  }
  // Call k runs step k (frames 3k - 2 .. 3k).
  for (int32_t k = 0; k < 24; ++k) {
    const GateStep& s = steps[static_cast<size_t>(k)];
    EXPECT_EQ(s.frame_index, 3 * (k + 1)) << k;
    if (k < 10 || k >= 14) {
      EXPECT_EQ(s.coarse_fired, 0) << k;
      EXPECT_EQ(s.fine_posteriors, 0) << k;
      EXPECT_EQ(s.num_hotword_results, 0) << k;
    }
  }
  // Step 10 opens the gate and replays 5 fine steps; step 11 fires again;
  // 12 and 13 are the pad; 14 closes the gate and empties the fine stage.
  const GateStep expected[] = {
      {33, 1, 2, 5, 1}, {36, 1, 2, 6, 1}, {39, 1, 1, 7, 1}, {42, 1, 0, 8, 1}, {45, 0, 0, 0, 0}};
  for (int32_t i = 0; i < 5; ++i) {
    const GateStep& s = steps[static_cast<size_t>(10 + i)];
    EXPECT_EQ(s.coarse_fired, expected[i].coarse_fired) << i;
    EXPECT_EQ(s.pad_remaining, expected[i].pad_remaining) << i;
    EXPECT_EQ(s.fine_posteriors, expected[i].fine_posteriors) << i;
    EXPECT_EQ(s.num_hotword_results, expected[i].num_hotword_results) << i;
  }
  EXPECT_EQ(recognizer.state()->fine_fired_index, -1);

  osvi::ResetOsviHotwordState(recognizer.state());
  EXPECT_EQ(recognizer.state()->coarse_frame_index, -1);
  EXPECT_EQ(recognizer.state()->coarse_hotword_state->frames_in_buffer, 0);
}

// A coarse network that outputs every second step (stacker step 1): the
// steps between its outputs keep an open gate open, but only a real coarse
// firing reloads the pad, so after the last one the gate still closes once
// the pad's output steps have passed without a firing.
TEST(HotwordRecognizerTest, GateOfADelayedCoarseNetworkStillCloses) {
  HotwordModelOptions options = CoarseModel();
  options.stacker_step = 1;
  options.coarse_network.first_layer_delay = 2;
  options.coarse_pad_frames = 2;
  options.fine.phrases[0].threshold = 1.0f;  // the fine stage never fires
  Recognizer recognizer(options);
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  // Coarse outputs at steps 2, 4, 6, ...; frames 10 .. 13 are tone.
  const std::vector<int16_t> audio = ToneBursts(40 * kFrame, {FramesOfTone(10, 4)});
  std::vector<int32_t> open;
  std::vector<int32_t> pad;
  for (int32_t step = 0; step < 40; ++step) {
    const CallReport report = recognizer.Buffer(audio, static_cast<size_t>(step) * kFrame, kFrame);
    ASSERT_EQ(report.consumed, kFrame);
    open.push_back(recognizer.state()->coarse_fired);
    pad.push_back(recognizer.state()->coarse_pad_remaining);
  }
  // The outputs at steps 10, 12 and 14 hear the tone (the gate opens at
  // 10); 16 and 18 use up the pad; 20 closes the gate and empties the fine
  // stage.
  for (int32_t step = 0; step < 40; ++step) {
    const bool expected_open = step >= 10 && step < 20;
    EXPECT_EQ(open[static_cast<size_t>(step)], expected_open ? 1 : 0) << step;
  }
  const int32_t expected_pad[] = {2, 2, 2, 2, 2, 2, 1, 1, 0, 0, 0};
  for (int32_t step = 10; step <= 20; ++step) {
    EXPECT_EQ(pad[static_cast<size_t>(step)], expected_pad[step - 10]) << step;
  }
  EXPECT_EQ(recognizer.state()->hotword_state->frames_in_buffer, 0);
  EXPECT_EQ(recognizer.state()->fine_fired_index, -1);
}

TEST(HotwordRecognizerTest, DroppedCoarseStageRunsTheFineNetworkEveryStep) {
  Recognizer recognizer(CoarseModel(), 0, /*drop_coarse=*/true);
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  EXPECT_EQ(recognizer.state()->coarse_hotword_state, nullptr);
  recognizer.Stream(std::vector<int16_t>(16000, 0), kIdeal);
  EXPECT_EQ(recognizer.state()->hotword_state->frames_in_buffer, 10);
}

// One network input serves every network: a coarse window longer than the
// fine one must not leak into what the fine network reads past its own
// window. With the gate always open, the fine stage scores exactly as it
// does without a coarse stage.
TEST(HotwordRecognizerTest, FineNetworkNeverReadsTheCoarseWindow) {
  HotwordModelOptions options = CoarseModel();
  options.coarse.phrases[0].threshold = 0.0f;  // the coarse stage always fires
  options.with_coarse_stacker = true;
  options.coarse_stacker = {5, 0, 1, 0, 1};  // 6 frames, 24 values
  options.coarse_network.inputs = 24;
  options.fine_network.inputs = 16;  // reads 4 values past its window of 12
  options.fine.phrases[0].threshold = 0.9f;
  options.fine.targets[0].smoothing_frames = 6;
  Recognizer gated(options);
  Recognizer ungated(options, 0, /*drop_coarse=*/true);
  ASSERT_TRUE(gated.ok() && ungated.ok()) << gated.errors();
  const std::vector<int16_t> audio =
      ToneBursts(48 * kIdeal, {FramesOfTone(30, 9), FramesOfTone(70, 2), FramesOfTone(100, 12)});
  const std::vector<CallReport> a = gated.Stream(audio, kIdeal);
  const std::vector<CallReport> b = ungated.Stream(audio, kIdeal);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(Firings(a).empty());
}

// --- Speaker verification --------------------------------------------------------

// Two voices: a 500 Hz tone (louder in the low channels) and a 2.7 kHz one
// (louder in the high channels); their d-vectors are orthogonal. The
// speaker pass averages 5 windows, from 4 steps before the firing on.
HotwordModelOptions SpeakerModel() {
  HotwordModelOptions options = LowConfidenceModel();
  options.with_speaker = true;
  options.verifier.rewind_frames = 4;
  options.with_speaker_stacker = true;
  options.speaker_stacker = {2, 0, 1, 0, 1};
  return options;
}

constexpr int32_t kLowVoice = 32;
constexpr int32_t kHighVoice = 6;

// A confident firing of `voice` (six steps of it, firing once the
// smoothing window is full, at step 14), then the model at `index` adapted
// to it.
void Enrol(Recognizer* recognizer, int32_t voice, int32_t index) {
  const std::vector<int16_t> audio = ToneBursts(16000, {FramesOfTone(31, 18, voice)});
  const CallReport call = recognizer->Audio(audio, 0, 16000);
  ASSERT_EQ(call.hotword_detected, 1);
  ASSERT_EQ(call.phrases[0].firing_frames, std::vector<int64_t>{42});
  const osvi::SpeakerIdStage stage = osvi::HotwordSpeakerIdStage(recognizer->state());
  float score = -1.0f;
  osvi::AdaptSpeakerIdStage(&stage, &recognizer->state()->data->frontend_data,
                            &recognizer->state()->frontend_state, recognizer->state()->nn_input,
                            index, &score);
  EXPECT_EQ(score, 0.5f);
  osvi::ResetOsviHotwordState(recognizer->state());
}

TEST(HotwordRecognizerTest, FiringScoresTheSpeakers) {
  Recognizer recognizer(SpeakerModel(), 2);
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  // Untrained models score 0 and are never the best.
  {
    const std::vector<int16_t> audio = ToneBursts(16000, {FramesOfTone(31, 18, kLowVoice)});
    const CallReport call = recognizer.Audio(audio, 0, 16000);
    ASSERT_TRUE(call.has_speaker);
    EXPECT_EQ(call.best_speaker, -1);
    EXPECT_EQ(call.speaker_scores, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(call.speaker_detected, 0);
    osvi::ResetOsviHotwordState(recognizer.state());
  }
  Enrol(&recognizer, kLowVoice, 0);
  Enrol(&recognizer, kHighVoice, 1);
  for (int32_t voice : {kLowVoice, kHighVoice}) {
    const std::vector<int16_t> audio = ToneBursts(16000, {FramesOfTone(31, 18, voice)});
    const CallReport call = recognizer.Audio(audio, 0, 16000);
    ASSERT_EQ(call.hotword_detected, 1) << voice;
    ASSERT_TRUE(call.has_speaker);
    const int32_t expected = voice == kLowVoice ? 0 : 1;
    EXPECT_EQ(call.best_speaker, expected) << voice;
    EXPECT_EQ(call.speaker_scores[static_cast<size_t>(expected)], 1.0f) << voice;
    EXPECT_EQ(call.speaker_scores[static_cast<size_t>(1 - expected)], 0.0f) << voice;
    EXPECT_EQ(call.speaker_detected, 1);
    EXPECT_EQ(call.should_adapt, 1);
    EXPECT_EQ(call.authenticated, 1);
    osvi::ResetOsviHotwordState(recognizer.state());
  }
}

TEST(HotwordRecognizerTest, LowConfidenceFiringEndsTheCallForADetectedSpeaker) {
  Recognizer recognizer(SpeakerModel(), 1);
  ASSERT_TRUE(recognizer.ok()) << recognizer.errors();
  Enrol(&recognizer, kLowVoice, 0);
  const std::vector<int16_t> enrolled = ToneBursts(16000, {FramesOfTone(31, 6, kLowVoice)});
  const CallReport call = recognizer.Audio(enrolled, 0, 16000);
  EXPECT_EQ(call.consumed, (3 * 15 + 1) * kFrame);
  EXPECT_EQ(call.hotword_detected, 1);
  EXPECT_EQ(call.phrases[0].low_confidence, 1);
  EXPECT_EQ(call.speaker_detected, 1);
  EXPECT_EQ(call.speaker_scores, std::vector<float>{1.0f});

  osvi::ResetOsviHotwordState(recognizer.state());
  const std::vector<int16_t> stranger = ToneBursts(16000, {FramesOfTone(31, 6, kHighVoice)});
  const CallReport other = recognizer.Audio(stranger, 0, 16000);
  EXPECT_EQ(other.consumed, 16000);
  EXPECT_EQ(other.hotword_detected, 0);
  // The last speaker pass of the call (the withdrawn firing's) stays
  // reported.
  EXPECT_TRUE(other.has_speaker);
  EXPECT_EQ(other.speaker_detected, 0);
}

// --- Determinism and lifecycle ---------------------------------------------------

TEST(HotwordRecognizerTest, ResetReplaysIdentically) {
  HotwordModelOptions options = SpeakerModel();
  options.with_coarse = true;
  options.rewind_frames = 12;
  options.coarse_pad_frames = 3;
  Recognizer recognizer(options, 2);
  Recognizer fresh(options, 2);
  ASSERT_TRUE(recognizer.ok() && fresh.ok()) << recognizer.errors();
  const std::vector<int16_t> audio = ToneBursts(48000, {FramesOfTone(20, 4, kLowVoice),
                                                        FramesOfTone(60, 15, kHighVoice),
                                                        {15000, 3333, 3000, 11},
                                                        {30001, 8000, 12000, 40}});
  const std::vector<CallReport> first = recognizer.Stream(audio, 1000);
  osvi::ResetOsviHotwordState(recognizer.state());
  const std::vector<CallReport> again = recognizer.Stream(audio, 1000);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, fresh.Stream(audio, 1000));
  EXPECT_GE(Firings(first).size(), 3u);
}

// The same model with its networks stored in the engine's format (model
// type 1): every call reports exactly what the own networks report.
TEST(HotwordRecognizerTest, EngineTwinNetworksReportExactlyLikeTheOwnOnes) {
  HotwordModelOptions own = SpeakerModel();
  own.with_coarse = true;
  own.rewind_frames = 12;
  own.coarse_pad_frames = 3;
  own.speaker_network.loudness_divisor = 1;  // a divisor of 1 has an exact twin
  for (int variant = 0; variant < 3; ++variant) {
    HotwordModelOptions engine = own;
    if (variant == 0) engine.fine_network.model_type = 1;
    if (variant == 1) engine.coarse_network.model_type = 1;
    if (variant == 2) {
      engine.fine_network.model_type = 1;
      engine.coarse_network.model_type = 1;
      engine.speaker_network.model_type = 1;
    }
    Recognizer a(own, 2);
    Recognizer b(engine, 2);
    ASSERT_TRUE(a.ok()) << a.errors();
    ASSERT_TRUE(b.ok()) << b.errors();
    for (Recognizer* r : {&a, &b}) {
      const std::vector<int16_t> low = ToneBursts(16000, {FramesOfTone(31, 18, kLowVoice)});
      r->Audio(low, 0, 16000);
      const osvi::SpeakerIdStage stage = osvi::HotwordSpeakerIdStage(r->state());
      float score = -1.0f;
      osvi::AdaptSpeakerIdStage(&stage, &r->state()->data->frontend_data,
                                &r->state()->frontend_state, r->state()->nn_input, 0, &score);
      osvi::ResetOsviHotwordState(r->state());
    }
    const std::vector<int16_t> audio = ToneBursts(48000, {FramesOfTone(20, 4, kLowVoice),
                                                          FramesOfTone(60, 15, kHighVoice),
                                                          {15000, 3333, 3000, 11},
                                                          {30001, 8000, 12000, 40}});
    const std::vector<CallReport> expected = a.Stream(audio, 1000);
    EXPECT_EQ(b.Stream(audio, 1000), expected) << variant;
    EXPECT_GE(Firings(expected).size(), 3u);
  }
}

// The fine network as uint8 engine layers: each layer quantizes its input
// to 8 bits, so its posteriors are about those of the float twin. On tone
// bursts it fires on the same calls at the same times, with the knee at the
// default (posteriors saturate) and near the loudness clamp (they do not).
TEST(HotwordRecognizerTest, Uint8EngineNetworkFiresLikeItsFloatTwin) {
  for (int32_t knee : {64, 126}) {
    SCOPED_TRACE(knee);
    HotwordModelOptions float_twin;
    float_twin.fine_network.model_type = 1;
    float_twin.fine_network.knee = knee;
    HotwordModelOptions uint8_twin = float_twin;
    uint8_twin.fine_network.engine_weight_type = 1;
    Recognizer a(float_twin);
    Recognizer b(uint8_twin);
    ASSERT_TRUE(a.ok()) << a.errors();
    ASSERT_TRUE(b.ok()) << b.errors();
    const std::vector<int16_t> audio = ToneBursts(
        20000, {FramesOfTone(30, 6), FramesOfTone(70, 9, 40), {14400, 1600, 300, 16}});
    const std::vector<CallReport> expected = a.Stream(audio, kIdeal);
    const std::vector<CallReport> got = b.Stream(audio, kIdeal);
    EXPECT_GE(Firings(expected).size(), 9u);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].consumed, expected[i].consumed);
      EXPECT_EQ(got[i].hotword_detected, expected[i].hotword_detected);
      ASSERT_EQ(got[i].phrases.size(), expected[i].phrases.size());
      for (size_t p = 0; p < got[i].phrases.size(); ++p) {
        const PhraseReport& x = expected[i].phrases[p];
        const PhraseReport& y = got[i].phrases[p];
        EXPECT_EQ(y.fired, x.fired);
        EXPECT_EQ(y.start_time_ms, x.start_time_ms);
        EXPECT_EQ(y.end_time_ms, x.end_time_ms);
        EXPECT_EQ(y.firing_frames, x.firing_frames);
        EXPECT_NEAR(y.int_score, x.int_score, 330);  // 1% of the full posterior
      }
    }
  }
}

TEST(HotwordRecognizerTest, AnEngineNetworkNarrowerThanTheStackedWindowIsRefused) {
  HotwordModelOptions options;
  options.fine_network.model_type = 1;
  options.fine_network.inputs = osvi_testing::FrontendWindowValues(options) - 1;
  const AlignedBytes bytes(osvi_testing::HotwordModel(options));
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(osvi::NewZelvarHotwordData(bytes.data(), bytes.size(), 16000), nullptr);
  EXPECT_EQ(capture.Take(), "Hotword fine window of 12 values exceeds its network input of 11.\n");
}

TEST(HotwordRecognizerTest, AnEngineNetworkTheEngineCannotRunFailsTheCreation) {
  // It loads (read and updated), but its output layer is narrower than the
  // network output the recognizer would read.
  HotwordModelOptions options;
  osvi_nn_testing::TestNetwork engine = osvi_nn_testing::EngineNetwork(
      osvi_nn_testing::EngineChainModel(
          {{osvi_testing::FrontendWindowValues(options), 1, 0,
            std::vector<float>(static_cast<size_t>(osvi_testing::FrontendWindowValues(options)),
                               1.0f),
            {0.0f}}}),
      1, 8, 1);
  engine.qel_model[8] = 2;  // n_outputs
  options.fine_network_record = engine.ToRecord();
  Recognizer recognizer(options);
  EXPECT_FALSE(recognizer.ok());
  EXPECT_NE(recognizer.errors().find("Output layer 0 gives 1 outputs, but the network has 2."),
            std::string::npos)
      << recognizer.errors();
  EXPECT_NE(recognizer.errors().find("Failed to create the engine network's inference object.\n"),
            std::string::npos)
      << recognizer.errors();
}

TEST(HotwordRecognizerTest, AnEngineNetworkAboveTheStateCapFailsTheCreation) {
  // A convolution applied at 2^22 places: its model is a few hundred bytes.
  HotwordModelOptions options;
  options.fine_network_record =
      osvi_nn_testing::EngineNetwork(
          osvi_nn_testing::EngineConvolutionNetwork(osvi_testing::FrontendWindowValues(options),
                                                    1, 1, 1 << 22),
          1, 8, 1)
          .ToRecord();
  const AlignedBytes bytes(osvi_testing::HotwordModel(options));
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(osvi::NewZelvarHotwordData(bytes.data(), bytes.size(), 16000), nullptr);
  const std::string errors = capture.Take();
  EXPECT_NE(errors.find("Engine network would hold 67114148 bytes, above the cap of 67108864.\n"
                        "Failed to load the engine network.\n"),
            std::string::npos)
      << errors;
}

TEST(HotwordRecognizerTest, CreationRefusals) {
  osvi_testing::StderrCapture capture;
  const osvi_testing::Bytes model = osvi_testing::HotwordModel();
  AlignedBytes bytes(model);
  osvi::ZelvarHotwordData* data = osvi::NewZelvarHotwordData(bytes.data(), bytes.size(), 16000);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(osvi::NewZelvarHotwordState(data, -1), nullptr);
  EXPECT_EQ(capture.Take(), "A hotword recognizer cannot hold -1 speaker models.\n");
  EXPECT_EQ(osvi::NewZelvarHotwordState(nullptr, 0), nullptr);
  // Speaker slots without speaker verification are empty.
  osvi::ZelvarHotwordState* state = osvi::NewZelvarHotwordState(data, 2);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->osvi_hotword_state->speaker_id_models_size, 2);
  EXPECT_EQ(state->osvi_hotword_state->speaker_id_models[0], nullptr);
  EXPECT_EQ(state->osvi_hotword_state->speaker_id_state, nullptr);
  osvi::FreeZelvarHotwordState(state);
  osvi::FreeZelvarHotwordState(nullptr);
  osvi::FreeZelvarHotwordData(data);
}

}  // namespace
