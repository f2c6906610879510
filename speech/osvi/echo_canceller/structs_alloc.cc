/*
 * Turns the echo canceller's configuration and sample rate into derived data, then builds one
 * stream's state from that data, all in a MemoryArena. The Populate functions convert milliseconds
 * to samples, choose transform sizes and refuse values the later stages could not use; the Alloc
 * functions rely on those checks and size their buffers from the result. The Alloc functions for
 * the aligner, the eraser and the whole stream end by setting their starting values, which needs
 * the buffers in place. A failure is passed up as null or 0, and what was already taken from the
 * arena is not handed back here.
 */
#include "speech/osvi/echo_canceller/structs_alloc.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "speech/osvi/echo_canceller/echo_canceller_budget.h"
#include "speech/osvi/echo_canceller/fft_sizes.h"
#include "speech/osvi/math/window.h"
#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

// The source paths and line numbers in these check lines are part of the
// messages callers look for, so they are fixed texts.
constexpr char kStructsAllocPath[] = "speech/osvi/echo_canceller/structs_alloc.cc";
constexpr char kEraserPath[] = "speech/osvi/echo_canceller/eraser.cc";

// Records embedded in a parent are passed by address and used where they lie; only a null record
// draws memory from the arena. The caller's record is returned unchanged, so its old field values
// stay until they are overwritten.
template <typename T>
T* RecordOrAlloc(T* record, MemoryArena* arena) {
  if (record != nullptr) return record;
  return static_cast<T*>(ArenaAlloc(arena, 16, sizeof(T), 1));
}

void CheckTrueFailed(int line, const char* condition) {
  std::fprintf(stderr, "%s:%d CHECK_TRUE(%s)\n", kStructsAllocPath, line, condition);
}

// Works on the converted sample counts and not on the milliseconds, because a positive time can
// still come to no samples: 1 ms at 500 Hz gives 500 / 1000 = 0.
bool AlignerLimitsUsable(const AlignerData* data) {
  if (data->max_reference_samples == 0 || data->max_mixed_samples == 0) {
    std::fprintf(stderr,
                 "Echo canceller aligner needs a reference and a mixed signal: max_reference_samples "
                 "%d, max_mixed_samples %d.\n",
                 data->max_reference_samples, data->max_mixed_samples);
    return false;
  }
  // The smallest transform covers the two minimum counts less one. With 3 samples that is 2, so
  // the size list in PopulateAlignerData never goes below a 2-point transform.
  if (data->min_reference_samples + data->min_mixed_samples < 3) {
    std::fprintf(stderr,
                 "Echo canceller aligner needs at least 3 samples: min_reference_samples %d, "
                 "min_mixed_samples %d.\n",
                 data->min_reference_samples, data->min_mixed_samples);
    return false;
  }
  if (data->signal_step_samples == 0) {
    // A step of no samples would evaluate on every call without progress.
    std::fprintf(stderr, "Echo canceller aligner step is 0 samples.\n");
    return false;
  }
  return true;
}

// Every store of the stream takes at most one aligner step's samples: the
// first step's minimum counts or a signal step. Its rings must hold that.
bool StepsFitRings(const AlignerData* aligner, uint32_t ring_size) {
  const struct {
    const char* name;
    int32_t samples;
  } steps[] = {
      {"min_reference_samples", aligner->min_reference_samples},
      {"min_mixed_samples", aligner->min_mixed_samples},
      {"signal_step_samples", aligner->signal_step_samples},
  };
  for (const auto& step : steps) {
    if (static_cast<uint32_t>(step.samples) > ring_size) {
      std::fprintf(stderr, "Echo canceller %s %d is above its sample buffers' %u.\n", step.name,
                   step.samples, ring_size);
      return false;
    }
  }
  return true;
}

