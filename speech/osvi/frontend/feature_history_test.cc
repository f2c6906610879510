#include "speech/osvi/frontend/feature_history.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"

namespace osvi {
namespace {

using osvi_testing::DefaultFrontendConfig;

class FeatureHistoryTest : public ::testing::Test {
 protected:
  void Build(int32_t left, int32_t right, int32_t step, int32_t extra_frames,
             int32_t channels = 40) {
    FrontendConfig config = DefaultFrontendConfig();
    config.stacker_left_context = left;
    config.stacker_right_context = right;
    config.OBSOLETE_stacker_step = step;
    config.filterbank_config.channels = channels;
    const FrontendParams params = {16000};
    data_ = PopulateFrontendData(&config, &params, -1, -1, nullptr, arena_.get());
    ASSERT_NE(data_, nullptr);
    state_ = AllocFrontendState(extra_frames, data_, nullptr, arena_.get());
    ASSERT_NE(state_, nullptr);
    signal_ = osvi_testing::SyntheticSignal(16000 * 4, 9);
    pos_ = 0;
  }

  // Feeds audio until a stacked window is ready and returns it.
  std::vector<int16_t> NextWindow() {
    while (!FrontendProcessFrames(data_, state_)) {
      pos_ += FrontendAddSamples(signal_.data() + pos_, 160, data_, state_);
    }
    std::vector<int16_t> window(data_->stacker_out_frame_size);
    CircularBufferCopyOut(state_->stacker_cb, 0, window.size(), window.data());
    return window;
  }

  uint32_t FramesHeld() const {
    return CircularBufferCount(state_->stacker_cb) / data_->filterbank_data.num_channels;
  }

