/*
 * Picks one channel out of interleaved audio by stepping a pointer one whole frame at a time.
 */
#include "speech/osvi/hotword/interleaved_audio.h"

#include <cstddef>

namespace osvi {

int32_t TakeChannel(const int16_t* interleaved, int32_t sample_count, int32_t num_channels,
                    int32_t channel, int16_t* out, int32_t capacity) {
  // Integer division drops a partial frame: 11 samples of 3 channels give 3 frames.
  const int32_t frames_given = sample_count / num_channels;
  const int32_t frames = frames_given < capacity ? frames_given : capacity;
  if (frames <= 0) return 0;  // an empty call may have no samples at all
  const size_t stride = static_cast<size_t>(num_channels);
  const int16_t* sample = interleaved + channel;
  for (int32_t f = 0; f < frames; ++f, sample += stride) out[f] = *sample;
  return frames;
}

}  // namespace osvi