bool SubbandEraserUsable(const SubbandEraserData* data) {
  // The predictor reads lags 0 .. min(order, 3) - 1 of the correlations.
  const int64_t max_lag = data->cross_correlation_data.max_lag;
  const int32_t order = data->predictor_order;
  // max_lag was widened to 64 bits so that adding 1 here cannot overflow. INT32_MAX itself is
  // refused because AllocSubbandEraserState computes max_lag + 1 in 32 bits. An order of 2 needs a
  // max_lag of at least 1, while an order of 10 needs only 2.
  if (max_lag < 0 || max_lag >= INT32_MAX || order < 1 || max_lag + 1 < (order < 3 ? order : 3)) {
    std::fprintf(stderr,
                 "Echo canceller subband eraser cannot use max_lag %lld with predictor_order %d.\n",
                 static_cast<long long>(max_lag), order);
    return false;
  }
  return true;
}

// Each smoothing pass of the projection eraser is a three-point mean over
// its bins; after as many passes as there are bins every bin already draws
// on the whole spectrum, and further passes only cost time in every frame
// (a count in the millions would stall the stream).
bool SmoothingPassesUsable(uint8_t eraser_type, int32_t passes, int32_t bins) {
  // The limit concerns the projection eraser alone; a count equal to the number of bins is still
  // accepted.
  if (eraser_type != kProjectionEraser || passes <= bins) return true;
  std::fprintf(stderr,
               "Echo canceller frequency_smoothing_iterations %d is above the eraser's %d "
               "frequency bins.\n",
               passes, bins);
  return false;
}

void CopySubbandEraserData(const SubbandEraserConfig* config, SubbandEraserData* data) {
  data->cross_correlation_data.max_lag = config->cross_correlation_config.max_lag;
  data->cross_correlation_data.forgetting_factor = config->cross_correlation_config.forgetting_factor;
  data->predictor_order = config->predictor_order;
  data->update_rate = config->update_rate;
  data->threshold = config->threshold;
}

// The buffer is allocated with its size set to the full capacity, and the usable size is narrowed
// only afterwards. The eraser's window rings pass a capacity of twice their size, while the
// stream's rings pass the same number for both. On failure the size is left at the capacity.
int AllocRing(uint32_t capacity, uint32_t size, CircularBuffer* ring, MemoryArena* arena) {
  ring->capacity = capacity;
  ring->preceding = 0;
  ring->size = capacity;
  if (!AllocCircularBuffer(ring, arena)) return 0;
  ring->size = size;
  return 1;
}

}  // namespace

// Multiplies in unsigned 32-bit arithmetic and drops the fraction: 25 ms at 11025 Hz is 275625 /
// 1000 = 275 samples. Because of the division the result is at most 4294967, so it is never
// negative as an int32_t, and later sums of two counts depend on that.
int32_t EchoCancellerMsToSamples(int32_t ms, uint32_t rate) {
  return static_cast<int32_t>((static_cast<uint32_t>(ms) * rate) / 1000u);
}

// Gives half the support time in samples, rounded to the nearest whole number and not cut off as
// in EchoCancellerMsToSamples. For 32 ms at 16000 Hz this is 512000 / 2 / 1000 = 256; for 25 ms at
// 11025 Hz, 137.8 becomes 138. A negative support gives a step below 1, which PopulateEraserData
// refuses.
int32_t EraserSampleStep(uint32_t rate, int32_t support_ms) {
  const int32_t product = WrapMul32(static_cast<int32_t>(rate), support_ms);
  return static_cast<int32_t>(lroundf(static_cast<float>(product) / 2 / 1000));
}