  osvi_testing::ScopedArena arena_;
  const FrontendData* data_ = nullptr;
  FrontendState* state_ = nullptr;
  std::vector<int16_t> signal_;
  size_t pos_ = 0;
};

TEST_F(FeatureHistoryTest, RewindAfterResetDoesNothing) {
  Build(2, 0, 3, 2);
  FrontendRewind(data_, state_);
  EXPECT_EQ(state_->frame_index, 0);
  EXPECT_EQ(state_->stacker_cb->read, 0u);
  EXPECT_EQ(state_->stacker_cb->empty, 1);
}

TEST_F(FeatureHistoryTest, AdvanceConsumesOneNetworkStep) {
  Build(2, 0, 3, 2);
  NextWindow();
  EXPECT_EQ(FramesHeld(), 3u);
  FrontendAdvance(data_, state_);
  EXPECT_EQ(state_->frame_index, 3);
  EXPECT_EQ(FramesHeld(), 0u);
  EXPECT_EQ(state_->stacker_cb->empty, 1);
  EXPECT_EQ(state_->stacker_cb->read, 3u * 40);
}

TEST_F(FeatureHistoryTest, RewindMovesByWholeStepsWithinTheFreeSpace) {
  // A window of 3 frames plus 2 frames of history: 5 frames in the ring.
  Build(2, 0, 3, 2);
  for (int i = 0; i < 3; ++i) {
    NextWindow();
    FrontendAdvance(data_, state_);
  }
  EXPECT_EQ(state_->frame_index, 9);
  EXPECT_EQ(CircularBufferFreeSpace(state_->stacker_cb), 5u * 40);
  FrontendRewind(data_, state_);
  // Five frames are free, but only one whole step of three fits.
  EXPECT_EQ(state_->frame_index, 6);
  EXPECT_EQ(FramesHeld(), 3u);
  EXPECT_EQ(state_->stacker_cb->empty, 0);
}

TEST_F(FeatureHistoryTest, RewindToTable) {
  struct Case {
    int64_t frame_index;  // set before the rewind
    int64_t max_frames;
    int64_t expected_index;
  };
  // Step 2, ring of 4 + 6 frames, nothing held: 10 frames free.
  const Case cases[] = {
      {20, 100, 10},  // bounded by the free space
      {7, 100, 1},    // by the frame count, rounded down to whole steps
      {20, 5, 16},    // by max_frames
      {20, 1, 20},    // less than one step
      {20, 0, 20},
      {20, -4, 20},   // nothing to rewind
      {0, 100, 0},
  };
  for (const Case& c : cases) {
    Build(3, 0, 2, 6);
    NextWindow();
    FrontendAdvance(data_, state_);
    FrontendAdvance(data_, state_);
    ASSERT_EQ(FramesHeld(), 0u);
    state_->frame_index = c.frame_index;
    FrontendRewindTo(data_, c.max_frames, state_);
    EXPECT_EQ(state_->frame_index, c.expected_index) << c.frame_index << " " << c.max_frames;
    EXPECT_EQ(FramesHeld(), static_cast<uint32_t>(c.frame_index - c.expected_index));
  }
}

TEST_F(FeatureHistoryTest, RewindThenAdvanceRepeatsTheSameWindows) {
  // The windows of a run without rewinding.
  Build(3, 1, 2, 8, 13);
  std::vector<std::vector<int16_t>> windows;
  for (int i = 0; i < 7; ++i) {
    windows.push_back(NextWindow());
    FrontendAdvance(data_, state_);
  }
  // The same run, rewound after six windows.
  Build(3, 1, 2, 8, 13);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(NextWindow(), windows[i]);
    FrontendAdvance(data_, state_);
  }
  const int64_t before = state_->frame_index;
  FrontendRewind(data_, state_);
  const int64_t back_steps = (before - state_->frame_index) / 2;
  // 13 frames in the ring, 3 still held after an advance: 10 free.
  ASSERT_EQ(back_steps, 5);
  for (int64_t k = 6 - back_steps; k < 6; ++k) {
    EXPECT_EQ(NextWindow(), windows[k]) << k;
    FrontendAdvance(data_, state_);
  }
  EXPECT_EQ(state_->frame_index, before);
  // And the stream goes on as if nothing had happened.
  EXPECT_EQ(NextWindow(), windows[6]);
}

TEST_F(FeatureHistoryTest, FrameIndexIsSixtyFourBit) {
  Build(2, 0, 3, 2);
  NextWindow();
  state_->frame_index = (int64_t{1} << 31) - 2;
  FrontendAdvance(data_, state_);
  EXPECT_EQ(state_->frame_index, (int64_t{1} << 31) + 1);
  FrontendRewind(data_, state_);
  EXPECT_EQ(state_->frame_index, (int64_t{1} << 31) - 2);
}

TEST_F(FeatureHistoryTest, PowersSplitThePhraseFromTheBackground) {
  Build(0, 2, 1, 0);
  // 30 quiet frame steps, then loud ones to the end: frames 0 .. 29 are
  // quiet, frames 30 .. 49 loud (a frame's power covers its first step).
  std::vector<int16_t> quiet(160 * 30, 100), loud(160 * 20 + 240, 0);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 8) % 2 ? 20000 : -20000;
  signal_ = quiet;
  signal_.insert(signal_.end(), loud.begin(), loud.end());
  size_t consumed = 0;
  while (consumed < signal_.size()) {
    consumed += FrontendAddSamples(signal_.data() + consumed, 160, data_, state_);
    while (FrontendProcessFrames(data_, state_)) FrontendAdvance(data_, state_);
  }
  const uint32_t count = Int32CircularBufferCount(state_->signal_power_cb);
  ASSERT_EQ(count, 50u);
  float phrase = -1, background = -1;
  // The newest 18 + 2 (right context) frames are the phrase.
  FrontendComputePowers(18, data_, state_, &phrase, &background);
  EXPECT_EQ(background, static_cast<float>(10000 / 2147483647.0));
  EXPECT_EQ(phrase, static_cast<float>(400000000 / 2147483647.0));
  // A phrase longer than the history: everything is phrase.
  FrontendComputePowers(100, data_, state_, &phrase, &background);
  EXPECT_EQ(background, 0.0f);
  EXPECT_EQ(phrase, static_cast<float>((30 * 10000 + 20 * 400000000ll) / 50 / 2147483647.0));
}

TEST_F(FeatureHistoryTest, FullScaleSquareWaveIsAboutHalfPower) {
  Build(0, 0, 1, 0);
  std::vector<int16_t> square(16000);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? 32767 : -32768;
  size_t consumed = 0;
  while (consumed < square.size()) {
    consumed += FrontendAddSamples(square.data() + consumed, 500, data_, state_);
    while (FrontendProcessFrames(data_, state_)) FrontendAdvance(data_, state_);
  }
  float phrase = 0, background = 0;
  FrontendComputePowers(10, data_, state_, &phrase, &background);
  EXPECT_NEAR(phrase, 0.5f, 0.001f);
  EXPECT_NEAR(background, 0.5f, 0.001f);
}

TEST_F(FeatureHistoryTest, PowersAfterResetAreZero) {
  Build(0, 0, 1, 0);
  float phrase = -1, background = -1;
  FrontendComputePowers(10, data_, state_, &phrase, &background);
  EXPECT_EQ(phrase, 0.0f);
  EXPECT_EQ(background, 0.0f);
}

}  // namespace
}  // namespace osvi
