// The hotword models of the JNI tests. The native tests (against the fake
// JNIEnv) build them directly; hotword_java_test_models writes each one to
// "<name>.model" for the Java tests, which load them by the same names.
// Audio that drives them (see hotword_model_builder.h): 160-sample frames,
// 3 frames a step, one step per 480 samples.
#ifndef OSVI_API_TESTING_HOTWORD_JNI_TEST_MODELS_H_
#define OSVI_API_TESTING_HOTWORD_JNI_TEST_MODELS_H_

#include <string>
#include <vector>

#include "speech/osvi/nn/testing/test_network.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"

namespace osvi_testing {

// Threshold 0.9 with a band down to 0.4, smoothed over 4 posteriors: a
// burst over frames 31 .. 36 gives one low-confidence firing at frame 45,
// which only enrolment mode (or a detected speaker) reports.
inline HotwordModelOptions LowConfidenceHotwordOptions() {
  HotwordModelOptions options;
  HotwordPhraseRecipe& phrase = options.fine.phrases[0];
  phrase.threshold = 0.9f;
  phrase.lower_threshold = phrase.enrollment_threshold = 0.4f;
  options.fine.targets[0].smoothing_frames = 12;
  return options;
}

// The low-confidence phrase with a speaker-id network (verifier id 77, at
// most 3 impostor attempts, d-vectors of 8): tones of period 32 and 6
// samples are two voices with orthogonal d-vectors, and 18 frames of either
// from frame 31 on fire confidently at frame 42.
inline HotwordModelOptions SpeakerHotwordOptions() {
  HotwordModelOptions options = LowConfidenceHotwordOptions();
  options.with_speaker = true;
  options.verifier.rewind_frames = 4;
  options.with_speaker_stacker = true;
  options.speaker_stacker = {2, 0, 1, 0, 1};
  return options;
}

// A coarse stage that gates the fine one: in silence the fine stage never
// runs.
inline HotwordModelOptions CoarseHotwordOptions() {
  HotwordModelOptions options;
  options.with_coarse = true;
  options.rewind_frames = 12;
  options.coarse_pad_frames = 2;
  return options;
}

// A second phrase, "never", whose threshold no posterior reaches.
inline void AddPhraseThatNeverFires(HotwordModelOptions* options) {
  HotwordPhraseRecipe never = options->fine.phrases[0];
  never.threshold = 1.0f;
  never.text = "never";
  options->fine.phrases.push_back(never);
}

// Phrase text that is not UTF-8 throughout and has a zero byte inside.
inline std::string OddPhraseText() { return std::string("hey \xff\xc3\xa9\0tail", 12); }

// Forty copies of the default phrase, "phrase 0" .. "phrase 39": more than
// the local references that JNI promises without asking.
inline HotwordModelOptions FortyPhraseHotwordOptions() {
  HotwordModelOptions options;
  std::vector<HotwordPhraseRecipe>& phrases = options.fine.phrases;
  const HotwordPhraseRecipe base = phrases[0];
  phrases.clear();
  for (int i = 0; i < 40; ++i) {
    phrases.push_back(base);
    phrases.back().text = "phrase " + std::to_string(i);
  }
  return options;
}

struct NamedHotwordModel {
  std::string name;
  HotwordModelOptions options;
};

inline std::vector<NamedHotwordModel> JniTestHotwordModels() {
  std::vector<NamedHotwordModel> models;
  // One phrase, "hey zelvar", threshold 0.5: a tone over frames 30 .. 35
  // fires at frames 30, 33 and 36.
  models.push_back({"basic", HotwordModelOptions()});
  models.push_back({"two_phrases", HotwordModelOptions()});
  AddPhraseThatNeverFires(&models.back().options);
  models.push_back({"with_id", HotwordModelOptions()});
  models.back().options.with_model_id = true;  // "hotword-test-model" and the checksum
  models.push_back({"odd_phrase", HotwordModelOptions()});
  models.back().options.fine.phrases[0].text = OddPhraseText();
  models.push_back({"low_confidence", LowConfidenceHotwordOptions()});
  models.push_back({"coarse_two_phrases", CoarseHotwordOptions()});
  AddPhraseThatNeverFires(&models.back().options);
  models.push_back({"forty_phrases", FortyPhraseHotwordOptions()});
  models.push_back({"speaker", SpeakerHotwordOptions()});
  // Another verifier (id 78) that allows 255 impostor attempts.
  models.push_back({"speaker_other_verifier", SpeakerHotwordOptions()});
  models.back().options.verifier.id = 78;
  models.back().options.verifier.max_voice_unlock_impostor_attempts = -1;
  // basic and coarse_two_phrases with their networks stored in the engine's
  // format (model type 1): they report exactly what their twins report.
  models.push_back({"basic_engine", HotwordModelOptions()});
  models.back().options.fine_network.model_type = 1;
  models.push_back({"coarse_two_phrases_engine", CoarseHotwordOptions()});
  AddPhraseThatNeverFires(&models.back().options);
  models.back().options.fine_network.model_type = 1;
  models.back().options.coarse_network.model_type = 1;
  // basic with its fine network as uint8 engine layers: about the float
  // twin's posteriors, firing on the same calls.
  models.push_back({"basic_engine_uint8", HotwordModelOptions()});
  models.back().options.fine_network.model_type = 1;
  models.back().options.fine_network.engine_weight_type = 1;
  // basic with a fine network of one convolution applied at 2^22 places:
  // a few hundred bytes whose inference object would pass the state cap, so
  // the data is refused.
  models.push_back({"engine_above_cap", HotwordModelOptions()});
  models.back().options.fine_network_record =
      osvi_nn_testing::EngineNetwork(
          osvi_nn_testing::EngineConvolutionNetwork(
              FrontendWindowValues(models.back().options), 1, 1, 1 << 22),
          1, 8, 1)
          .ToRecord();
  // basic with phrase thresholds at and above the top of Q15: 65535 / 32768
  // (the top itself), 2.0, 3.0 and 1e30 all lie above every score, so none
  // of them fires, on silence or on the tone; 32767 / 32768, the tone's
  // score, still fires.
  const struct {
    const char* name;
    float threshold;
  } phrase_thresholds[] = {{"threshold_top", 65535.0f / 32768}, {"threshold_2", 2.0f},
                           {"threshold_3", 3.0f}, {"threshold_1e30", 1e30f},
                           {"threshold_tone_score", 32767.0f / 32768}};
  for (const auto& t : phrase_thresholds) {
    models.push_back({t.name, HotwordModelOptions()});
    models.back().options.fine.phrases[0].threshold = t.threshold;
  }
  // speaker with all three speaker thresholds at one value: 1.0 is reached
  // by a speaker's own voice only; 65535 / 256 (the top of Q8), 256.0 and
  // 1e30 by no voice.
  const struct {
    const char* name;
    float threshold;
  } speaker_thresholds[] = {{"speaker_threshold_1", 1.0f},
                            {"speaker_threshold_top", 65535.0f / 256},
                            {"speaker_threshold_256", 256.0f},
                            {"speaker_threshold_1e30", 1e30f}};
  for (const auto& t : speaker_thresholds) {
    models.push_back({t.name, SpeakerHotwordOptions()});
    VerifierRecipe& verifier = models.back().options.verifier;
    verifier.threshold = verifier.adaptation_threshold = verifier.authentication_threshold =
        t.threshold;
  }
  return models;
}

}  // namespace osvi_testing

#endif  // OSVI_API_TESTING_HOTWORD_JNI_TEST_MODELS_H_