// Converts the limits, checks them, and only then derives the list of transform sizes, since the
// size arithmetic assumes usable counts. A refusal after the record is obtained leaves it partly
// filled, so callers must not use it after a null return.
AlignerData* PopulateAlignerData(const EchoCancellerParams* params, const AlignerConfig* config,
                                 AlignerData* data, MemoryArena* arena) {
  const uint32_t rate = params->sample_rate;
  if (!(rate > 0)) {
    CheckTrueFailed(108, "params->sample_rate > 0");
    return nullptr;
  }
  if (!(config->signal_step_ms > 0)) {
    CheckTrueFailed(109, "config->signal_step_ms > 0");
    return nullptr;
  }
  data = RecordOrAlloc(data, arena);
  if (data == nullptr) return nullptr;
  data->min_reference_samples = EchoCancellerMsToSamples(config->min_reference_signal_ms, rate);
  data->max_reference_samples = EchoCancellerMsToSamples(config->max_reference_signal_ms, rate);
  data->min_mixed_samples = EchoCancellerMsToSamples(config->min_mixed_signal_ms, rate);
  data->max_mixed_samples = EchoCancellerMsToSamples(config->max_mixed_signal_ms, rate);
  // Q15 scaling puts the threshold on the same scale as AlignerResult's confidence: 0.5 becomes
  // 16384.
  data->latch_threshold = SaturatingToInt32(config->latch_threshold * 32768.0f);
  data->signal_step_samples = EchoCancellerMsToSamples(config->signal_step_ms, rate);
  data->slide_reference_signal = config->slide_reference_signal;
  if (!AlignerLimitsUsable(data)) return nullptr;

  // Each count is below 2^32 / 1000, so the sums cannot wrap.
  const uint32_t largest = SmallestPowerOfTwoAtLeast(
      static_cast<uint32_t>(data->max_reference_samples + data->max_mixed_samples - 1));
  // Correlating a and b samples gives a + b - 1 lags, and a transform at least that long keeps
  // them from wrapping onto each other. This one serves the minimum signals, the one above the
  // maximum signals.
  const uint32_t smallest = SmallestPowerOfTwoAtLeast(
      static_cast<uint32_t>(data->min_reference_samples + data->min_mixed_samples - 1));
  data->max_fft_shift = BitLength(largest);
  const int32_t smallest_shift = BitLength(smallest) < 2 ? 2 : BitLength(smallest);
  // Counts the powers of two from the largest size down to the smallest, both included. Maximum
  // signals of 16000 samples each need 31999 points, so 32768 with bit length 16; minimums of 1000
  // each need 1999, so 2048 with bit length 12. That gives 17 - 12 = 5 sizes.
  data->num_ffts = (data->max_fft_shift + 1) - smallest_shift;
  if (data->num_ffts < 1) {
    std::fprintf(stderr,
                 "Echo canceller aligner minimum signals (%d, %d) need more than the maximum "
                 "ones (%d, %d).\n",
                 data->min_reference_samples, data->min_mixed_samples,
                 data->max_reference_samples, data->max_mixed_samples);
    return nullptr;
  }
  if (!AllocArrayOf(0, data->num_ffts, 1, 16, &data->sample_fft_data, arena) ||
      !AllocArrayOf(0, data->num_ffts, 1, 16, &data->inverse_fft_data, arena)) {
    return nullptr;
  }
  for (int32_t i = 0; i < data->num_ffts; ++i) {
    // Halving from the largest keeps entry 0 the biggest, which AllocAlignerState needs when it
    // shares entry 0's buffers. In the example above the sizes run 32768, 16384, 8192, 4096, 2048.
    const int32_t size = static_cast<int32_t>(largest >> i);
    if (InitFftData(size, &data->sample_fft_data[i], arena) == nullptr ||
        InitFftData(size, &data->inverse_fft_data[i], arena) == nullptr) {
      return nullptr;
    }
  }
  return data;
}

LPCEraserData* PopulateLPCEraserData(int32_t window_size, const LPCEraserConfig* config,
                                     LPCEraserData* data, MemoryArena* arena) {
  data = RecordOrAlloc(data, arena);
  if (data == nullptr) return nullptr;
  data->window_size = window_size;
  if (!AllocArrayOf(0, window_size, 1, 16, &data->window, arena)) return nullptr;
  InitWindow(window_size, kWindowFloat, data->window, /*use_sqrt=*/1);
  CopySubbandEraserData(&config->subband_eraser_config, &data->subband_eraser_data);
  // Checked here so that the allocation of the per-bin states can take max_lag and the order as
  // they are.
  if (!SubbandEraserUsable(&data->subband_eraser_data)) return nullptr;
  return data;
}

