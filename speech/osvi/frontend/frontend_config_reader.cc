#include "speech/osvi/frontend/frontend_config_reader.h"

namespace osvi {

namespace {

constexpr FieldRecipe kFilterbankConfigFields[] = {
    OSVI_SCALAR(FilterbankConfig, 1, bits_NOT_USED).Default(12),
    OSVI_SCALAR(FilterbankConfig, 2, channels).Required(),
    OSVI_SCALAR(FilterbankConfig, 3, upper_band_limit).Required(),
    OSVI_SCALAR(FilterbankConfig, 4, lower_band_limit).Required(),
    OSVI_SCALAR(FilterbankConfig, 5, output_scale).Required(),
    OSVI_SCALAR(FilterbankConfig, 6, use_sqrt_correction_scale).Default(0),
};

constexpr FieldRecipe kSpectralSubtractionConfigFields[] = {
    OSVI_SCALAR(SpectralSubtractionConfig, 1, smoothing).Default(0.04f),
    OSVI_SCALAR(SpectralSubtractionConfig, 2, min_signal_remaining).Default(0.05f),
    OSVI_SCALAR(SpectralSubtractionConfig, 3, clamping).Default(0),
    OSVI_SCALAR(SpectralSubtractionConfig, 4, smoothing_bits).Default(0),
    OSVI_SCALAR(SpectralSubtractionConfig, 5, alternate_smoothing).Default(0.0f),
};

constexpr FieldRecipe kPcanAutoGainControlConfigFields[] = {
    OSVI_SCALAR(PcanAutoGainControlConfig, 1, mode).Default(0),
    OSVI_SCALAR(PcanAutoGainControlConfig, 2, strength).Default(0.95f),
    OSVI_SCALAR(PcanAutoGainControlConfig, 3, offset).Default(0.001f),
    OSVI_SCALAR(PcanAutoGainControlConfig, 4, gain_bits).Default(21),
};

constexpr FieldRecipe kAutoGainControlConfigFields[] = {
    OSVI_SCALAR(AutoGainControlConfig, 1, enabled).Default(0),
    OSVI_SCALAR(AutoGainControlConfig, 2, max_signal_gain).Default(30.0f),
    OSVI_SCALAR(AutoGainControlConfig, 3, max_noise_gain).Default(10.0f),
    OSVI_SCALAR(AutoGainControlConfig, 4, max_snr).Default(10),
    OSVI_SCALAR(AutoGainControlConfig, 5, buffer_ms).Default(100.0f),
    OSVI_SCALAR(AutoGainControlConfig, 6, ramp_step_ms).Default(10),
};

}  // namespace

constexpr RecordRecipe kFilterbankConfigRecipe = OSVI_RECORD(FilterbankConfig, kFilterbankConfigFields);
constexpr RecordRecipe kSpectralSubtractionConfigRecipe =
    OSVI_RECORD(SpectralSubtractionConfig, kSpectralSubtractionConfigFields);
constexpr RecordRecipe kPcanAutoGainControlConfigRecipe =
    OSVI_RECORD(PcanAutoGainControlConfig, kPcanAutoGainControlConfigFields);
constexpr RecordRecipe kAutoGainControlConfigRecipe =
    OSVI_RECORD(AutoGainControlConfig, kAutoGainControlConfigFields);

namespace {

constexpr FieldRecipe kFrontendConfigFields[] = {
    OSVI_SCALAR(FrontendConfig, 1, frame_step_ms).Required(),
    OSVI_SCALAR(FrontendConfig, 2, frame_size_ms).Required(),
    OSVI_SCALAR(FrontendConfig, 3, window_preemp).Required(),
    OSVI_SCALAR(FrontendConfig, 4, stacker_left_context).Required(),
    OSVI_SCALAR(FrontendConfig, 5, stacker_right_context).Required(),
    OSVI_SCALAR(FrontendConfig, 6, OBSOLETE_stacker_step).Default(3),
    OSVI_INLINE(FrontendConfig, 7, filterbank_config, kFilterbankConfigRecipe).Required(),
    OSVI_INLINE(FrontendConfig, 8, spectral_subtraction_config, kSpectralSubtractionConfigRecipe),
    OSVI_INLINE(FrontendConfig, 9, auto_gain_control_config, kAutoGainControlConfigRecipe),
    OSVI_SCALAR(FrontendConfig, 10, auto_scale_fft_input).Default(0),
    OSVI_INLINE(FrontendConfig, 11, pcan_auto_gain_control_config, kPcanAutoGainControlConfigRecipe),
    OSVI_SCALAR(FrontendConfig, 12, apply_log_to_filterbank_output).Default(1),
};

}  // namespace

constexpr RecordRecipe kFrontendConfigRecipe = OSVI_RECORD(FrontendConfig, kFrontendConfigFields);

FilterbankConfig* ReadFilterbankConfig(ReadBuffer* buffer, FilterbankConfig* obj, int* ok,
                                       MemoryArena* arena) {
  return ReadRecordAs(kFilterbankConfigRecipe, buffer, obj, ok, arena);
}

SpectralSubtractionConfig* ReadSpectralSubtractionConfig(ReadBuffer* buffer,
                                                         SpectralSubtractionConfig* obj, int* ok,
                                                         MemoryArena* arena) {
  return ReadRecordAs(kSpectralSubtractionConfigRecipe, buffer, obj, ok, arena);
}

PcanAutoGainControlConfig* ReadPcanAutoGainControlConfig(ReadBuffer* buffer,
                                                         PcanAutoGainControlConfig* obj, int* ok,
                                                         MemoryArena* arena) {
  return ReadRecordAs(kPcanAutoGainControlConfigRecipe, buffer, obj, ok, arena);
}

AutoGainControlConfig* ReadAutoGainControlConfig(ReadBuffer* buffer, AutoGainControlConfig* obj,
                                                 int* ok, MemoryArena* arena) {
  return ReadRecordAs(kAutoGainControlConfigRecipe, buffer, obj, ok, arena);
}

FrontendConfig* ReadFrontendConfig(ReadBuffer* buffer, FrontendConfig* obj, int* ok,
                                   MemoryArena* arena) {
  return ReadRecordAs(kFrontendConfigRecipe, buffer, obj, ok, arena);
}

}  // namespace osvi
