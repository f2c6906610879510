/*
 * Describes the echo canceller's configuration records as constant tables of field numbers,
 * members and defaults, and reads a record by handing its table to ReadRecordAs. The tables nest
 * from the leaves up, so each recipe must be defined before the one that refers to it. The read
 * functions keep no state and do no checking of their own: buffer, destination, ok and arena go
 * straight through, and the shared reader's result comes back unchanged.
 */
#include "speech/osvi/echo_canceller/config_reader.h"

#include "speech/osvi/data/record_reader.h"

namespace osvi {
namespace {

constexpr FieldRecipe kCrossCorrelationConfigFields[] = {
    OSVI_SCALAR(CrossCorrelationConfig, 1, max_lag).Default(3),
    OSVI_SCALAR(CrossCorrelationConfig, 2, forgetting_factor).Default(0.97f),
};
constexpr RecordRecipe kCrossCorrelationConfigRecipe =
    OSVI_RECORD(CrossCorrelationConfig, kCrossCorrelationConfigFields);

// Nesting puts max_lag two levels below an LPC eraser record: field 2 there, then field 1 here,
// then field 1 of the cross-correlation record.
constexpr FieldRecipe kSubbandEraserConfigFields[] = {
    OSVI_INLINE(SubbandEraserConfig, 1, cross_correlation_config, kCrossCorrelationConfigRecipe),
    OSVI_SCALAR(SubbandEraserConfig, 2, predictor_order).Default(3),
    OSVI_SCALAR(SubbandEraserConfig, 3, update_rate).Default(25),
    OSVI_SCALAR(SubbandEraserConfig, 4, threshold).Default(0.0f),
};
constexpr RecordRecipe kSubbandEraserConfigRecipe =
    OSVI_RECORD(SubbandEraserConfig, kSubbandEraserConfigFields);

constexpr FieldRecipe kEmptyStructFields[] = {
    OSVI_SCALAR(EmptyStruct, 1, empty_field).Default(0),
};
constexpr RecordRecipe kEmptyStructRecipe = OSVI_RECORD(EmptyStruct, kEmptyStructFields);

// The sole entry carries number 2, so a field's number is not its position in the table. It is
// marked required instead of getting a default.
constexpr FieldRecipe kLPCEraserConfigFields[] = {
    OSVI_INLINE(LPCEraserConfig, 2, subband_eraser_config, kSubbandEraserConfigRecipe).Required(),
};
constexpr RecordRecipe kLPCEraserConfigRecipe = OSVI_RECORD(LPCEraserConfig, kLPCEraserConfigFields);

// Pairs an eraser type with the recipe for its payload. The recipes are held by address, which
// works in a constant table because they have static storage.
constexpr UnionMember kEraserAdditionalConfigMembers[] = {
    {kProjectionEraser, &kEmptyStructRecipe},
    {kLpcEraser, &kLPCEraserConfigRecipe},
};

// The 3 in the union entry is the field number of eraser_type, not its index in this array, which
// is 2; renumbering that field means changing both.
constexpr FieldRecipe kEraserConfigFields[] = {
    OSVI_SCALAR(EraserConfig, 1, support_ms).Default(128),
    OSVI_SCALAR(EraserConfig, 2, frequency_smoothing_iterations).Default(3),
    OSVI_SCALAR(EraserConfig, 3, eraser_type).Default(0),
    OSVI_UNION(EraserConfig, 4, additional_config, 3, kEraserAdditionalConfigMembers),
};
constexpr RecordRecipe kEraserConfigRecipe = OSVI_RECORD(EraserConfig, kEraserConfigFields);

// The aligner searches as many lags as it holds reference bits beyond mixed bits and gives up
// below 2, so the reference lengths must exceed the mixed ones; the defaults leave 1200 - 900 =
// 300 ms. On its Q15 confidence scale 0.14 is about 4587.
constexpr FieldRecipe kAlignerConfigFields[] = {
    OSVI_SCALAR(AlignerConfig, 1, min_reference_signal_ms).Default(1200),
    OSVI_SCALAR(AlignerConfig, 2, max_reference_signal_ms).Default(1200),
    OSVI_SCALAR(AlignerConfig, 3, min_mixed_signal_ms).Default(900),
    OSVI_SCALAR(AlignerConfig, 4, max_mixed_signal_ms).Default(900),
    OSVI_SCALAR(AlignerConfig, 5, latch_threshold).Default(0.14f),
    OSVI_SCALAR(AlignerConfig, 6, signal_step_ms).Default(100),
    OSVI_SCALAR(AlignerConfig, 7, slide_reference_signal).Default(0),
};
constexpr RecordRecipe kAlignerConfigRecipe = OSVI_RECORD(AlignerConfig, kAlignerConfigFields);

constexpr FieldRecipe kEchoCancellerConfigFields[] = {
    OSVI_INLINE(EchoCancellerConfig, 1, aligner_config, kAlignerConfigRecipe),
    OSVI_INLINE(EchoCancellerConfig, 2, eraser_config, kEraserConfigRecipe),
    OSVI_SCALAR(EchoCancellerConfig, 3, sample_buffer_history_ms).Default(64),
};
constexpr RecordRecipe kEchoCancellerConfigRecipe =
    OSVI_RECORD(EchoCancellerConfig, kEchoCancellerConfigFields);

}  // namespace

EchoCancellerConfig* ReadEchoCancellerConfig(ReadBuffer* buffer, EchoCancellerConfig* config,
                                             int* ok, MemoryArena* arena) {
  return ReadRecordAs(kEchoCancellerConfigRecipe, buffer, config, ok, arena);
}

// Uses the same recipe that the full echo canceller record embeds, so a changed default shows up
// in both.
AlignerConfig* ReadAlignerConfig(ReadBuffer* buffer, AlignerConfig* config, int* ok,
                                 MemoryArena* arena) {
  return ReadRecordAs(kAlignerConfigRecipe, buffer, config, ok, arena);
}

EraserConfig* ReadEraserConfig(ReadBuffer* buffer, EraserConfig* config, int* ok,
                               MemoryArena* arena) {
  return ReadRecordAs(kEraserConfigRecipe, buffer, config, ok, arena);
}

LPCEraserConfig* ReadLPCEraserConfig(ReadBuffer* buffer, LPCEraserConfig* config, int* ok,
                                     MemoryArena* arena) {
  return ReadRecordAs(kLPCEraserConfigRecipe, buffer, config, ok, arena);
}

EmptyStruct* ReadEmptyStruct(ReadBuffer* buffer, EmptyStruct* config, int* ok, MemoryArena* arena) {
  return ReadRecordAs(kEmptyStructRecipe, buffer, config, ok, arena);
}

SubbandEraserConfig* ReadSubbandEraserConfig(ReadBuffer* buffer, SubbandEraserConfig* config,
                                             int* ok, MemoryArena* arena) {
  return ReadRecordAs(kSubbandEraserConfigRecipe, buffer, config, ok, arena);
}

CrossCorrelationConfig* ReadCrossCorrelationConfig(ReadBuffer* buffer,
                                                   CrossCorrelationConfig* config, int* ok,
                                                   MemoryArena* arena) {
  return ReadRecordAs(kCrossCorrelationConfigRecipe, buffer, config, ok, arena);
}

}  // namespace osvi
