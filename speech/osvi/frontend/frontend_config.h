// The front end's parameters as model files carry them. Each record keeps
// its fields in the order of its field ids; nested records are inline. The
// readers are in frontend_config_reader.h; the derived fixed-point data in
// frontend_data.h.
#ifndef OSVI_FRONTEND_FRONTEND_CONFIG_H_
#define OSVI_FRONTEND_FRONTEND_CONFIG_H_

#include <cstdint>

namespace osvi {

struct FilterbankConfig {
  int32_t bits_NOT_USED;              // 1, default 12
  int32_t channels;                   // 2, required
  float upper_band_limit;             // 3, required, Hz
  float lower_band_limit;             // 4, required, Hz
  int32_t output_scale;               // 5, required
  int32_t use_sqrt_correction_scale;  // 6, default 0
};

struct SpectralSubtractionConfig {
  float smoothing;             // 1, default 0.04
  float min_signal_remaining;  // 2, default 0.05
  int32_t clamping;            // 3, default 0
  int16_t smoothing_bits;      // 4, default 0
  float alternate_smoothing;   // 5, default 0 (use `smoothing`)
};

struct PcanAutoGainControlConfig {
  int32_t mode;       // 1, default 0: off; 1 float; anything else by table
  float strength;     // 2, default 0.95
  float offset;       // 3, default 0.001
  int16_t gain_bits;  // 4, default 21
};

struct AutoGainControlConfig {
  int32_t enabled;        // 1, default 0
  float max_signal_gain;  // 2, default 30.0
  float max_noise_gain;   // 3, default 10.0
  int16_t max_snr;        // 4, default 10
  float buffer_ms;        // 5, default 100.0
  int32_t ramp_step_ms;   // 6, default 10
};

struct FrontendConfig {
  uint32_t frame_step_ms;                                   // 1, required
  uint32_t frame_size_ms;                                   // 2, required
  float window_preemp;                                      // 3, required
  int32_t stacker_left_context;                             // 4, required
  int32_t stacker_right_context;                            // 5, required
  int32_t OBSOLETE_stacker_step;                            // 6, default 3
  FilterbankConfig filterbank_config;                       // 7, required
  SpectralSubtractionConfig spectral_subtraction_config;    // 8, defaults
  AutoGainControlConfig auto_gain_control_config;           // 9, defaults
  int32_t auto_scale_fft_input;                             // 10, default 0
  PcanAutoGainControlConfig pcan_auto_gain_control_config;  // 11, defaults
  int32_t apply_log_to_filterbank_output;                   // 12, default 1
};

// Run-time arguments of the data build.
struct FrontendParams {
  uint32_t sample_rate;  // Hz
};

}  // namespace osvi

#endif  // OSVI_FRONTEND_FRONTEND_CONFIG_H_
