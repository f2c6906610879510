/*
 * Checks how a front end configuration becomes the sizes, fixed-point numbers and buffers that the
 * audio processing runs on, with expected values written out mostly for 16 kHz. The usual path is
 * to edit the default configuration, have PopulateFrontendData turn it into a FrontendData, then
 * pass that to AllocFrontendState, which sizes its buffers from it. The fixture's arena serves
 * both calls. The refusal tests expect a null result and the exact text on stderr, so the wording
 * of a message and which check fires first are both pinned here.
 */
#include "speech/osvi/frontend/frontend_data.h"

#include <math.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"
#include "speech/osvi/frontend/gain_lut.h"
#include "speech/osvi/math/window.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::DefaultFrontendConfig;

// GoogleTest builds a new fixture for every TEST_F, so no data or state is carried from one test
// to the next.
class FrontendDataTest : public ::testing::Test {
 protected:
  // A context of -1 keeps the value from the configuration, and anything from 0 up replaces it.
  // The params object ends with this call, and some callers pass a temporary configuration, so the
  // tests count on the returned data not pointing back into either.
  const FrontendData* Populate(const FrontendConfig& config, uint32_t rate = 16000,
                               int32_t left = -1, int32_t right = -1) {
    const FrontendParams params = {rate};
    return PopulateFrontendData(&config, &params, left, right, nullptr, arena_.get());
  }

  // Everything a test builds shares this arena, including the results of earlier Populate calls in
  // the same test.
  osvi_testing::ScopedArena arena_;
};

// The reference case, run with both correction scales because they happen to agree at this
// transform size. TransformSizeAndCorrectionBits covers the sizes where they differ.
TEST_F(FrontendDataTest, SixteenKilohertzTwentyFiveMillisecondFrames) {
  for (int32_t use_sqrt : {0, 1}) {
    FrontendConfig config = DefaultFrontendConfig();
    config.filterbank_config.use_sqrt_correction_scale = use_sqrt;
    const FrontendData* data = Populate(config);
    ASSERT_NE(data, nullptr);
    // At 16 samples per millisecond, 25 ms is 400 samples and 10 ms is 160. The transform takes
    // the next power of two above 400, which is 512.
    EXPECT_EQ(data->frame_size, 400);
    EXPECT_EQ(data->frame_step, 160);
    EXPECT_EQ(data->frame_step_ms, 10);
    EXPECT_EQ(data->fft_data.fft_size, 512);
    EXPECT_EQ(data->input_correction_bits, 3) << use_sqrt;
    EXPECT_EQ(data->use_sqrt_correction_scale, use_sqrt);
    EXPECT_EQ(data->output_scale, 1000);
    // The two Q12 factors add up to 4096, so the second is exactly one minus the first as it was
    // rounded.
    EXPECT_EQ(data->window_preemp, 3973);
    EXPECT_EQ(data->window_one_minus_preemp, 123);
    EXPECT_EQ(data->filterbank_data.num_channels, 40);
    // Bins are 16000 / 512 = 31.25 Hz apart and end_index is exclusive, so the bank reads bins 5
    // to 240, or 156.25 Hz to 7500 Hz.
    EXPECT_EQ(data->filterbank_data.start_index, 5);
    EXPECT_EQ(data->filterbank_data.end_index, 241);
    EXPECT_EQ(data->stacker_out_frame_size, 40);
    EXPECT_EQ(data->apply_log_to_filterbank_output, 1);
    std::vector<int16_t> window(400);
    InitWindow(400, kWindowQ12, window.data(), 0);
    EXPECT_EQ(std::vector<int16_t>(data->window, data->window + 400), window);

    const FrontendState* state = AllocFrontendState(0, data, nullptr, arena_.get());
    ASSERT_NE(state, nullptr);
    // The ring holds whole steps: 400 samples need three steps of 160, which is 480. The capacity
    // is twice that because the contents are mirrored.
    EXPECT_EQ(state->framer_cb->size, 480u);
    EXPECT_EQ(state->framer_cb->capacity, 960u);
    EXPECT_EQ(state->framer_cb->preceding, 1);
    // The power history spans two seconds, so 10 ms steps need 2000 / 10 = 200 entries.
    EXPECT_EQ(state->signal_power_cb->size, 200u);
    EXPECT_EQ(state->fft_state.fft_size, 512);
    // A real transform of 512 points has 512 / 2 + 1 = 257 bins.
    EXPECT_EQ(state->fft_state.num_bins, 257);
  }
}

