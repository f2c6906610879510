/*
 * Checks TakeChannel against buffers whose values encode their own frame and channel, so a wrong
 * stride or offset shows up as a wrong number. A table covers whole, partial and capacity-limited
 * input, and a second test covers a null buffer.
 */
#include "speech/osvi/hotword/interleaved_audio.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace osvi {
namespace {

// Sample i of the buffer is 100 * frame + channel, so every copied value
// names where it came from.
std::vector<int16_t> Frames(int32_t frames, int32_t channels, int32_t extra_samples) {
  std::vector<int16_t> samples;
  for (int32_t f = 0; f < frames; ++f) {
    for (int32_t c = 0; c < channels; ++c) samples.push_back(static_cast<int16_t>(100 * f + c));
  }
  // Whole frames hold no negative value, so a -1 in the output would mean the partial frame was
  // read.
  for (int32_t s = 0; s < extra_samples; ++s) samples.push_back(-1);
  return samples;
}

TEST(InterleavedAudioTest, TakesOneChannelOfTheWholeFramesThatFit) {
  const struct {
    const char* name;
    int32_t frames, channels, extra_samples, channel, capacity;
    int32_t expected_frames;
  } cases[] = {
      {"second of two channels", 5, 2, 0, 1, 8, 5},
      {"first of three channels", 4, 3, 0, 0, 8, 4},
      {"last of four channels", 3, 4, 0, 3, 3, 3},
      {"more frames than capacity", 9, 2, 0, 0, 4, 4},
      {"a trailing partial frame", 3, 3, 2, 2, 8, 3},
      {"less than one frame", 0, 2, 1, 1, 8, 0},
      {"no capacity", 3, 2, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> in = Frames(c.frames, c.channels, c.extra_samples);
    // One slot beyond the capacity keeps a marker to check, even when the capacity is 0.
    std::vector<int16_t> out(static_cast<size_t>(c.capacity) + 1, 7777);
    EXPECT_EQ(TakeChannel(in.data(), static_cast<int32_t>(in.size()), c.channels, c.channel,
                          out.data(), c.capacity),
              c.expected_frames);
    // For the last of four channels, frame 2 is sample 2 * 4 + 3 = 11, which holds 203.
    for (int32_t f = 0; f < c.expected_frames; ++f) EXPECT_EQ(out[f], 100 * f + c.channel);
    EXPECT_EQ(out[c.expected_frames], 7777);  // nothing written past the frames
  }
}

TEST(InterleavedAudioTest, NoSamplesCopyNothing) {
  int16_t out[2] = {7777, 7777};
  EXPECT_EQ(TakeChannel(nullptr, 0, 2, 1, out, 2), 0);
  EXPECT_EQ(out[0], 7777);
}

}  // namespace
}  // namespace osvi
