// Models for the fuzz targets and their seeds, from the test builders.
#ifndef OSVI_FUZZ_FUZZ_MODELS_H_
#define OSVI_FUZZ_FUZZ_MODELS_H_

#include <cstdint>
#include <vector>

namespace osvi_fuzz {

// The hotword test model with coarse and speaker stages and a rewind, whose
// recognizers the speaker-model target feeds.
std::vector<uint8_t> SpeakerHotwordModel();

}  // namespace osvi_fuzz

#endif  // OSVI_FUZZ_FUZZ_MODELS_H_
