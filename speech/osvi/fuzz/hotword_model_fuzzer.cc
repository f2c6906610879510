// A hotword model at a sample rate, as ZelvarHotwordData and
// ZelvarHotwordRecognizer use it: loaded, a recognizer with one speaker
// model slot made on it, a tone run processed in calls of one ideal buffer,
// the speaker model adapted and written out, the recognizer reset and the
// run repeated in enrolment mode, everything freed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/osvi/fuzz/fuzz_input.h"
#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/speaker_model_operations.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"

namespace {

void Run(osvi::ZelvarHotwordState* recognizer, int64_t ideal) {
  const std::vector<int16_t>& signal = osvi_fuzz::ToneRun();
  const int32_t chunk = static_cast<int32_t>(ideal < 2000 ? ideal : 2000);
  for (size_t at = 0; at + chunk <= signal.size(); at += chunk) {
    int32_t consumed = 0;
    osvi::HotwordProcessResult result;
    osvi::HotwordProcessBuffer(recognizer->osvi_hotword_state, signal.data() + at, chunk, &consumed,
                               &result);
    if (consumed < 0 || consumed > chunk) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t rate = osvi_fuzz::TakeSampleRate(&data, &size);
  osvi_fuzz::AlignedCopy model(data, size);
  osvi::ZelvarHotwordData* hotword = osvi::NewZelvarHotwordData(model.data(), model.size(), rate);
  if (hotword == nullptr) return 0;
  const int64_t ideal = osvi::IdealBufferSamples(hotword);
  if (osvi::NumHotwordPhrases(hotword) < 1 || ideal < 1) __builtin_trap();
  const bool verifies = osvi::IsSpeakerVerificationEnabled(hotword) != 0;
  osvi::ZelvarHotwordState* recognizer = osvi::NewZelvarHotwordState(hotword, verifies ? 1 : 0);
  if (recognizer != nullptr) {
    Run(recognizer, ideal);
    if (verifies) {
      float score = 0.0f;
      osvi::AdaptSpeakerModel(recognizer, 0, &score);
      std::vector<uint8_t> bytes(static_cast<size_t>(osvi::SerializedSpeakerModelSize(hotword)));
      osvi::GetSpeakerModel(recognizer, 0, bytes.data(), bytes.size());
    }
    osvi::ResetOsviHotwordState(recognizer->osvi_hotword_state);
    osvi::SetEnrollmentMode(recognizer, 1);
    Run(recognizer, ideal);
    osvi::FreeZelvarHotwordState(recognizer);
  }
  osvi::FreeZelvarHotwordData(hotword);
  return 0;
}