// With a transform of 2^n points the plain correction is the distance of n from 12, and the
// square-root correction is n - 6, which goes negative for small transforms. For 8192 points n is
// 13, giving 1 and 7; for 16 points n is 4, giving 8 and -2. The rows at 128, 129, 256 and 257 ms
// sit on either side of a jump to the next power of two.
TEST_F(FrontendDataTest, TransformSizeAndCorrectionBits) {
  struct Case {
    uint32_t frame_ms;
    int32_t fft_size;
    int32_t correction, sqrt_correction;
  };
  // 16 kHz: 1 ms = 16 samples.
  const Case cases[] = {{1, 16, 8, -2},       {2, 32, 7, -1},        {25, 512, 3, 3},
                        {64, 1024, 2, 4},     {128, 2048, 1, 5},     {129, 4096, 0, 6},
                        {256, 4096, 0, 6},    {257, 8192, 1, 7},     {2048, 32768, 3, 9}};
  for (const Case& c : cases) {
    for (int32_t use_sqrt : {0, 1}) {
      FrontendConfig config = DefaultFrontendConfig();
      config.frame_size_ms = c.frame_ms;
      // The shortest case has a 1 ms frame, and a frame shorter than its step is refused, so the
      // step has to be 1 ms as well.
      config.frame_step_ms = 1;
      // A 16-point transform has just 9 bins to share out, so the bank is kept small for all the
      // cases.
      config.filterbank_config.channels = 4;
      config.filterbank_config.use_sqrt_correction_scale = use_sqrt;
      const FrontendData* data = Populate(config);
      ASSERT_NE(data, nullptr) << c.frame_ms;
      EXPECT_EQ(data->fft_data.fft_size, c.fft_size) << c.frame_ms;
      EXPECT_EQ(data->input_correction_bits, use_sqrt ? c.sqrt_correction : c.correction)
          << c.frame_ms;
    }
  }
}

TEST_F(FrontendDataTest, SpectralSubtractionInQ14) {
  FrontendConfig config = DefaultFrontendConfig();
  const SpectralSubtractionData* s = &Populate(config)->spectral_subtraction_data;
  // The smoothing of 0.04 becomes 0.04 * 16384 = 655.36, truncated to 655. Its partner is taken as
  // 16384 - 655 = 15729 and not converted on its own. Because the pair adds up to exactly 16384, a
  // noise estimate that equals its input stays put in SubtractNoise instead of drifting.
  EXPECT_EQ(s->smoothing, 655u);
  EXPECT_EQ(s->one_minus_smoothing, 15729u);
  EXPECT_EQ(s->min_signal_remaining, 819u);
  EXPECT_EQ(s->smoothing_bits, 0);
  EXPECT_EQ(s->clamping, 0);
  // No alternate smoothing: the odd channels use the same pair.
  EXPECT_EQ(s->alternate_smoothing, 655u);
  EXPECT_EQ(s->alternate_one_minus_smoothing, 15729u);

  config.spectral_subtraction_config.alternate_smoothing = 0.2f;
  config.spectral_subtraction_config.clamping = 1;
  config.spectral_subtraction_config.smoothing_bits = 5;
  // Edits to the configuration show up only in newly built data, so the pointer is taken again.
  s = &Populate(config)->spectral_subtraction_data;
  EXPECT_EQ(s->alternate_smoothing, 3276u);             // 3276.8 truncated
  EXPECT_EQ(s->alternate_one_minus_smoothing, 13108u);  // 13107.2 rounded up
  EXPECT_EQ(s->clamping, 1);
  EXPECT_EQ(s->smoothing_bits, 5);
}

