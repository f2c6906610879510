// The front end's derived data: every constant and table of the feature
// pipeline in fixed point, built once per model from a FrontendConfig and
// the sample rate, then only read (several states may share it).
//
// Units: window, pre-emphasis and filter-bank weights Q12 (4096 = 1.0),
// automatic gains Q9 (512 = 1.0), spectral-subtraction factors Q14
// (16384 = 1.0).
#ifndef OSVI_FRONTEND_FRONTEND_DATA_H_
#define OSVI_FRONTEND_FRONTEND_DATA_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/math/fft.h"
#include "speech/osvi/frontend/filterbank_data.h"
#include "speech/osvi/frontend/frontend_config.h"

namespace osvi {

// The frame steps of two seconds fill the signal-power history; a longer
// step leaves it no room.
constexpr uint32_t kMaxFrameStepMs = 2000;

// Frames above this many samples would need a 65536-point transform, whose
// bins no longer fit the filter bank's 16-bit tables.
constexpr int32_t kMaxFrameSize = 32768;

// Frames of context on either side of a stacked window, the range of the
// stackers' own contexts.
constexpr int32_t kMaxStackerContext = 32767;

struct SpectralSubtractionData {
  uint32_t smoothing;             // Q14, even channels
  uint32_t one_minus_smoothing;   // Q14
  uint32_t min_signal_remaining;  // Q14
  int32_t clamping;               // 1: the noise estimate never exceeds the input
  int16_t smoothing_bits;         // fraction bits of the estimates; -1: off
  uint32_t alternate_smoothing;   // Q14, odd channels
  uint32_t alternate_one_minus_smoothing;
};

struct AutoGainControlData {
  uint32_t num_samples_in_chunk;  // sample_rate / 10
  uint32_t max_signal_gain;       // Q9
  uint32_t max_noise_gain;        // Q9
  int16_t max_snr;
  int32_t enabled;
  uint32_t buffer_samples;  // look-ahead, a multiple of the ramp step when enabled
  uint32_t ramp_step_samples;
};

struct PcanAutoGainControlData {
  int32_t mode;  // 0 off, 1 float, other values by gain table
  float strength;
  float offset;
  int32_t gain_lut_size;  // kGainLutSize when the table is built
  int16_t* gain_lut;
  int32_t snr_shift;
};

struct FrontendData {
  int32_t frame_size;  // samples per analysis frame
  int32_t frame_step;  // samples between frames, positive and even
  FftData fft_data;
  int32_t stacker_left_context;
  int32_t stacker_right_context;
  int32_t OBSOLETE_stacker_step;   // frames consumed per network step
  int32_t stacker_out_frame_size;  // num_channels * (left + right + 1)
  int16_t* window;                 // frame_size Q12 weights
  int16_t window_preemp;           // Q12
  int16_t window_one_minus_preemp;
  FilterbankData filterbank_data;
  int32_t output_scale;
  int32_t input_correction_bits;  // undoes the transform's scaling
  int32_t use_sqrt_correction_scale;
  SpectralSubtractionData spectral_subtraction_data;
  AutoGainControlData auto_gain_control_data;
  int32_t frame_step_ms;
  int32_t auto_scale_fft_input;
  PcanAutoGainControlData pcan_auto_gain_control_data;
  int32_t apply_log_to_filterbank_output;
};

// Builds the data into `data` (or a record from the arena when null).
// A negative override stands for the configuration's own stacker context.
// Returns null with a line on standard error when the configuration cannot
// give a working front end at this sample rate (see the checks in the
// source) or when the arena fails.
FrontendData* PopulateFrontendData(const FrontendConfig* config, const FrontendParams* params,
                                   int32_t left_override, int32_t right_override,
                                   FrontendData* data, MemoryArena* arena);

// The sub-records. Each returns `data`, or null with a line on standard
// error when a configured value cannot be converted or used.
SpectralSubtractionData* PopulateSpectralSubtractionData(const SpectralSubtractionConfig* config,
                                                         SpectralSubtractionData* data,
                                                         MemoryArena* arena);
AutoGainControlData* PopulateAutoGainControlData(uint32_t sample_rate,
                                                 const AutoGainControlConfig* config,
                                                 AutoGainControlData* data, MemoryArena* arena);
PcanAutoGainControlData* PopulatePcanAutoGainControlData(const PcanAutoGainControlConfig* config,
                                                         int32_t smoothing_bits,
                                                         int32_t input_correction_bits,
                                                         PcanAutoGainControlData* data,
                                                         MemoryArena* arena);

}  // namespace osvi

#endif  // OSVI_FRONTEND_FRONTEND_DATA_H_