// Derives the step, the window and the transform length from the support time. A support of 30 ms
// at 16000 Hz gives a step of 240, a window of 480 and a transform of 512 points, as the transform
// length must be a power of two.
EraserData* PopulateEraserData(const EchoCancellerParams* params, const EraserConfig* config,
                               EraserData* data, MemoryArena* arena) {
  const int32_t sample_step = EraserSampleStep(params->sample_rate, config->support_ms);
  if (config->eraser_type == kProjectionEraser && sample_step < 2) {
    // The projection smooths over neighbouring bins: it needs two of them.
    std::fprintf(stderr, "%s:%d CHECK_INT_GE(%s, %s)\n%s=%ld\n%s=%ld\n", kEraserPath, 85,
                 "frame_size", "2", "frame_size", static_cast<long>(sample_step), "2", 2L);
    return nullptr;
  }
  // The projection eraser was already held to a step of 2 above, so this catches the remaining
  // types, for which a step of 1 is enough.
  if (sample_step < 1) {
    std::fprintf(stderr, "Echo canceller eraser support of %d ms gives a step of %d samples.\n",
                 config->support_ms, sample_step);
    return nullptr;
  }
  data = RecordOrAlloc(data, arena);
  if (data == nullptr) return nullptr;
  data->frequency_smoothing_iterations = config->frequency_smoothing_iterations;
  data->sample_step = sample_step;
  data->window_size = 2 * sample_step;
  data->eraser_type = config->eraser_type;
  // The LPC data lies inside the eraser's record, so only its window comes from the arena. For
  // another eraser type this part is left unset and must not be read.
  if (config->eraser_type == kLpcEraser &&
      PopulateLPCEraserData(data->window_size, &config->additional_config.lpc_eraser_config,
                            &data->additional_data, arena) == nullptr) {
    return nullptr;
  }
  if (!AllocArrayOf(0, data->window_size, 1, 16, &data->window, arena)) return nullptr;
  InitWindow(data->window_size, kWindowQ12, data->window, config->eraser_type == kLpcEraser);
  const int32_t fft_size =
      static_cast<int32_t>(SmallestPowerOfTwoAtLeast(static_cast<uint32_t>(data->window_size)));
  // Half the transform length is also the num_bins that AllocEraserState sets, so the limit is
  // measured against the bins that exist at run time.
  if (!SmoothingPassesUsable(data->eraser_type, data->frequency_smoothing_iterations, fft_size / 2)) {
    return nullptr;
  }
  // The results need no check: both records are given, so nothing is allocated and null cannot
  // come back.
  InitFloatFftData(fft_size, &data->fft_data, arena);
  InitFloatFftData(fft_size, &data->clean_ifft_data, arena);
  return data;
}

// Room for the longest reference signal plus the history kept behind it: 16000 and 8000 samples
// give 24000. With no history the reference count alone is returned, and the comparison also
// covers a sum that wraps. The check in PopulateEchoCancellerData and the allocation in
// AllocEchoCancellerState both call this, so they agree on the size.
uint32_t EchoCancellerRingSize(const EchoCancellerData* data) {
  const uint32_t reference = static_cast<uint32_t>(data->aligner_data.max_reference_samples);
  const uint32_t sum = reference + static_cast<uint32_t>(data->sample_buffer_history_samples);
  return sum > reference ? sum : reference;
}

EchoCancellerData* PopulateEchoCancellerData(const EchoCancellerParams* params,
                                             const EchoCancellerConfig* config,
                                             EchoCancellerData* data, MemoryArena* arena) {
  // Sized first: nothing is built for a stream above the caps.
  if (!EchoCancellerWithinCaps(params, config)) return nullptr;
  data = RecordOrAlloc(data, arena);
  if (data == nullptr) return nullptr;
  if (PopulateAlignerData(params, &config->aligner_config, &data->aligner_data, arena) == nullptr ||
      PopulateEraserData(params, &config->eraser_config, &data->eraser_data, arena) == nullptr) {
    return nullptr;
  }
  // Must be set before the check below, because EchoCancellerRingSize reads it.
  data->sample_buffer_history_samples =
      EchoCancellerMsToSamples(config->sample_buffer_history_ms, params->sample_rate);
  if (!StepsFitRings(&data->aligner_data, EchoCancellerRingSize(data))) return nullptr;
  return data;
}

