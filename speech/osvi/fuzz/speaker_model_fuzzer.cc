// A speaker model for a fixed hotword model with speaker verification, as
// ZelvarHotwordData and ZelvarHotwordRecognizer take one: tested for
// compatibility, set into a recognizer's slot, used through a tone run,
// adapted and written out again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/osvi/fuzz/fuzz_input.h"
#include "speech/osvi/fuzz/fuzz_models.h"
#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/speaker_model_operations.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The statics are set up once per process, in this order, and serve every input; the hotword
  // data is never freed, and its aligned bytes live as long as it does.
  static const std::vector<uint8_t> model_bytes = osvi_fuzz::SpeakerHotwordModel();
  static const osvi_fuzz::AlignedCopy model(model_bytes.data(), model_bytes.size());
  static osvi::ZelvarHotwordData* const hotword =
      osvi::NewZelvarHotwordData(model.data(), model.size(), 16000);
  // The model is fixed, so a failed load cannot be due to the input.
  if (hotword == nullptr) __builtin_trap();
  osvi::IsSpeakerModelCompatible(hotword, data, size);
  // Two slots are made but only slot 0 is filled, so the run also meets a slot without a model.
  osvi::ZelvarHotwordState* recognizer = osvi::NewZelvarHotwordState(hotword, 2);
  if (recognizer == nullptr) __builtin_trap();
  if (osvi::SetSpeakerModel(recognizer, 0, data, size) == osvi::kSpeakerModelOk) {
    const std::vector<int16_t>& signal = osvi_fuzz::ToneRun();
    const int32_t chunk = static_cast<int32_t>(osvi::IdealBufferSamples(hotword));
    // A tail shorter than one chunk is not fed.
    for (size_t at = 0; at + chunk <= signal.size(); at += chunk) {
      int32_t consumed = 0;
      osvi::HotwordProcessResult result;
      osvi::HotwordProcessBuffer(recognizer->osvi_hotword_state, signal.data() + at, chunk,
                                 &consumed, &result);
    }
    float score = 0.0f;
    osvi::AdaptSpeakerModel(recognizer, 0, &score);
    std::vector<uint8_t> out(static_cast<size_t>(osvi::SerializedSpeakerModelSize(hotword)));
    // Once a model was accepted, writing it out into a buffer of the reported size must succeed,
    // whatever the adaptation returned.
    if (osvi::GetSpeakerModel(recognizer, 0, out.data(), out.size()) != osvi::kSpeakerModelOk) {
      __builtin_trap();
    }
  }
  // A refused model arrives here directly, so the recognizer is released on both paths.
  osvi::FreeZelvarHotwordState(recognizer);
  return 0;
}