TEST_F(FrontendDataTest, AutoGainControlAtSixteenKilohertz) {
  FrontendConfig config = DefaultFrontendConfig();
  const AutoGainControlData* a = &Populate(config)->auto_gain_control_data;
  // A chunk is a tenth of a second, 16000 / 10 samples.
  EXPECT_EQ(a->num_samples_in_chunk, 1600u);
  // Gains are kept with 9 fractional bits: 30 * 512 = 15360 and 10 * 512 = 5120. This is also why
  // gains of 128 and up are the edge of the accepted range, since 128 * 512 is 65536.
  EXPECT_EQ(a->max_signal_gain, 15360u);
  EXPECT_EQ(a->max_noise_gain, 5120u);
  EXPECT_EQ(a->max_snr, 10);
  EXPECT_EQ(a->enabled, 0);
  EXPECT_EQ(a->buffer_samples, 1600u);
  EXPECT_EQ(a->ramp_step_samples, 160u);

  // A look-ahead that is not whole ramp steps is rounded up when enabled.
  config.auto_gain_control_config.buffer_ms = 105.0f;
  // 105 ms is 1680 samples, or 10.5 ramp steps of 160. With the control off the number stays as it
  // is; with it on it becomes 11 steps, 1760.
  EXPECT_EQ(Populate(config)->auto_gain_control_data.buffer_samples, 1680u);
  config.auto_gain_control_config.enabled = 1;
  EXPECT_EQ(Populate(config)->auto_gain_control_data.buffer_samples, 1760u);
}

// Mode 0 does nothing, mode 1 evaluates the gain in float from strength and offset, and mode 2
// looks it up in a table. Only mode 2 builds the table, so gain_lut stays null in the other two.
TEST_F(FrontendDataTest, PcanModes) {
  FrontendConfig config = DefaultFrontendConfig();
  const PcanAutoGainControlData* p = &Populate(config)->pcan_auto_gain_control_data;
  EXPECT_EQ(p->mode, 0);
  EXPECT_EQ(p->gain_lut, nullptr);
  EXPECT_EQ(p->gain_lut_size, 0);

  config.pcan_auto_gain_control_config.mode = 1;
  p = &Populate(config)->pcan_auto_gain_control_data;
  EXPECT_EQ(p->strength, 0.95f);
  EXPECT_EQ(p->offset, 0.001f);
  EXPECT_EQ(p->gain_lut, nullptr);

  config.pcan_auto_gain_control_config.mode = 2;
  config.spectral_subtraction_config.smoothing_bits = 2;
  p = &Populate(config)->pcan_auto_gain_control_data;
  // The gain has 21 fractional bits and the magnitude still lacks 3 correction bits. Dropping 21 -
  // 3 - 12 = 6 bits from their product leaves the 12 fractional bits that PcanCompress works with.
  EXPECT_EQ(p->snr_shift, 21 - 3 - 12);
  ASSERT_EQ(p->gain_lut_size, kGainLutSize);
  // The table of 2^21 (x / 2^(2 - 3) + 0.001)^-0.95.
  const PcanGainParams params = {0.95f, 0.001f, 2 - 3, 21};
  int16_t expected[kGainLutSize] = {};
  int32_t size = kGainLutSize;
  ASSERT_NE(BuildGainLut(PcanGainFunction, &params, expected, &size, arena_.get()), nullptr);
  for (int i = 0; i < kGainLutSize; ++i) {
    // This skips slots 5, 9, 13 and so on, every fourth one. The test on i keeps slot 1, which
    // would match the remainder too but is in use.
    if (i >= 2 && (i + 6) % 4 == 3) continue;  // unused slots
    EXPECT_EQ(p->gain_lut[i], expected[i]) << i;
  }
}

// Each call overrides one side and leaves the other at -1, which shows that the two contexts are
// replaced independently. The output size counts left + 1 + right frames of 40 channels: 7 + 1 + 0
// = 8 in the first call and 3 + 1 + 2 = 6 in the second.
TEST_F(FrontendDataTest, OverriddenStackerContexts) {
  FrontendConfig config = DefaultFrontendConfig();
  config.stacker_left_context = 3;
  config.stacker_right_context = 0;
  config.OBSOLETE_stacker_step = 3;
  const FrontendData* data = Populate(config, 16000, 7, -1);
  EXPECT_EQ(data->stacker_left_context, 7);
  EXPECT_EQ(data->stacker_right_context, 0);
  EXPECT_EQ(data->stacker_out_frame_size, 40 * 8);
  data = Populate(config, 16000, -1, 2);
  EXPECT_EQ(data->stacker_left_context, 3);
  EXPECT_EQ(data->stacker_right_context, 2);
  EXPECT_EQ(data->stacker_out_frame_size, 40 * 6);
  EXPECT_EQ(data->OBSOLETE_stacker_step, 3);
}