// Sets only the capacity and the storage. The write position and the wrapped flag get their values
// from ResetCircularBitBuffer, which has to run before the first use.
int AllocCircularBitBuffer(int32_t capacity, CircularBitBuffer* bits, MemoryArena* arena) {
  bits->capacity = capacity;
  return AllocArrayOf(0, capacity, 1, 16, &bits->buffer, arena);
}

AlignerState* AllocAlignerState(const AlignerData* data, AlignerState* state, MemoryArena* arena) {
  state = RecordOrAlloc(state, arena);
  if (state == nullptr) return nullptr;
  if (!AllocCircularBitBuffer(data->max_reference_samples, &state->reference_bit_buffer, arena) ||
      !AllocCircularBitBuffer(data->max_mixed_samples, &state->mixed_bit_buffer, arena)) {
    return nullptr;
  }
  const int32_t n = data->num_ffts;
  state->num_ffts = n;
  if (!AllocArrayOf(0, n, 1, 16, &state->reference_fft_state, arena) ||
      !AllocArrayOf(0, n, 1, 16, &state->mixed_fft_state, arena) ||
      !AllocArrayOf(0, n, 1, 16, &state->inverse_fft_state, arena)) {
    return nullptr;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (InitFftState(&data->sample_fft_data[i], &state->reference_fft_state[i], arena) == nullptr ||
        InitFftState(&data->sample_fft_data[i], &state->mixed_fft_state[i], arena) == nullptr ||
        InitIfftState(&data->inverse_fft_data[i], &state->inverse_fft_state[i], arena) == nullptr) {
      return nullptr;
    }
  }
  // The sizes of one array are used one at a time: all share the buffers of
  // the largest.
  for (int32_t i = 1; i < n; ++i) {
    // Entry 0 is the largest size, so its buffers hold the data of each smaller one. The
    // reference, mixed and inverse arrays keep separate buffers, so both spectra can exist at once
    // while the inverse input is filled. Running a second size within one array overwrites the
    // first one's input and output.
    state->reference_fft_state[i].input = state->reference_fft_state[0].input;
    state->reference_fft_state[i].output = state->reference_fft_state[0].output;
    state->mixed_fft_state[i].input = state->mixed_fft_state[0].input;
    state->mixed_fft_state[i].output = state->mixed_fft_state[0].output;
    state->inverse_fft_state[i].input = state->inverse_fft_state[0].input;
    state->inverse_fft_state[i].output = state->inverse_fft_state[0].output;
  }
  // Comes last because it clears the bit buffers through pointers set above.
  InitAlignerState(data, state);
  return state;
}

// Leaves the ring's head unset; AllocSubbandEraserState sets it through ResetSubbandEraserState
// once its own arrays are in place.
int AllocCrossCorrelationState(int32_t dimension, CrossCorrelationState* state,
                               MemoryArena* arena) {
  state->dimension = dimension;
  return AllocArrayOf(0, dimension, 1, 16, &state->past_value_conjugate, arena) &&
         AllocArrayOf(0, dimension, 1, 16, &state->cross_correlation, arena);
}

int AllocSubbandEraserState(const SubbandEraserData* data, SubbandEraserState* state,
                            MemoryArena* arena) {
  // Lags run from 0 to max_lag inclusive, so a max_lag of 5 needs 6 entries.
  const int32_t dimension = data->cross_correlation_data.max_lag + 1;
  if (!AllocCrossCorrelationState(dimension, &state->auto_correlation_state, arena) ||
      !AllocCrossCorrelationState(dimension, &state->cross_correlation_state, arena)) {
    return 0;
  }
  state->predictor_order = data->predictor_order;
  if (!AllocArrayOf(0, state->predictor_order, 1, 16, &state->past_reference_stft_coefficients,
                    arena) ||
      !AllocArrayOf(0, state->predictor_order, 1, 16, &state->prediction_coefficient_conjugates,
                    arena)) {
    return 0;
  }
  ResetSubbandEraserState(state);
  return 1;
}

