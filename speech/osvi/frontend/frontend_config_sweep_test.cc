// Front-end configurations are model bytes: every strict prefix of a valid
// FrontendConfig record and every change of one of its bytes must either be
// refused with a line on standard error, or give a front end that then
// produces, consumes, rewinds and measures frames. Run under AddressSanitizer
// and UndefinedBehaviorSanitizer, this shows that no such record makes the
// reader, the data and state builds or the pipeline touch memory outside
// their buffers or compute undefined integer results.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/frontend/frontend_budget.h"
#include "speech/osvi/frontend/frontend_config_reader.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"
#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::SweepOutcome;

constexpr uint32_t kSampleRate = 16000;
constexpr int32_t kExtraFrames = 2;

// Feeds the audio in uneven chunks, consuming every stacked window, with a
// rewind and the powers now and then, then resets and feeds a little more.
void Drive(const FrontendData* data, FrontendState* state, const std::vector<int16_t>& audio) {
  const int32_t channels = data->filterbank_data.num_channels;
  std::vector<int16_t> frame(static_cast<size_t>(channels));
  size_t pos = 0;
  int windows = 0;
  for (size_t chunk = 1; pos < audio.size(); chunk = chunk * 3 % 1009 + 1) {
    const size_t n = chunk < audio.size() - pos ? chunk : audio.size() - pos;
    pos += static_cast<size_t>(
        FrontendAddSamples(audio.data() + pos, static_cast<int32_t>(n), data, state));
    while (FrontendProcessFrames(data, state)) {
      CircularBufferCopyOut(state->stacker_cb, 0, static_cast<uint32_t>(channels), frame.data());
      FrontendAdvance(data, state);
      if (++windows % 4 == 0) FrontendRewind(data, state);
    }
    float hotword = 0.0f;
    float background = 0.0f;
    FrontendComputePowers(windows, data, state, &hotword, &background);
  }
  ResetFrontendState(state);
  FrontendAddSamples(audio.data(), static_cast<int32_t>(audio.size() / 4), data, state);
  while (FrontendProcessFrames(data, state)) FrontendAdvance(data, state);
}

// Reads the bytes from an exactly sized copy, builds the data and state and
// drives them.
SweepOutcome ReadBuildAndRun(const Bytes& bytes, const std::vector<int16_t>& audio) {
  AlignedBytes model(bytes);
  ReadBuffer reader = model.Reader();
  osvi_testing::ScopedArena arena;
  FrontendConfig config;
  int ok = 0;
  if (ReadFrontendConfig(&reader, &config, &ok, arena.get()) == nullptr) {
    EXPECT_EQ(ok, 0);
    return SweepOutcome::kRefusedByReader;
  }
  EXPECT_LE(reader.pos, model.size());
  const FrontendParams params = {kSampleRate};
  const FrontendData* data = PopulateFrontendData(&config, &params, -1, -1, nullptr, arena.get());
  if (data == nullptr) return SweepOutcome::kRefusedByBuild;
  const size_t data_bytes = arena.get()->used;
  FrontendState* state = AllocFrontendState(kExtraFrames, data, nullptr, arena.get());
  if (state == nullptr) return SweepOutcome::kRefusedByBuild;
  // What the recognizers and endpointers count for their front end.
  EXPECT_LE(arena.get()->used - data_bytes,
            FrontendStateBytes(data, kExtraFrames) + sizeof(FrontendState));
  Drive(data, state, audio);
  return SweepOutcome::kRan;
}

// Every option away from its default: gain control, PCAN by table, input
// scaling, clamped and alternating subtraction, stacked contexts.
FrontendConfig TableConfig() {
  FrontendConfig c = osvi_testing::DefaultFrontendConfig();
  c.stacker_left_context = 3;
  c.stacker_right_context = 1;
  c.OBSOLETE_stacker_step = 2;
  c.filterbank_config.channels = 24;
  c.spectral_subtraction_config = {0.1f, 0.2f, 1, 3, 0.3f};
  c.auto_gain_control_config = {1, 20.0f, 5.0f, 7, 50.0f, 5};
  c.auto_scale_fft_input = 1;
  c.pcan_auto_gain_control_config = {2, 0.9f, 0.01f, 18};
  return c;
}

// The other paths: PCAN in float, the square-root scale, linear output and
// a window without pre-emphasis.
FrontendConfig FloatConfig() {
  FrontendConfig c = osvi_testing::DefaultFrontendConfig();
  c.frame_step_ms = 20;
  c.frame_size_ms = 32;
  c.window_preemp = 0.0f;
  c.stacker_right_context = 2;
  c.filterbank_config.use_sqrt_correction_scale = 1;
  c.filterbank_config.output_scale = 16;
  c.pcan_auto_gain_control_config.mode = 1;
  c.apply_log_to_filterbank_output = 0;
  return c;
}

class FrontendConfigSweepTest : public ::testing::TestWithParam<int> {
 protected:
  FrontendConfig Config() const { return GetParam() == 0 ? TableConfig() : FloatConfig(); }

  const std::vector<int16_t> audio_ = osvi_testing::SyntheticSignal(4000, 5);
};

TEST_P(FrontendConfigSweepTest, TheFixtureLoadsAsWrittenAndRuns) {
  const Bytes bytes = osvi_testing::FrontendConfigRecord(Config()).ToBytes();
  AlignedBytes model(bytes);
  ReadBuffer reader = model.Reader();
  osvi_testing::ScopedArena arena;
  FrontendConfig read;
  int ok = 0;
  ASSERT_EQ(ReadFrontendConfig(&reader, &read, &ok, arena.get()), &read);
  EXPECT_EQ(reader.pos, bytes.size());
  EXPECT_EQ(osvi_testing::FrontendConfigRecord(read).ToBytes(), bytes);
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(ReadBuildAndRun(bytes, audio_), SweepOutcome::kRan);
  EXPECT_EQ(capture.Take(), "");
}

TEST_P(FrontendConfigSweepTest, EveryStrictPrefixIsRefused) {
  osvi_testing::ExpectEveryStrictPrefixRefusedByTheReader(
      osvi_testing::FrontendConfigRecord(Config()).ToBytes(),
      [this](const Bytes& bytes) { return ReadBuildAndRun(bytes, audio_); });
}

TEST_P(FrontendConfigSweepTest, EverySingleByteChangeIsRefusedOrRuns) {
  const int ran = osvi_testing::ExpectEverySingleByteChangeRefusedOrRun(
      osvi_testing::FrontendConfigRecord(Config()).ToBytes(), 100000, 11,
      [this](const Bytes& bytes) { return ReadBuildAndRun(bytes, audio_); });
  // Values that are merely different run (ids, counts and values out of
  // range are refused).
  EXPECT_GT(ran, 1000);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FrontendConfigSweepTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace osvi
