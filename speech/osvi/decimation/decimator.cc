/*
 * Chooses a sample-rate converter by mode and drives it. DecimatorProcess makes one call and
 * reports the samples taken and made; DecimateAvailable repeats it, moving both buffers on by
 * those counts. What must last between calls lives in `state`, except for the 16 kHz to 8 kHz
 * mode, which is handed none.
 */
#include "speech/osvi/decimation/decimator.h"

#include "speech/osvi/decimation/cascade.h"
#include "speech/osvi/decimation/resample_16k_8k.h"
#include "speech/osvi/decimation/resample_24k_16k.h"
#include "speech/osvi/decimation/resample_44k_16k.h"
#include "speech/osvi/decimation/resample_48k_16k.h"

namespace osvi {

void DecimatorProcess(const int16_t* input, uint32_t input_count, const DecimatorData* data,
                      DecimatorState* state, uint32_t* consumed, int16_t* output,
                      uint32_t output_room, uint32_t* produced) {
  *consumed = 0;
  *produced = 0;
  switch (data->mode) {
    case kDecimate16000To8000:
      Resample16kTo8k(input, input_count, output, output_room, consumed, produced);
      break;
    case kDecimate24000To16000:
      Resample24kTo16k(input, input_count, state->resampler_24k, output, output_room, consumed,
                       produced);
      break;
    case kDecimate44100To16000:
      Resample44kTo16k(input, input_count, state->resampler_44k, output, output_room, consumed,
                       produced);
      break;
    case kDecimate48000To16000:
      Resample48kTo16k(input, input_count, state->resampler_48k, output, output_room, consumed,
                       produced);
      break;
    case kDecimateCascade:
      CascadeProcess(input, input_count, data, state, output, output_room, consumed, produced);
      break;
    // An unknown mode leaves both counts at 0, which DecimateAvailable takes as the end.
    default:
      break;
  }
}

int32_t DecimatorExtraSamplesNeeded(const DecimatorData* data) {
  // Indexed by the mode's value, so the order must follow the modes; the range check keeps the
  // index inside.
  static constexpr int32_t kExtra[] = {15, 0, 6, 0, 7};
  if (data->mode < kDecimate16000To8000 || data->mode > kDecimateCascade) return 0;
  return kExtra[data->mode];
}

void DecimateAvailable(const int16_t* input, uint32_t input_count, const DecimatorData* data,
                       DecimatorState* state, uint32_t* consumed, int16_t* output,
                       uint32_t output_room, uint32_t* produced) {
  *consumed = 0;
  *produced = 0;
  for (;;) {
    uint32_t used = 0, made = 0;
    DecimatorProcess(input + *consumed, input_count - *consumed, data, state, &used,
                     output + *produced, output_room - *produced, &made);
    // Both counts must be 0: the cascade can deliver pending outputs while it consumes nothing.
    if (used == 0 && made == 0) return;
    *consumed += used;
    *produced += made;
  }
}

}  // namespace osvi