// Each frequency bin gets its own predictor and correlations, so memory grows with the bins. With
// max_lag 5 and order 3, a bin holds 4 * 6 + 2 * 3 = 30 complex values, or 240 bytes; 256 bins
// take 61440 bytes before alignment and the records themselves.
int AllocLPCEraserState(const LPCEraserData* data, int32_t num_bins, LPCEraserState* state,
                        MemoryArena* arena) {
  state->subband_eraser_states_size = num_bins;
  if (!AllocArrayOf(0, num_bins, 1, 16, &state->subband_eraser_states, arena)) return 0;
  for (int32_t i = 0; i < num_bins; ++i) {
    if (!AllocSubbandEraserState(&data->subband_eraser_data, &state->subband_eraser_states[i],
                                 arena)) {
      return 0;
    }
  }
  return 1;
}

EraserState* AllocEraserState(const EraserData* data, EraserState* state, MemoryArena* arena) {
  state = RecordOrAlloc(state, arena);
  if (state == nullptr) return nullptr;
  const uint32_t window = static_cast<uint32_t>(data->window_size);
  // Twice the window gives the mirrored ring its second copy: a window of 512 samples has a
  // capacity of 1024.
  if (!AllocRing(2 * window, window, &state->reference_sample_buffer, arena) ||
      !AllocRing(2 * window, window, &state->mixed_sample_buffer, arena)) {
    return nullptr;
  }
  // Every bin below the FFT's Nyquist bin is erased: with a window shorter
  // than the FFT, the bins above window_size / 2 carry signal too.
  const int32_t fft_size = data->fft_data.fft_size;
  state->num_bins = fft_size / 2;
  state->frame_size = data->window_size;
  state->eraser_type = data->eraser_type;
  // These arrays have one entry fewer than the transforms' own output, which includes the Nyquist
  // bin: 256 against 257 for 512 points. Loops over them must stop at this state's num_bins, not
  // at the transform's.
  if (!AllocArrayOf(0, state->num_bins, 1, 16, &state->reference_frame_squared, arena) ||
      !AllocArrayOf(0, state->num_bins, 1, 16, &state->reference_times_mixed_frame, arena) ||
      !AllocArrayOf(0, data->window_size, 1, 16, &state->clean_sample_buffer, arena) ||
      !AllocArrayOf(0, data->window_size, 1, 16, &state->fft_input_fixed_scratch, arena)) {
    return nullptr;
  }
  if (AllocFloatFftState(fft_size, &state->reference_fft_state, arena) == nullptr ||
      AllocFloatFftState(fft_size, &state->mixed_fft_state, arena) == nullptr ||
      AllocFloatIfftState(data->clean_ifft_data.fft_size, &state->clean_ifft_state, arena) == nullptr) {
    return nullptr;
  }
  if (data->eraser_type == kLpcEraser &&
      !AllocLPCEraserState(&data->additional_data, state->num_bins, &state->additional_state, arena)) {
    return nullptr;
  }
  // Reads eraser_type and frame_size and clears the buffers, so it has to follow all the
  // assignments and allocations above.
  ResetEraserState(state);
  return state;
}

// Builds the aligner and the eraser inside the stream's record, then the two rings that hold the
// stream's samples. The data must come from a successful PopulateEchoCancellerData, whose checks
// are not repeated here.
EchoCancellerState* AllocEchoCancellerState(const EchoCancellerData* data,
                                             EchoCancellerState* state, MemoryArena* arena) {
  state = RecordOrAlloc(state, arena);
  if (state == nullptr) return nullptr;
  if (AllocAlignerState(&data->aligner_data, &state->aligner_state, arena) == nullptr ||
      AllocEraserState(&data->eraser_data, &state->eraser_state, arena) == nullptr) {
    return nullptr;
  }
  const uint32_t ring_size = EchoCancellerRingSize(data);
  if (!AllocRing(ring_size, ring_size, &state->reference_buffer, arena) ||
      !AllocRing(ring_size, ring_size, &state->mixed_buffer, arena)) {
    return nullptr;
  }
  ResetEchoCancellerState(state);
  return state;
}

