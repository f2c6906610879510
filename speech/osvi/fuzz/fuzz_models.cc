/*
 * Sets the test builder's options for a hotword model with both extra stages and a 30-frame
 * rewind.
 */
#include "speech/osvi/fuzz/fuzz_models.h"

#include "speech/osvi/hotword/testing/hotword_model_builder.h"

namespace osvi_fuzz {

std::vector<uint8_t> SpeakerHotwordModel() {
  osvi_testing::HotwordModelOptions options;
  options.with_coarse = true;
  options.with_speaker = true;
  options.rewind_frames = 30;
  return osvi_testing::HotwordModel(options);
}

}  // namespace osvi_fuzz