// With a floor of 1.0 SubtractNoise returns its input unchanged, because the floor equals the
// input and the difference cannot exceed it. The stage can then be dropped, but PCAN still needs
// the noise estimate that it updates, so modes 1 and 2 keep it running.
TEST_F(FrontendDataTest, KeepingAllTheSignalSwitchesSubtractionOffOnlyWithoutPcan) {
  for (int32_t mode : {0, 1, 2}) {
    FrontendConfig config = DefaultFrontendConfig();
    config.spectral_subtraction_config.min_signal_remaining = 1.0f;
    config.pcan_auto_gain_control_config.mode = mode;
    const FrontendData* data = Populate(config);
    ASSERT_NE(data, nullptr);
    const SpectralSubtractionData& s = data->spectral_subtraction_data;
    const FrontendState* state = AllocFrontendState(0, data, nullptr, arena_.get());
    ASSERT_NE(state, nullptr);
    if (mode == 0) {
      EXPECT_EQ(s.smoothing_bits, -1);
      EXPECT_EQ(s.smoothing, 0u);
      EXPECT_EQ(s.min_signal_remaining, 0u);
      // Zero channels make the loop in SubtractNoise do nothing, which is how the stage is
      // switched off at run time.
      EXPECT_EQ(state->spectral_subtraction_state.num_channels, 0);
    } else {
      EXPECT_EQ(s.smoothing_bits, 0) << mode;
      // 16384 is 1.0 in Q14, so the full floor is kept as configured.
      EXPECT_EQ(s.min_signal_remaining, 16384u);
      EXPECT_EQ(state->spectral_subtraction_state.num_channels, 40);
    }
  }
}

// One edit to the default configuration, the sample rate to build it for, and the complete stderr
// text expected. The what string only labels a failure.
struct FailureCase {
  const char* what;
  std::function<void(FrontendConfig*)> change;
  uint32_t rate;
  std::string message;
};