void ResetCircularBitBuffer(CircularBitBuffer* bits) {
  // The capacity counts 32-bit words, one for each stored bit, so 16000 entries clear 64000 bytes.
  std::memset(bits->buffer, 0, sizeof(int32_t) * static_cast<size_t>(bits->capacity));
  bits->write = 0;
  bits->wrapped = 0;
}

// Does not touch the two counts of samples needed for the next step: they come from AlignerData,
// which this function is not given. InitAlignerState sets them.
void ResetAlignerState(AlignerState* state) {
  ResetCircularBitBuffer(&state->reference_bit_buffer);
  ResetCircularBitBuffer(&state->mixed_bit_buffer);
  state->prev_reference_sample = 0;
  state->prev_mixed_sample = 0;
  state->reference_count = 0;
  state->mixed_count = 0;
  state->latched = 0;
}

// The first step waits for the configured minimum of both signals, which is why this needs the
// derived data as well as the state.
void InitAlignerState(const AlignerData* data, AlignerState* state) {
  ResetAlignerState(state);
  state->num_reference_samples_needed_for_next_step = data->min_reference_samples;
  state->num_mixed_samples_needed_for_next_step = data->min_mixed_samples;
}

void InitAlignerResult(AlignerResult* result) {
  result->latched = 0;
  result->estimated_lag = -1;
  result->confidence = 0;
  result->peak_correlation_index = 0;
}

void ResetCrossCorrelationState(CrossCorrelationState* state) {
  state->past_value_conjugate_head = 0;
}

void ResetSubbandEraserState(SubbandEraserState* state) {
  ResetCrossCorrelationState(&state->auto_correlation_state);
  ResetCrossCorrelationState(&state->cross_correlation_state);
  state->update_counter = 1;
  state->past_reference_stft_coefficients_head = 0;
}

void ResetEraserState(EraserState* state) {
  // An eraser_type outside the two known values ends the process before any buffer is cleared.
  // AllocEraserState reaches this check as well, through its closing call.
  if (state->eraser_type != kProjectionEraser && state->eraser_type != kLpcEraser) {
    std::fprintf(stderr, "%s.%s is not a valid type for %s.%s", "EraserState", "eraser_type",
                 "EraserState", "additional_state");
    std::abort();
  }
  ResetCircularBuffer(&state->reference_sample_buffer);
  ResetCircularBuffer(&state->mixed_sample_buffer);
  std::memset(state->clean_sample_buffer, 0, sizeof(int16_t) * static_cast<size_t>(state->frame_size));
  state->clean_sample_buffer_used = 0;
  // Only the transforms' input and output are zeroed. Their configurations stay valid, so a reset
  // needs neither the arena nor a new build.
  ResetFloatFftState(&state->reference_fft_state);
  ResetFloatFftState(&state->mixed_fft_state);
  ResetFloatIfftState(&state->clean_ifft_state);
  state->initial_samples_written = 0;
}

// Returns a built stream to its start without allocating, by resetting the aligner, its last
// result, the eraser and both sample rings together. Positions and counts in one part refer to
// samples held in another, so resetting only some of them would leave the parts out of step.
void ResetEchoCancellerState(EchoCancellerState* state) {
  ResetAlignerState(&state->aligner_state);
  InitAlignerResult(&state->aligner_result);
  state->aligner_mixed_samples_to_flush = 0;
  ResetEraserState(&state->eraser_state);
  ResetCircularBuffer(&state->reference_buffer);
  ResetCircularBuffer(&state->mixed_buffer);
  state->max_alignment_confidence = 0;
}

}  // namespace osvi
