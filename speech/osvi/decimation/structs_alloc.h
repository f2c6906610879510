// The decimator's records: parameters derived from the two sample rates, the
// data built from them once, and the per-stream state holding the filter
// histories that make a stream's output independent of how it is split
// into calls.
#ifndef OSVI_DECIMATION_STRUCTS_ALLOC_H_
#define OSVI_DECIMATION_STRUCTS_ALLOC_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"

namespace osvi {

// The conversions with a filter of their own; every other pair of rates runs
// through the general cascade.
enum DecimatorMode : int32_t {
  kDecimate16000To8000 = 0,
  kDecimate24000To16000 = 1,
  kDecimate44100To16000 = 2,
  kDecimate48000To16000 = 3,
  kDecimateCascade = 4,
};

// Derived from the rates, on the caller's stack. numerator/denominator is
// the cascade's fractional ratio (both 0 when the ratio is a power of two).
struct DecimatorParams {
  int32_t mode;
  int32_t numerator;
  int32_t denominator;
  int32_t halvings;
};

// The cascade's fractional stage reads numerator/denominator inputs per
// output on average: one more every time the accumulator passes
// `denominator`.
struct DecimatorRatio {
  int32_t denominator;
  int32_t increment;  // numerator - denominator
};

struct DecimatorData {
  int32_t mode;
  DecimatorRatio* ratio;  // cascade only; null when there is no fractional stage
  int8_t halvings;        // cascade only
};

// The cascade's stages keep the input samples their later outputs still
// need: at most two windows of the 7-sample filter.
constexpr uint32_t kStageHistoryCapacity = 14;

// Every history below holds the stream from the first sample of the next
// output's window onwards; `history_count` samples of it are valid.
struct HalvingStageState {
  int16_t history[kStageHistoryCapacity];
  uint32_t history_count;
};

struct FractionStageState {
  uint32_t phase;  // accumulator compared with the ratio's denominator
  int16_t history[kStageHistoryCapacity];
  uint32_t history_count;
};

constexpr uint32_t kResampler24kHistoryCapacity = 17;
constexpr uint32_t kResampler24kLeadingZeros = 8;

struct Resampler24kState {
  int16_t history[kResampler24kHistoryCapacity];  // starts with 8 zeros
  uint32_t history_count;
  int8_t next_is_phase_a;  // 1: the next output is of phase A
};

// The pre-filter's output buffer count is 32 bits wide so that a buffer of
// any size the caller asks for is filled and drained without wrapping.
struct Resampler44kState {
  int32_t prefilter_prev1;  // v[n - 1]
  int32_t prefilter_prev2;  // v[n - 2]
  int32_t* buffer;          // pre-filter outputs, starting with two zeros
  uint32_t buffer_capacity;
  uint32_t buffer_count;
  uint32_t phase;  // polyphase phase, 0 .. 159
};

constexpr uint32_t kResampler48kHistoryCapacity = 32;
constexpr uint32_t kResampler48kLeadingZeros = 14;

struct Resampler48kState {
  int16_t history[kResampler48kHistoryCapacity];  // starts with 14 zeros
  uint32_t history_count;
};

struct DecimatorState {
  // The cascade's buffer between stages, with outputs that did not fit the
  // caller's room (`pending_count` of them from `staging_index`).
  uint32_t staging_size;
  int16_t* staging;
  uint32_t pending_count;
  uint32_t staging_index;
  FractionStageState* fraction_stage;
  int32_t num_halving_stages;
  HalvingStageState* halving_stages;
  Resampler24kState* resampler_24k;
  Resampler44kState* resampler_44k;
  Resampler48kState* resampler_48k;
};

// Fills `params` for a conversion from input_rate to output_rate; the
// fractional ratio's denominator is at most 10^precision. Returns 1, or 0
// with a line on standard error when a rate is not positive or the output
// rate exceeds the input rate.
int ComputeDecimatorParams(int32_t input_rate, int32_t output_rate, int32_t precision,
                           DecimatorParams* params);

// Builds the data into `data`, or into a new block of the arena when `data`
// is null. Returns the data, or null when the arena is exhausted or the
// parameters are unusable.
DecimatorData* PopulateDecimatorData(const DecimatorParams* params, DecimatorData* data,
                                     MemoryArena* arena);

// Builds a cleared state for streams of `data` into `state` (or a new block
// of the arena), with buffers for `ideal_buffer_size` samples per pass.
// Returns the state, or null when the size is not positive or memory is
// exhausted.
DecimatorState* AllocDecimatorState(int32_t ideal_buffer_size, const DecimatorData* data,
                                    DecimatorState* state, MemoryArena* arena);

// Number of stages of a cascade: the fractional one when there is a ratio,
// then the halvings.
int32_t CascadeStageCount(const DecimatorData* data);

}  // namespace osvi

#endif  // OSVI_DECIMATION_STRUCTS_ALLOC_H_
