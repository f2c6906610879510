/*
 * Turns a pair of sample rates into what a stream needs before its first sample.
 * ComputeDecimatorParams picks the mode and splits the conversion into halvings and a remaining
 * ratio, PopulateDecimatorData checks that result and stores it as data, and AllocDecimatorState
 * reads the data to build one stream's histories and buffers, so they run in that order. Storage
 * comes from the caller's arena, and failures are printed to standard error and returned as 0 or
 * null.
 */
#include "speech/osvi/decimation/structs_alloc.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/decimation/decimator_budget.h"
#include "speech/osvi/decimation/ratio_approximation.h"

namespace osvi {
namespace {

// The 24000 -> 16000 and 48000 -> 16000 filters and the 44100 -> 16000
// buffer start on leading zeros, as if the stream had been silent before.
constexpr uint32_t kResampler44kLeadingZeros = 2;
// The 44100 -> 16000 FIR reads six buffered values per output, so a smaller
// buffer could never produce anything.
constexpr int32_t kResampler44kMinBuffer = 6;
// Each cascade stage after the first writes its output this many samples
// before its own input in the staging buffer.
constexpr int64_t kStagingStageGap = 8;

template <typename T>
T* AllocRecord(MemoryArena* arena) {
  return static_cast<T*>(ArenaAlloc(arena, alignof(T), sizeof(T), 1));
}

// Only these exact pairs have their own filter: 32000 to 16000, though also a plain halving, goes
// to the cascade.
int32_t ModeForRates(int32_t input_rate, int32_t output_rate) {
  if (input_rate == 16000 && output_rate == 8000) return kDecimate16000To8000;
  if (input_rate == 24000 && output_rate == 16000) return kDecimate24000To16000;
  if (input_rate == 44100 && output_rate == 16000) return kDecimate44100To16000;
  if (input_rate == 48000 && output_rate == 16000) return kDecimate48000To16000;
  return kDecimateCascade;
}

int64_t PowerOfTen(int32_t exponent) {
  int64_t v = 1;
  for (int32_t i = 0; i < exponent; ++i) v *= 10;
  return v;
}

int AllocCascadeState(int32_t ideal_buffer_size, const DecimatorData* data,
                      DecimatorState* state, MemoryArena* arena) {
  const int32_t stages = CascadeStageCount(data);
  // Computed in 64 bits so that a size near INT32_MAX is caught below instead of overflowing. 480
  // samples with a ratio and two halvings make 3 stages and 480 + 8 * 2 = 496 samples.
  const int64_t staging_size = ideal_buffer_size + kStagingStageGap * (stages - 1);
  if (staging_size > INT32_MAX) return 0;
  if (!AllocArrayOf(0, staging_size, 1, 16, &state->staging, arena)) return 0;
  state->staging_size = static_cast<uint32_t>(staging_size);
  if (data->ratio != nullptr) {
    state->fraction_stage = AllocRecord<FractionStageState>(arena);
    if (state->fraction_stage == nullptr) return 0;
  }
  state->num_halving_stages = data->halvings;
  return AllocArrayOf(0, data->halvings, 1, alignof(HalvingStageState), &state->halving_stages,
                      arena);
}

int AllocResampler44kState(int32_t ideal_buffer_size, DecimatorState* state,
                           MemoryArena* arena) {
  Resampler44kState* r = AllocRecord<Resampler44kState>(arena);
  if (r == nullptr) return 0;
  const int32_t capacity =
      ideal_buffer_size < kResampler44kMinBuffer ? kResampler44kMinBuffer : ideal_buffer_size;
  if (!AllocArrayOf(0, capacity, 1, 16, &r->buffer, arena)) return 0;
  r->buffer_capacity = static_cast<uint32_t>(capacity);
  r->buffer_count = kResampler44kLeadingZeros;  // zero-filled by the allocation
  // Attached only once its buffer exists, so a failure above leaves the state's pointer null.
  state->resampler_44k = r;
  return 1;
}

// Returns null so that a caller can report and fail in one statement.
DecimatorState* OutOfMemoryFor(int32_t ideal_buffer_size) {
  fprintf(stderr, "AllocDecimatorState: out of memory for %d samples per pass\n",
          ideal_buffer_size);
  return nullptr;
}

}  // namespace

int32_t CascadeStageCount(const DecimatorData* data) {
  return data->halvings + (data->ratio != nullptr ? 1 : 0);
}

int ComputeDecimatorParams(int32_t input_rate, int32_t output_rate, int32_t precision,
                           DecimatorParams* params) {
  memset(params, 0, sizeof(*params));
  // A zero output rate would make the halving count endless.
  if (input_rate <= 0 || output_rate <= 0 || output_rate > input_rate) {
    fprintf(stderr, "ComputeDecimatorParams: cannot convert %d Hz to %d Hz\n", input_rate,
            output_rate);
    return 0;
  }
  params->mode = ModeForRates(input_rate, output_rate);
  // Finds the largest h with output_rate * 2^h <= input_rate: 44100 to 8000 gives 2, because 32000
  // fits and 64000 does not. The shift is done in 64 bits, as the doubled rate can pass INT32_MAX.
  int32_t h = 0;
  while ((static_cast<int64_t>(output_rate) << (h + 1)) <= input_rate) ++h;
  params->halvings = h;
  const int64_t halved_rate = static_cast<int64_t>(output_rate) << h;
  // The zeroed numerator and denominator tell PopulateDecimatorData that no fractional stage is
  // needed. Equal rates also end here, with no halvings either, and that combination is refused
  // there.
  if (halved_rate == input_rate) return 1;
  // Between 1 and 2: what is left of the conversion after the halvings.
  const float x = static_cast<float>(input_rate) / static_cast<float>(halved_rate);
  // Beyond 10^9 the fraction would no longer fit 32 bits.
  const int32_t digits = precision <= 0 ? 0 : (precision > 9 ? 9 : precision);
  // For 24000 to 8000 one halving leaves 24000 / 16000 = 1.5, which becomes 3/2 when precision is
  // at least 1.
  int64_t p = 0, q = 0;
  ApproximateRatio(x, PowerOfTen(digits), &p, &q);
  params->numerator = static_cast<int32_t>(p);
  params->denominator = static_cast<int32_t>(q);
  return 1;
}

// The parameters are checked before anything is allocated or written, so a rejected set leaves the
// caller's data as it was.
DecimatorData* PopulateDecimatorData(const DecimatorParams* params, DecimatorData* data,
                                     MemoryArena* arena) {
  if (params->mode < kDecimate16000To8000 || params->mode > kDecimateCascade) {
    fprintf(stderr, "PopulateDecimatorData: unknown mode %d\n", params->mode);
    return nullptr;
  }
  if (params->mode == kDecimateCascade) {
    const bool has_ratio = params->denominator != 0;
    // The count must fit the int8_t field it is stored in, and a cascade needs at least one stage,
    // either a halving or the ratio.
    if (params->halvings < 0 || params->halvings > INT8_MAX || (!has_ratio && params->halvings == 0)) {
      fprintf(stderr, "PopulateDecimatorData: unusable halving count %d\n", params->halvings);
      return nullptr;
    }
    // The upper bound includes 2 because rounding can reach it: 1.9 with a denominator limit of 1
    // becomes 2/1. Doubling in 64 bits keeps a large denominator from overflowing.
    if (has_ratio && (params->denominator < 0 || params->numerator < params->denominator ||
                      static_cast<int64_t>(params->numerator) > 2LL * params->denominator)) {
      fprintf(stderr, "PopulateDecimatorData: unusable ratio %d/%d\n", params->numerator,
              params->denominator);
      return nullptr;
    }
  }
  if (data == nullptr) {
    data = AllocRecord<DecimatorData>(arena);
    if (data == nullptr) {
      fprintf(stderr, "PopulateDecimatorData: out of memory\n");
      return nullptr;
    }
  }
  // Clears a reused block too, so ratio stays null unless it is set below; CascadeStageCount and
  // AllocCascadeState take a non-null ratio as a fractional stage.
  memset(data, 0, sizeof(*data));
  data->mode = params->mode;
  if (params->mode != kDecimateCascade) return data;
  data->halvings = static_cast<int8_t>(params->halvings);
  if (params->denominator != 0) {
    data->ratio = AllocRecord<DecimatorRatio>(arena);
    if (data->ratio == nullptr) {
      fprintf(stderr, "PopulateDecimatorData: out of memory\n");
      return nullptr;
    }
    data->ratio->denominator = params->denominator;
    // 3/2 is stored as denominator 2 and increment 1.
    data->ratio->increment = params->numerator - params->denominator;
  }
  return data;
}

DecimatorState* AllocDecimatorState(int32_t ideal_buffer_size, const DecimatorData* data,
                                    DecimatorState* state, MemoryArena* arena) {
  if (ideal_buffer_size <= 0) {
    fprintf(stderr, "AllocDecimatorState: buffer size %d is not positive\n", ideal_buffer_size);
    return nullptr;
  }
  // Checked before any allocation; a request beyond the caps is reported like an exhausted arena.
  if (!DecimatorWithinCaps(data, ideal_buffer_size)) return OutOfMemoryFor(ideal_buffer_size);
  if (state == nullptr) {
    state = AllocRecord<DecimatorState>(arena);
    if (state == nullptr) {
      fprintf(stderr, "AllocDecimatorState: out of memory\n");
      return nullptr;
    }
  }
  // Must come before the switch, which fills in only the fields its mode uses; the other pointers
  // and the pending count stay zero.
  memset(state, 0, sizeof(*state));
  int ok = 1;
  switch (data->mode) {
    case kDecimate16000To8000:
      break;
    case kDecimate24000To16000:
      state->resampler_24k = AllocRecord<Resampler24kState>(arena);
      ok = state->resampler_24k != nullptr;
      if (ok) {
        // Phase A spans 9 samples, so with 8 zeros in place the very first input already yields an
        // output.
        state->resampler_24k->history_count = kResampler24kLeadingZeros;
        state->resampler_24k->next_is_phase_a = 1;
      }
      break;
    case kDecimate44100To16000:
      ok = AllocResampler44kState(ideal_buffer_size, state, arena);
      break;
    case kDecimate48000To16000:
      state->resampler_48k = AllocRecord<Resampler48kState>(arena);
      ok = state->resampler_48k != nullptr;
      // The window spans 17 samples, so 14 zeros let the third input complete the first output.
      if (ok) state->resampler_48k->history_count = kResampler48kLeadingZeros;
      break;
    case kDecimateCascade:
      ok = AllocCascadeState(ideal_buffer_size, data, state, arena);
      break;
    default:
      ok = 0;
  }
  if (!ok) return OutOfMemoryFor(ideal_buffer_size);
  return state;
}

}  // namespace osvi