// Every case starts from a valid configuration and must be refused with its own message. A new
// case should break a single rule, since the whole of stderr is compared.
TEST_F(FrontendDataTest, RefusesConfigurationsWithoutAWorkingFrontEnd) {
  // Kept as a format because three cases share it with different numbers.
  const std::string agc_positive =
      "Auto gain control ramp_step_samples %u, num_samples_in_chunk %u and max_snr %d must be "
      "positive.\n";
  // The arguments must match the conversions in order and type: ramp step and chunk length are
  // unsigned, so their literals carry a u, and max_snr is a plain int.
  auto line = [](const char* format, auto... args) {
    char text[256];
    snprintf(text, sizeof(text), format, args...);
    return std::string(text);
  };
  // Many values sit just past a limit. At 44100 Hz a 10 ms step is 441 samples, which is odd; 2049
  // ms is 32784 samples, 16 too many; a pre-emphasis of 8.0 is 32768 in Q12, one more than 16 bits
  // hold. An upper band limit of 8000 passes the half-rate check and is caught later by the bin
  // index.
  const FailureCase cases[] = {
      {"odd frame step", [](FrontendConfig*) {}, 44100,
       "Frontend frame_step 441 must be positive and even.\n"},
      {"zero frame step", [](FrontendConfig* c) { c->frame_step_ms = 0; }, 16000,
       "Frontend frame_step 0 must be positive and even.\n"},
      {"frame step over two seconds", [](FrontendConfig* c) {
         // Both values are raised so that the frame is not shorter than its step. 2001 ms is 32016
         // samples, still an allowed frame size, which leaves the two-second limit as the one rule
         // broken. A longer step would leave the power history without a single entry.
         c->frame_step_ms = 2001;
         c->frame_size_ms = 2001;
       }, 16000, "Frontend frame_step_ms 2001 is above 2000.\n"},
      {"frame below two samples", [](FrontendConfig* c) { c->frame_size_ms = 0; }, 16000,
       "Frontend frame_size 0 is not in 2 .. 32768 samples.\n"},
      {"frame needing a 65536-point transform", [](FrontendConfig* c) { c->frame_size_ms = 2049; },
       16000, "Frontend frame_size 32784 is not in 2 .. 32768 samples.\n"},
      {"frame shorter than its step", [](FrontendConfig* c) { c->frame_step_ms = 30; }, 16000,
       "Frontend frame_size 400 is smaller than frame_step 480.\n"},
      {"pre-emphasis beyond Q12", [](FrontendConfig* c) { c->window_preemp = 8.0f; }, 16000,
       "Frontend window_preemp 8 does not fit Q12.\n"},
      {"pre-emphasis NaN", [](FrontendConfig* c) { c->window_preemp = NAN; }, 16000,
       "Frontend window_preemp nan does not fit Q12.\n"},
      {"bank at the last bin", [](FrontendConfig* c) { c->filterbank_config.upper_band_limit = 8000; },
       16000, "Filterbank end_index is above spectrum size.\n"},
      {"no channels", [](FrontendConfig* c) { c->filterbank_config.channels = 0; }, 16000,
       "Filterbank channels 0 is not in 1 .. 32766.\n"},
      {"negative lower band limit",
       [](FrontendConfig* c) { c->filterbank_config.lower_band_limit = -10.0f; }, 16000,
       "Filterbank lower_band_limit must be finite and not negative.\n"},
      {"upper band limit above Nyquist",
       [](FrontendConfig* c) { c->filterbank_config.upper_band_limit = 1e30f; }, 16000,
       "Filterbank upper_band_limit must be finite and at most half the sample rate.\n"},
      {"negative left context", [](FrontendConfig* c) { c->stacker_left_context = -2; }, 16000,
       "Frontend stacker contexts -2, 0 are not in 0 .. 32767.\n"},
      {"negative right context", [](FrontendConfig* c) { c->stacker_right_context = -1; }, 16000,
       "Frontend stacker contexts 0, -1 are not in 0 .. 32767.\n"},
      // 2^24 frames of context would be a history of 1.3 GB.
      {"left context beyond 16 bits",
       [](FrontendConfig* c) { c->stacker_left_context = 0x1000000; }, 16000,
       "Frontend stacker contexts 16777216, 0 are not in 0 .. 32767.\n"},
      {"right context beyond 16 bits",
       [](FrontendConfig* c) { c->stacker_right_context = 32768; }, 16000,
       "Frontend stacker contexts 0, 32768 are not in 0 .. 32767.\n"},
      {"huge contexts", [](FrontendConfig* c) { c->stacker_left_context = 0x7fffffff; }, 16000,
       "Frontend stacker contexts 2147483647, 0 are not in 0 .. 32767.\n"},
      {"zero network step", [](FrontendConfig* c) { c->OBSOLETE_stacker_step = 0; }, 16000,
       "Frontend OBSOLETE_stacker_step 0 is not in 1 .. 1.\n"},
      {"network step past the window", [](FrontendConfig* c) {
         // Three frames of left context plus the current one make a window of 4, so a step of 5 is
         // one too far.
         c->stacker_left_context = 3;
         c->OBSOLETE_stacker_step = 5;
       }, 16000, "Frontend OBSOLETE_stacker_step 5 is not in 1 .. 4.\n"},
      {"smoothing above one",
       [](FrontendConfig* c) { c->spectral_subtraction_config.smoothing = 1.5f; }, 16000,
       "Spectral subtraction smoothing 1.5 / 1.5 is not in 0 .. 1.\n"},
      {"negative smoothing",
       [](FrontendConfig* c) { c->spectral_subtraction_config.smoothing = -0.25f; }, 16000,
       "Spectral subtraction smoothing -0.25 / -0.25 is not in 0 .. 1.\n"},
      {"alternate smoothing above one",
       [](FrontendConfig* c) { c->spectral_subtraction_config.alternate_smoothing = 2.0f; }, 16000,
       "Spectral subtraction smoothing 0.04 / 2 is not in 0 .. 1.\n"},
      {"negative signal floor",
       [](FrontendConfig* c) { c->spectral_subtraction_config.min_signal_remaining = -1.0f; },
       16000, "Spectral subtraction min_signal_remaining -1 is not a Q14 fraction.\n"},
      {"NaN signal floor",
       [](FrontendConfig* c) { c->spectral_subtraction_config.min_signal_remaining = NAN; },
       16000, "Spectral subtraction min_signal_remaining nan is not a Q14 fraction.\n"},
      {"zero look-ahead, control off",
       [](FrontendConfig* c) { c->auto_gain_control_config.buffer_ms = 0.0f; }, 16000,
       "Auto gain control buffer_samples is 0.\n"},
      {"zero look-ahead, control on", [](FrontendConfig* c) {
         // 0.01 ms is 0.16 of a sample and truncates to 0. Rounding up to whole ramp steps does
         // not rescue it, because 0 is already a whole number of steps.
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.buffer_ms = 0.01f;
       }, 16000, "Auto gain control buffer_samples is 0.\n"},
      {"negative look-ahead",
       [](FrontendConfig* c) { c->auto_gain_control_config.buffer_ms = -100.0f; }, 16000,
       "Auto gain control buffer_samples is 0.\n"},
      {"NaN look-ahead", [](FrontendConfig* c) { c->auto_gain_control_config.buffer_ms = NAN; },
       16000, "Auto gain control buffer_samples is 0.\n"},
      {"zero ramp step", [](FrontendConfig* c) {
         // The control is switched on because these three values are checked only then.
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.ramp_step_ms = 0;
       }, 16000, line(agc_positive.c_str(), 0u, 1600u, 10)},
      {"zero signal-to-noise ratio", [](FrontendConfig* c) {
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.max_snr = 0;
       }, 16000, line(agc_positive.c_str(), 160u, 1600u, 0)},
      {"negative signal-to-noise ratio", [](FrontendConfig* c) {
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.max_snr = -3;
       }, 16000, line(agc_positive.c_str(), 160u, 1600u, -3)},
      {"gain above full scale",
       [](FrontendConfig* c) { c->auto_gain_control_config.max_signal_gain = 200.0f; }, 16000,
       "Auto gain control gains 200 / 10 are not in 0 .. 128.\n"},
      {"negative gain",
       [](FrontendConfig* c) { c->auto_gain_control_config.max_noise_gain = -1.0f; }, 16000,
       "Auto gain control gains 30 / -1 are not in 0 .. 128.\n"},
      {"NaN gain", [](FrontendConfig* c) { c->auto_gain_control_config.max_noise_gain = NAN; },
       16000, "Auto gain control gains 30 / nan are not in 0 .. 128.\n"},
      {"gain table coefficients beyond 16 bits", [](FrontendConfig* c) {
         // 2^20 (x / 2^10 + 0.001)^-40: full scale at 1024, nothing at 1536.
         c->pcan_auto_gain_control_config.mode = 2;
         // The noise scale is 13 - 3 = 10 bits, as in the formula above. The segment from 1024 to
         // 2048 then has the values 32767, 0 and 0 at its start, middle and end. The parabola
         // through them has the coefficients -3 * 32767 = -98301 and 2 * 32767 = 65534, and
         // neither fits in 16 bits. Both the table builder and its caller print a line, so the
         // message has two.
         c->pcan_auto_gain_control_config.strength = 40.0f;
         c->pcan_auto_gain_control_config.gain_bits = 20;
         c->spectral_subtraction_config.smoothing_bits = 13;
       }, 16000, "Gain table coefficients -98301, 65534 of bit length 11 do not fit in 16 bits.\n"
                 "Failed to build the PCAN gain table.\n"},
      {"negative PCAN offset", [](FrontendConfig* c) {
         // With no noise the float gain raises the bare offset to a fractional power, which is NaN
         // for a negative offset.
         c->pcan_auto_gain_control_config.mode = 1;
         c->pcan_auto_gain_control_config.offset = -0.5f;
       }, 16000, "PCAN strength 0.95 and offset -0.5 must be finite, the offset not negative.\n"},
      {"NaN PCAN strength", [](FrontendConfig* c) {
         c->pcan_auto_gain_control_config.mode = 2;
         c->pcan_auto_gain_control_config.strength = NAN;
       }, 16000, "PCAN strength nan and offset 0.001 must be finite, the offset not negative.\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh default, so edits do not pile up from case to case.
    FrontendConfig config = DefaultFrontendConfig();
    c.change(&config);
    // The capture has to exist before Populate runs, or the message would miss it.
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(Populate(config, c.rate), nullptr);
    EXPECT_EQ(capture.Take(), c.message);
  }
}

// Calls the gain control step directly, since a rate of 5 Hz is needed to bring the chunk length
// down to 5 / 10 = 0.
TEST_F(FrontendDataTest, ChunkLengthMustBePositiveWhenEnabled) {
  AutoGainControlConfig config = DefaultFrontendConfig().auto_gain_control_config;
  config.enabled = 1;
  // At 5 Hz a second is 5 samples, so the look-ahead and the ramp step are both 5 and pass. The
  // look-ahead must not be 0, or its own message would come first.
  config.buffer_ms = 1000.0f;
  config.ramp_step_ms = 1000;
  AutoGainControlData data;
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(PopulateAutoGainControlData(5, &config, &data, arena_.get()), nullptr);
  EXPECT_EQ(capture.Take(),
            "Auto gain control ramp_step_samples 5, num_samples_in_chunk 0 and max_snr 10 must "
            "be positive.\n");
  // Disabled, the same numbers build.
  config.enabled = 0;
  // On success the function returns the struct it was given to fill.
  EXPECT_EQ(PopulateAutoGainControlData(5, &config, &data, arena_.get()), &data);
}

// The history adds the extra frames to the stacker window, so a negative count makes no sense and
// the largest int32 would overflow once the window is added. One capture serves both calls, which
// relies on Take returning just the text written since the previous Take.
TEST_F(FrontendDataTest, StateRefusesNegativeHistory) {
  const FrontendData* data = Populate(DefaultFrontendConfig());
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(AllocFrontendState(-1, data, nullptr, arena_.get()), nullptr);
  EXPECT_EQ(capture.Take(), "Frontend feature history of -1 extra frames cannot be built.\n");
  EXPECT_EQ(AllocFrontendState(0x7fffffff, data, nullptr, arena_.get()), nullptr);
  EXPECT_EQ(capture.Take(),
            "Frontend feature history of 2147483647 extra frames cannot be built.\n");
}

// Uses sizes that differ from the defaults so that each factor shows up in some expected number.
TEST_F(FrontendDataTest, StateSizes) {
  FrontendConfig config = DefaultFrontendConfig();
  config.stacker_left_context = 2;
  config.stacker_right_context = 1;
  config.auto_gain_control_config.enabled = 1;
  config.frame_step_ms = 20;
  config.frame_size_ms = 30;
  const FrontendData* data = Populate(config);
  ASSERT_NE(data, nullptr);
  const FrontendState* state = AllocFrontendState(5, data, nullptr, arena_.get());
  ASSERT_NE(state, nullptr);
  // 480-sample frames every 320 samples: two steps held, mirrored.
  EXPECT_EQ(state->framer_cb->size, 640u);
  EXPECT_EQ(state->framer_cb->capacity, 1280u);
  // The window is 2 + 1 + 1 = 4 frames and 5 extra ones are asked for, so the ring has 9 frames of
  // 40 channels. It is not mirrored, so size and capacity agree.
  EXPECT_EQ(state->stacker_cb->size, 40u * (4 + 5));
  EXPECT_EQ(state->stacker_cb->capacity, 40u * (4 + 5));
  EXPECT_EQ(state->stacker_cb->preceding, 0);
  EXPECT_EQ(state->filterbank_work_size, 40);
  // ApplyFilterbank writes to index -1 on its first pass, so the work area needs this one element
  // in front.
  EXPECT_EQ(state->filterbank_work_preceding_elements, 1);
  EXPECT_EQ(state->spectral_subtraction_state.num_channels, 40);
  EXPECT_EQ(state->auto_gain_control_state.lookahead_cb->size, 1600u);
  EXPECT_EQ(state->auto_gain_control_state.sample_cache_size, 1600u);
  EXPECT_EQ(state->signal_power_cb->size, 100u);

  // Without the control the delay line is empty.
  config.auto_gain_control_config.enabled = 0;
  // The data still carries a look-ahead length when the control is off; it is the state that
  // leaves out the buffers.
  state = AllocFrontendState(0, Populate(config), nullptr, arena_.get());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->auto_gain_control_state.lookahead_cb->size, 0u);
  EXPECT_EQ(state->auto_gain_control_state.lookahead_cb->data, nullptr);
  EXPECT_EQ(state->auto_gain_control_state.sample_cache_size, 0u);
}

