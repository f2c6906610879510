/*
 * Supplies front-end tests with input at each stage: a configuration, that configuration as a
 * record, a signal, and the frames a signal yields. The signal depends only on its length and
 * seed, so runs can be compared. The collector alternates between adding samples and draining
 * ready frames through one state, which it leaves changed for the caller.
 */
#include "speech/osvi/frontend/testing/frontend_test_util.h"

#include <math.h>

#include <random>

#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/frontend.h"

namespace osvi_testing {

osvi::FrontendConfig DefaultFrontendConfig() {
  osvi::FrontendConfig c = {};
  c.frame_step_ms = 10;
  c.frame_size_ms = 25;
  c.window_preemp = 0.97f;
  c.stacker_left_context = 0;
  c.stacker_right_context = 0;
  c.OBSOLETE_stacker_step = 1;
  // Values are positional, and the upper band limit, 7500, stands before the lower, 125.
  c.filterbank_config = {12, 40, 7500.0f, 125.0f, 1000, 0};
  c.spectral_subtraction_config = {0.04f, 0.05f, 0, 0, 0.0f};
  c.auto_gain_control_config = {0, 30.0f, 10.0f, 10, 100.0f, 10};
  c.auto_scale_fft_input = 0;
  c.pcan_auto_gain_control_config = {0, 0.95f, 0.001f, 21};
  c.apply_log_to_filterbank_output = 1;
  return c;
}

// Nested records are filled first, then placed in the outer one under fields 7, 8, 9 and 11.
// Widths differ between neighbours: gain_bits goes out as I16, mode as I32.
Record FrontendConfigRecord(const osvi::FrontendConfig& c) {
  const osvi::FilterbankConfig& f = c.filterbank_config;
  Record bank;
  bank.I32(1, f.bits_NOT_USED)
      .I32(2, f.channels)
      .F32(3, f.upper_band_limit)
      .F32(4, f.lower_band_limit)
      .I32(5, f.output_scale)
      .I32(6, f.use_sqrt_correction_scale);
  const osvi::SpectralSubtractionConfig& s = c.spectral_subtraction_config;
  Record subtraction;
  subtraction.F32(1, s.smoothing)
      .F32(2, s.min_signal_remaining)
      .I32(3, s.clamping)
      .I16(4, s.smoothing_bits)
      .F32(5, s.alternate_smoothing);
  const osvi::AutoGainControlConfig& a = c.auto_gain_control_config;
  Record agc;
  agc.I32(1, a.enabled)
      .F32(2, a.max_signal_gain)
      .F32(3, a.max_noise_gain)
      .I16(4, a.max_snr)
      .F32(5, a.buffer_ms)
      .I32(6, a.ramp_step_ms);
  const osvi::PcanAutoGainControlConfig& p = c.pcan_auto_gain_control_config;
  Record pcan;
  pcan.I32(1, p.mode).F32(2, p.strength).F32(3, p.offset).I16(4, p.gain_bits);
  Record r;
  r.U32(1, c.frame_step_ms)
      .U32(2, c.frame_size_ms)
      .F32(3, c.window_preemp)
      .I32(4, c.stacker_left_context)
      .I32(5, c.stacker_right_context)
      .I32(6, c.OBSOLETE_stacker_step)
      .Inline(7, bank)
      .Inline(8, subtraction)
      .Inline(9, agc)
      .I32(10, c.auto_scale_fft_input)
      .Inline(11, pcan)
      .I32(12, c.apply_log_to_filterbank_output);
  return r;
}

std::vector<int16_t> SyntheticSignal(size_t samples, uint32_t seed) {
  std::vector<int16_t> out(samples);
  // The standard fixes this generator's sequence, so a seed gives the same draws with every
  // library; seeds 0 and 1 coincide.
  std::minstd_rand rng(seed);
  const double rate = 16000.0;
  for (size_t n = 0; n < samples; ++n) {
    const double t = static_cast<double>(n) / rate;
    // Only the schedule repeats exactly: the noise segments draw fresh values from rng in each
    // period.
    const double phase = fmod(t, 2.0);  // the pattern repeats every 2 s
    double v = 0.0;
    if (phase < 0.2) {
      v = 0.0;  // silence
    } else if (phase < 0.6) {
      v = 3000.0 * sin(2 * M_PI * 440.0 * t) + 1500.0 * sin(2 * M_PI * 1870.0 * t);
    } else if (phase < 1.0) {
      const double f = 200.0 + 3000.0 * (phase - 0.6);  // chirp 200 .. 1400 Hz
      v = 8000.0 * sin(2 * M_PI * f * (phase - 0.6));
    } else if (phase < 1.3) {
      // The remainder is unsigned, so it is cast before 2000 is subtracted; a draw of 0 would
      // otherwise wrap instead of giving -2000.
      v = static_cast<double>(static_cast<int32_t>(rng() % 4001) - 2000);  // noise
    } else if (phase < 1.5) {
      v = 32000.0 * sin(2 * M_PI * 300.0 * t);  // loud
    } else {
      v = 200.0 * sin(2 * M_PI * 5000.0 * t) +
          static_cast<double>(static_cast<int32_t>(rng() % 201) - 100);
    }
    if (v > 32767.0) v = 32767.0;
    if (v < -32768.0) v = -32768.0;
    out[n] = static_cast<int16_t>(lrint(v));
  }
  return out;
}

std::vector<std::vector<int16_t>> CollectFrames(const osvi::FrontendData* data,
                                                osvi::FrontendState* state,
                                                const std::vector<int16_t>& samples,
                                                const ChunkSizes& next_chunk) {
  std::vector<std::vector<int16_t>> frames;
  const int32_t channels = data->filterbank_data.num_channels;
  size_t pos = 0;
  auto drain = [&]() {
    // The frame is copied out before FrontendAdvance moves the window on. With both contexts 0 the
    // window is one frame, so the values from offset 0 up to channels are all of it.
    while (osvi::FrontendProcessFrames(data, state)) {
      std::vector<int16_t> frame(channels);
      osvi::CircularBufferCopyOut(state->stacker_cb, 0, channels, frame.data());
      frames.push_back(frame);
      osvi::FrontendAdvance(data, state);
    }
  };
  while (pos < samples.size()) {
    const size_t left = samples.size() - pos;
    size_t chunk = next_chunk(left);
    // A request of 0 would stall the outer loop, and one above left would run past the samples;
    // with 100 left, requests of 0 and 160 both become 100.
    if (chunk == 0 || chunk > left) chunk = left;
    size_t offered = 0;
    // Fewer samples than offered may be taken, so the rest is offered again once draining has made
    // room.
    while (offered < chunk) {
      const int32_t taken = osvi::FrontendAddSamples(
          samples.data() + pos + offered, static_cast<int32_t>(chunk - offered), data, state);
      offered += static_cast<size_t>(taken);
      drain();
      // Draining frees at least a frame step, so a refusal means a fault.
      if (taken == 0) return {};
    }
    pos += chunk;
  }
  // Trailing samples too few to complete a frame add nothing here, as no padding follows the
  // input.
  return frames;
}

}  // namespace osvi_testing
