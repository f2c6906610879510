/*
 * Turns a FrontendConfig and a sample rate into the fixed-point constants and tables that the
 * feature pipeline reads. PopulateFrontendData runs the steps in a fixed order because later ones
 * use earlier results: framing bounds the frame size, which sizes the window and the transform;
 * the transform gives the spectrum size and the correction shift; stacking needs the channel
 * count. Floats are range-checked before they become integers, and a refused value ends the build
 * with null. Tables come from the caller's arena, and after a null result the record may be partly
 * filled.
 */
#include "speech/osvi/frontend/frontend_data.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "speech/osvi/frontend/gain_lut.h"
#include "speech/osvi/math/window.h"
#include "speech/osvi/math/int_arith.h"

namespace osvi {

namespace {

// Full-scale gain in Q9: any larger gain times a 16-bit sample leaves the
// 32-bit products of the gain control.
constexpr double kMaxGainQ9 = 65536.0;

// (int)(0.5 + (float)(rate * ms) * 0.001), the product wrapping in 32 bits.
int32_t MsToSamples(uint32_t sample_rate, uint32_t ms) {
  // The wrapped product is below 2^32, so the scaled result stays under about 4.3 million and fits
  // int32_t. Adding 0.5 before truncating rounds to the nearest sample: 16000 Hz and 25 ms give
  // 400000, then 400.5, then 400.
  const float product = static_cast<float>(sample_rate * ms);
  return static_cast<int32_t>(0.5f + product * 0.001f);
}

// A float in Q14 as the data store it: truncated, and in range.
bool ToQ14(float v, uint32_t* out) {
  // For example, 0.04 becomes 655.36 and is stored as 655. The check must come before the cast,
  // because converting a NaN or a float outside the range of uint32_t is undefined.
  const float q = v * 16384.0f;
  if (!isfinite(q) || q < 0.0f || q >= 4294967296.0f) return false;
  *out = static_cast<uint32_t>(q);
  return true;
}

// Rounds up where ToQ14 rounds down, so that the two parts of a smoothing pair still add up to
// 1.0. For 0.04 they are 655 and 15729 (from 15728.64), together 16384; truncating both would give
// 16383.
bool ToQ14Ceil(float v, uint32_t* out) {
  const float q = ceilf(v * 16384.0f);
  if (!isfinite(q) || q < 0.0f || q >= 4294967296.0f) return false;
  *out = static_cast<uint32_t>(q);
  return true;
}

// The pair (s, 1 - s) of a smoothing factor s in 0 .. 1.
bool SmoothingPair(float s, uint32_t* smoothing, uint32_t* one_minus) {
  // A NaN fails the first comparison, so it is refused before any conversion.
  return s >= 0.0f && s <= 1.0f && ToQ14(s, smoothing) && ToQ14Ceil(1.0f - s, one_minus);
}

// Refuses a gain above 128 instead of clamping it. 30.0 becomes 15360, and 128.0 gives exactly
// 65536, the largest value accepted.
bool ToGainQ9(float gain, uint32_t* out) {
  const float q = gain * 512.0f;
  if (!isfinite(q) || q < 0.0f || q > kMaxGainQ9) return false;
  *out = static_cast<uint32_t>(q);
  return true;
}

// Step 1 of the build: frame geometry. Refuses what would give no usable
// frame: an odd or zero step, a step beyond the power history, a frame too
// short for a transform, shorter than its step, or too long for the bank.
bool PopulateFraming(const FrontendConfig* config, uint32_t sample_rate, FrontendData* data) {
  // At 16000 Hz, 25 ms and 10 ms give a frame of 400 samples and a step of 160.
  data->frame_size = MsToSamples(sample_rate, config->frame_size_ms);
  data->frame_step = MsToSamples(sample_rate, config->frame_step_ms);
  data->frame_step_ms = static_cast<int32_t>(config->frame_step_ms);
  data->auto_scale_fft_input = config->auto_scale_fft_input;
  // Rounding decides whether a step is even: 22050 Hz with 10 ms gives 220.5 samples, which rounds
  // to 221 and is refused.
  if (data->frame_step <= 0 || data->frame_step % 2 != 0) {
    fprintf(stderr, "Frontend frame_step %d must be positive and even.\n", data->frame_step);
    return false;
  }
  // Tests the configured milliseconds, not the samples: the product in MsToSamples wraps, so a
  // huge step could come out as a small, even sample count and pass the check above.
  if (config->frame_step_ms > kMaxFrameStepMs) {
    fprintf(stderr, "Frontend frame_step_ms %u is above %u.\n", config->frame_step_ms,
            kMaxFrameStepMs);
    return false;
  }
  // The upper bound also keeps the loop in PopulateTransformSize from shifting beyond 2^15.
  if (data->frame_size < 2 || data->frame_size > kMaxFrameSize) {
    fprintf(stderr, "Frontend frame_size %d is not in 2 .. %d samples.\n", data->frame_size,
            kMaxFrameSize);
    return false;
  }
  // A frame shorter than its step would leave samples between frames that no frame covers. Equal
  // lengths pass and give frames without overlap.
  if (data->frame_size < data->frame_step) {
    fprintf(stderr, "Frontend frame_size %d is smaller than frame_step %d.\n", data->frame_size,
            data->frame_step);
    return false;
  }
  return true;
}

// Must follow PopulateFraming, which sets frame_size and guarantees that it is at least 2; it is
// both the table's length and the window's.
bool PopulateWindow(const FrontendConfig* config, FrontendData* data, MemoryArena* arena) {
  if (!AllocArrayOf(0, data->frame_size, 1, 16, &data->window, arena)) {
    fprintf(stderr, "Failed to alloc FrontendData.window.\n");
    return false;
  }
  InitWindow(data->frame_size, kWindowQ12, data->window, /*use_sqrt=*/0);
  const float p = config->window_preemp;
  // Both parts need the check, as one can fit without the other: -7.5 is -30720 in Q12 and fits 16
  // bits, but 1 - p is then 8.5, or 34816, which does not.
  if (!Q12FitsInt16(p) || !Q12FitsInt16(1.0f - p)) {
    fprintf(stderr, "Frontend window_preemp %g does not fit Q12.\n", static_cast<double>(p));
    return false;
  }
  ComputePreemphasis(p, &data->window_preemp, &data->window_one_minus_preemp);
  return true;
}

// The transform length 2^i >= frame_size (i >= 1), and the shift that
// undoes the transform's 1/N scaling. Returns i.
int32_t PopulateTransformSize(const FrontendConfig* config, FrontendData* data) {
  // A frame of 400 samples gives 9, a 512-point transform. A frame of exactly 512 also gives 9,
  // since the loop stops as soon as the length is reached.
  int32_t bits = 1;
  while ((1 << bits) < data->frame_size) ++bits;
  // The two scales move in opposite directions as the transform grows to 2048 points: 512 points
  // give 3 either way, while 1024 give 4 with the square-root scale and 2 without.
  if (config->filterbank_config.use_sqrt_correction_scale) {
    data->input_correction_bits = bits - 6;
  } else {
    data->input_correction_bits = bits <= 11 ? 12 - bits : bits - 12;
  }
  return bits;
}

// Stacker geometry with the overrides applied. The history ring must hold
// a whole stacked window, and a network step must stay inside one.
bool PopulateStacking(const FrontendConfig* config, int32_t left_override,
                      int32_t right_override, FrontendData* data) {
  // Zero is a real override, meaning no context, hence >= 0. The limits below apply to the chosen
  // values, so an override is checked just like a configured context.
  data->stacker_left_context = left_override >= 0 ? left_override : config->stacker_left_context;
  data->stacker_right_context =
      right_override >= 0 ? right_override : config->stacker_right_context;
  data->OBSOLETE_stacker_step = config->OBSOLETE_stacker_step;
  // A context of 32767 frames is minutes of features; anything beyond would
  // only ask for a history of gigabytes.
  if (data->stacker_left_context < 0 || data->stacker_right_context < 0 ||
      data->stacker_left_context > kMaxStackerContext ||
      data->stacker_right_context > kMaxStackerContext) {
    fprintf(stderr, "Frontend stacker contexts %d, %d are not in 0 .. %d.\n",
            data->stacker_left_context, data->stacker_right_context, kMaxStackerContext);
    return false;
  }
  // The extra 1 is the current frame: 3 frames to the left and 1 to the right make a window of 5.
  const int64_t window_frames =
      static_cast<int64_t>(data->stacker_left_context) + data->stacker_right_context + 1;
  // Reads num_channels, so the filter bank must be set up first. With at most 65535 frames the
  // 64-bit product cannot overflow, and the test below sees its true value. 5 frames of 40
  // channels give 200.
  const int64_t window_values = window_frames * data->filterbank_data.num_channels;
  if (window_values > INT32_MAX) {
    fprintf(stderr, "Frontend stacked window of %lld frames is too large.\n",
            static_cast<long long>(window_frames));
    return false;
  }
  // A step of 0 would never move on, and one longer than the window would pass over frames that no
  // window had held.
  if (data->OBSOLETE_stacker_step < 1 || data->OBSOLETE_stacker_step > window_frames) {
    fprintf(stderr, "Frontend OBSOLETE_stacker_step %d is not in 1 .. %lld.\n",
            data->OBSOLETE_stacker_step, static_cast<long long>(window_frames));
    return false;
  }
  data->stacker_out_frame_size = static_cast<int32_t>(window_values);
  return true;
}

// Only the offset is restricted in sign, and zero is accepted; the strength may be negative.
bool GainFunctionParamsValid(const PcanAutoGainControlConfig* config) {
  return isfinite(config->strength) && isfinite(config->offset) && config->offset >= 0.0f;
}

}  // namespace

// Clears the record first, so a reused one keeps nothing from an earlier build. Both smoothing
// pairs are filled on success, whether or not an alternate factor is configured.
SpectralSubtractionData* PopulateSpectralSubtractionData(const SpectralSubtractionConfig* config,
                                                         SpectralSubtractionData* data,
                                                         MemoryArena* arena) {
  memset(data, 0, sizeof(*data));
  const float s = config->smoothing;
  // Anything not above 0, including a NaN, falls back to the main factor, so even and odd channels
  // then share one pair. A negative alternate factor is therefore not an error.
  const float a = config->alternate_smoothing > 0.0f ? config->alternate_smoothing : s;
  if (!SmoothingPair(s, &data->smoothing, &data->one_minus_smoothing) ||
      !SmoothingPair(a, &data->alternate_smoothing, &data->alternate_one_minus_smoothing)) {
    fprintf(stderr, "Spectral subtraction smoothing %g / %g is not in 0 .. 1.\n",
            static_cast<double>(s), static_cast<double>(a));
    return nullptr;
  }
  // 0.05 becomes 819.2 and is stored as 819.
  if (!ToQ14(config->min_signal_remaining, &data->min_signal_remaining)) {
    fprintf(stderr, "Spectral subtraction min_signal_remaining %g is not a Q14 fraction.\n",
            static_cast<double>(config->min_signal_remaining));
    return nullptr;
  }
  data->clamping = config->clamping;
  data->smoothing_bits = config->smoothing_bits;
  return data;
}

// The gains and the buffer length are checked even when gain control is disabled. The enabled flag
// decides only whether the ramp, chunk and SNR values are checked and the buffer is rounded, so a
// disabled record may hold a length that is no multiple of the ramp step.
AutoGainControlData* PopulateAutoGainControlData(uint32_t sample_rate,
                                                 const AutoGainControlConfig* config,
                                                 AutoGainControlData* data, MemoryArena* arena) {
  memset(data, 0, sizeof(*data));
  data->num_samples_in_chunk = sample_rate / 10;
  if (!ToGainQ9(config->max_signal_gain, &data->max_signal_gain) ||
      !ToGainQ9(config->max_noise_gain, &data->max_noise_gain)) {
    fprintf(stderr, "Auto gain control gains %g / %g are not in 0 .. 128.\n",
            static_cast<double>(config->max_signal_gain),
            static_cast<double>(config->max_noise_gain));
    return nullptr;
  }
  data->max_snr = config->max_snr;
  data->enabled = config->enabled;
  // 16000 Hz and 100 ms give 1600000, and the division by 1000 below makes that 1600 samples. A
  // product that is not finite or reaches 2^32 becomes 0, which is then refused.
  const float buffer_product = static_cast<float>(sample_rate) * config->buffer_ms;
  data->buffer_samples =
      (isfinite(buffer_product) && buffer_product < 4294967296.0f)
          ? SaturatingToUint32(static_cast<double>(buffer_product)) / 1000
          : 0;
  data->ramp_step_samples = static_cast<uint32_t>(config->ramp_step_ms) * sample_rate / 1000;
  if (data->buffer_samples == 0) {
    fprintf(stderr, "Auto gain control buffer_samples is 0.\n");
    return nullptr;
  }
  if (!data->enabled) return data;
  // The rounding below divides by the ramp step, so a zero must be caught here. The chunk is empty
  // for sample rates under 10 Hz.
  if (data->ramp_step_samples == 0 || data->num_samples_in_chunk == 0 || data->max_snr <= 0) {
    fprintf(stderr, "Auto gain control ramp_step_samples %u, num_samples_in_chunk %u and "
            "max_snr %d must be positive.\n",
            data->ramp_step_samples, data->num_samples_in_chunk, data->max_snr);
    return nullptr;
  }
  const uint64_t ramp = data->ramp_step_samples;
  // Rounds up to a whole number of ramp steps, in 64 bits so that the sum cannot wrap: 240 samples
  // with a ramp of 160 give 399 / 160 = 2 steps, or 320, while 1600 stays 1600.
  const uint64_t rounded = (data->buffer_samples + ramp - 1) / ramp * ramp;
  if (rounded > UINT32_MAX) {
    fprintf(stderr, "Auto gain control buffer_samples %u is too large.\n", data->buffer_samples);
    return nullptr;
  }
  data->buffer_samples = static_cast<uint32_t>(rounded);
  return data;
}

// Mode 0 returns before the parameter check, so unusable values do no harm while PCAN is off. Mode
// 1 keeps strength and offset as floats and builds no table. Any other mode puts them into the
// gain table and leaves the two float fields at 0.
PcanAutoGainControlData* PopulatePcanAutoGainControlData(const PcanAutoGainControlConfig* config,
                                                         int32_t smoothing_bits,
                                                         int32_t input_correction_bits,
                                                         PcanAutoGainControlData* data,
                                                         MemoryArena* arena) {
  memset(data, 0, sizeof(*data));
  data->mode = config->mode;
  if (data->mode == 0) return data;
  // A negative offset or a non-finite parameter makes the power undefined.
  if (!GainFunctionParamsValid(config)) {
    fprintf(stderr, "PCAN strength %g and offset %g must be finite, the offset not negative.\n",
            static_cast<double>(config->strength), static_cast<double>(config->offset));
    return nullptr;
  }
  if (data->mode == 1) {
    data->strength = config->strength;
    data->offset = config->offset;
    return data;
  }
  // Depends on the transform length through input_correction_bits: with 21 gain bits and a
  // correction of 3, the shift is 6.
  data->snr_shift = config->gain_bits - input_correction_bits - 12;
  const PcanGainParams params = {config->strength, config->offset,
                                 smoothing_bits - input_correction_bits, config->gain_bits};
  data->gain_lut = BuildGainLut(PcanGainFunction, &params, nullptr, &data->gain_lut_size, arena);
  if (data->gain_lut == nullptr) {
    fprintf(stderr, "Failed to build the PCAN gain table.\n");
    return nullptr;
  }
  return data;
}

FrontendData* PopulateFrontendData(const FrontendConfig* config, const FrontendParams* params,
                                   int32_t left_override, int32_t right_override,
                                   FrontendData* data, MemoryArena* arena) {
  if (data == nullptr) {
    // The arena owns this record and the tables it points to, so they all last only as long as the
    // arena's memory.
    data = static_cast<FrontendData*>(ArenaAlloc(arena, 16, sizeof(FrontendData), /*zero=*/1));
    if (data == nullptr) {
      fprintf(stderr, "Failed to alloc FrontendData.\n");
      return nullptr;
    }
  }
  const uint32_t sample_rate = params->sample_rate;
  // Must come first: the window allocation and the transform size rely on the frame size it has
  // checked.
  if (!PopulateFraming(config, sample_rate, data)) return nullptr;
  if (!PopulateWindow(config, data, arena)) return nullptr;
  const int32_t bits = PopulateTransformSize(config, data);
  const FilterbankConfig* bank = &config->filterbank_config;
  data->output_scale = bank->output_scale;
  data->use_sqrt_correction_scale = bank->use_sqrt_correction_scale;
  data->filterbank_data.num_channels = bank->channels;
  // A real-input transform of N points has N / 2 + 1 distinct bins, so 512 points give 257.
  const int32_t spectrum_size = (1 << (bits - 1)) + 1;
  if (!PopulateFilterbankData(arena, spectrum_size, sample_rate, 1, 1, bank,
                              &data->filterbank_data)) {
    return nullptr;
  }
  if (!PopulateStacking(config, left_override, right_override, data)) return nullptr;
  if (InitFftData(1 << bits, &data->fft_data, arena) == nullptr) return nullptr;
  const SpectralSubtractionConfig* subtraction = &config->spectral_subtraction_config;
  const PcanAutoGainControlConfig* pcan = &config->pcan_auto_gain_control_config;
  // The chain stops at the first refusal. The PCAN builder needs the input_correction_bits that
  // PopulateTransformSize set above.
  if (!PopulateSpectralSubtractionData(subtraction, &data->spectral_subtraction_data, arena) ||
      !PopulateAutoGainControlData(sample_rate, &config->auto_gain_control_config,
                                   &data->auto_gain_control_data, arena) ||
      !PopulatePcanAutoGainControlData(pcan, subtraction->smoothing_bits,
                                       data->input_correction_bits,
                                       &data->pcan_auto_gain_control_data, arena)) {
    return nullptr;
  }
  // Keeping all of the signal makes the subtraction a no-op; without PCAN,
  // which reads the noise estimates, it is switched off altogether.
  if (subtraction->min_signal_remaining == 1.0f && pcan->mode == 0) {
    memset(&data->spectral_subtraction_data, 0, sizeof(data->spectral_subtraction_data));
    data->spectral_subtraction_data.smoothing_bits = -1;
  }
  data->apply_log_to_filterbank_output = config->apply_log_to_filterbank_output;
  return data;
}

}  // namespace osvi
