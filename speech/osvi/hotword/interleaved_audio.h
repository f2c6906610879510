// Interleaved multi-channel audio, of which the recognizer hears one channel.
#ifndef OSVI_HOTWORD_INTERLEAVED_AUDIO_H_
#define OSVI_HOTWORD_INTERLEAVED_AUDIO_H_

#include <cstdint>

namespace osvi {

// Copies sample `channel` of each whole frame of `num_channels` samples in
// interleaved[0 .. sample_count), at most `capacity` frames, to `out`;
// returns the frames copied. A trailing partial frame is not read; no
// samples (a null `interleaved` included) copy nothing. 0 <= channel <
// num_channels.
int32_t TakeChannel(const int16_t* interleaved, int32_t sample_count, int32_t num_channels,
                    int32_t channel, int16_t* out, int32_t capacity);

}  // namespace osvi

#endif  // OSVI_HOTWORD_INTERLEAVED_AUDIO_H_