// Marks the first or last elements of buffers as well as the counters, then expects reset to bring
// back the starting values without changing any size.
TEST_F(FrontendDataTest, ResetRestoresTheFreshState) {
  FrontendConfig config = DefaultFrontendConfig();
  config.auto_gain_control_config.enabled = 1;
  const FrontendData* data = Populate(config);
  FrontendState* state = AllocFrontendState(2, data, nullptr, arena_.get());
  ASSERT_NE(state, nullptr);
  // Disturb everything reset covers.
  state->framer_cb->data[-1] = 5;
  state->framer_cb->data[959] = 5;
  state->framer_cb->read = 7;
  state->framer_cb->empty = 0;
  state->fft_state.input[3] = 9;
  state->fft_state.output[256].real = 9;
  state->filterbank_work[-1] = 11;
  state->filterbank_work[39] = 11;
  state->stacker_cb->data[5] = 3;
  // One frame of 40 channels into a ring of three, as if a frame had been stored.
  state->stacker_cb->write = 40;
  state->stacker_has_first_frame = 1;
  state->frame_index = 77;
  state->spectral_subtraction_state.noise_estimate[39] = 100;
  AutoGainControlState* agc = &state->auto_gain_control_state;
  agc->signal_mean = agc->noise_mean = 9;
  agc->signal_variance = agc->noise_variance = 9;
  agc->gain_target = 1000;
  agc->gain_current = 1000;
  agc->use_emergency_gain_decay = agc->init_done = 1;
  agc->chunk_max_level = 9;
  agc->chunk_index = agc->chunk_index_modulo_counter = 9;
  agc->lookahead_cb->data[1599] = 4;
  agc->lookahead_cb->empty = 0;
  agc->sample_cache[1599] = 4;
  // Raises the count to 1, so that both the count and the stored value have something to lose.
  Int32CircularBufferPush(state->signal_power_cb, 42);

  ResetFrontendState(state);

  EXPECT_EQ(state->framer_cb->data[-1], 0);
  EXPECT_EQ(state->framer_cb->data[959], 0);
  EXPECT_EQ(state->framer_cb->read, 0u);
  EXPECT_EQ(state->framer_cb->empty, 1);
  EXPECT_EQ(state->framer_cb->size, 480u);
  EXPECT_EQ(state->fft_state.input[3], 0);
  EXPECT_EQ(state->fft_state.output[256].real, 0);
  EXPECT_EQ(state->filterbank_work[-1], 0u);
  EXPECT_EQ(state->filterbank_work[39], 0u);
  EXPECT_EQ(state->stacker_cb->data[5], 0);
  EXPECT_EQ(state->stacker_cb->write, 0u);
  EXPECT_EQ(state->stacker_cb->empty, 1);
  EXPECT_EQ(state->stacker_has_first_frame, 0);
  EXPECT_EQ(state->frame_index, 0);
  EXPECT_EQ(state->spectral_subtraction_state.noise_estimate[39], 0u);
  EXPECT_EQ(agc->signal_mean, 0);
  EXPECT_EQ(agc->signal_variance, 1073741u);
  EXPECT_EQ(agc->noise_mean, 0);
  EXPECT_EQ(agc->noise_variance, 1073741u);
  // 512 is a gain of exactly one with 9 fractional bits, so a fresh control passes the signal at
  // its own level.
  EXPECT_EQ(agc->gain_target, 512u);
  EXPECT_EQ(agc->gain_current, 512);
  EXPECT_EQ(agc->use_emergency_gain_decay, 0);
  EXPECT_EQ(agc->chunk_max_level, 0);
  EXPECT_EQ(agc->init_done, 0);
  EXPECT_EQ(agc->chunk_index, 0u);
  EXPECT_EQ(agc->chunk_index_modulo_counter, 0u);
  EXPECT_EQ(agc->lookahead_cb->data[1599], 0);
  EXPECT_EQ(agc->lookahead_cb->empty, 1);
  EXPECT_EQ(agc->sample_cache[1599], 0);
  // The items are cleared as well as the count, so no old power value is left behind.
  EXPECT_EQ(Int32CircularBufferCount(state->signal_power_cb), 0u);
  EXPECT_EQ(state->signal_power_cb->items[0], 0);
}

}  // namespace
}  // namespace osvi
