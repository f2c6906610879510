/*
 * Describes the echo canceller configuration as constant tables of field ids, defaults and
 * nesting, and reads a record by handing its table to ReadRecordAs. The tables go from the
 * innermost record outwards, because a field that nests a record refers to that record's spec:
 * cross correlation sits in the subband record, that in the LPC eraser's, and that in the union of
 * EraserConfig. Reading with the outermost spec thus covers the whole tree, while the other
 * readers start at an inner record.
 */
#include "speech/osvi/echo_canceller/config_reader.h"

#include "speech/osvi/data/record_reader.h"

namespace osvi {
namespace {

constexpr FieldSpec kCrossCorrelationConfigFields[] = {
    OSVI_SCALAR(CrossCorrelationConfig, 1, max_lag).Default(3),
    OSVI_SCALAR(CrossCorrelationConfig, 2, forgetting_factor).Default(0.97f),
};
constexpr RecordSpec kCrossCorrelationConfigSpec =
    OSVI_RECORD(CrossCorrelationConfig, kCrossCorrelationConfigFields);

// An absent field 1 gives the nested record's own defaults, max_lag 3 and forgetting_factor 0.97.
constexpr FieldSpec kSubbandEraserConfigFields[] = {
    OSVI_INLINE(SubbandEraserConfig, 1, cross_correlation_config, kCrossCorrelationConfigSpec),
    OSVI_SCALAR(SubbandEraserConfig, 2, predictor_order).Default(3),
    OSVI_SCALAR(SubbandEraserConfig, 3, update_rate).Default(25),
    OSVI_SCALAR(SubbandEraserConfig, 4, threshold).Default(0.0f),
};
constexpr RecordSpec kSubbandEraserConfigSpec =
    OSVI_RECORD(SubbandEraserConfig, kSubbandEraserConfigFields);

constexpr FieldSpec kEmptyStructFields[] = {
    OSVI_SCALAR(EmptyStruct, 1, empty_field).Default(0),
};
constexpr RecordSpec kEmptyStructSpec = OSVI_RECORD(EmptyStruct, kEmptyStructFields);

// Field 2 is the one id accepted here; field 1 fails as unknown. Leaving the subband record out
// fails the read, though an empty one is enough and yields the subband defaults.
constexpr FieldSpec kLPCEraserConfigFields[] = {
    OSVI_INLINE(LPCEraserConfig, 2, subband_eraser_config, kSubbandEraserConfigSpec).Required(),
};
constexpr RecordSpec kLPCEraserConfigSpec = OSVI_RECORD(LPCEraserConfig, kLPCEraserConfigFields);

// Maps an eraser_type value to the spec that reads additional_config. A value without an entry,
// such as 2 or 255, fails the read even when the union is absent, so a new type needs an entry
// here.
constexpr UnionMember kEraserAdditionalConfigMembers[] = {
    {kProjectionEraser, &kEmptyStructSpec},
    {kLpcEraser, &kLPCEraserConfigSpec},
};

// The union is read by the spec that eraser_type (field 3) selects, so the type must precede field
// 4 in the record, even when it equals the default. With field 4 absent the selected member takes
// its defaults: type 0 gives empty_field 0, while the LPC type fails on its required subband
// record.
constexpr FieldSpec kEraserConfigFields[] = {
    OSVI_SCALAR(EraserConfig, 1, support_ms).Default(128),
    OSVI_SCALAR(EraserConfig, 2, frequency_smoothing_iterations).Default(3),
    OSVI_SCALAR(EraserConfig, 3, eraser_type).Default(0),
    OSVI_UNION(EraserConfig, 4, additional_config, 3, kEraserAdditionalConfigMembers),
};
constexpr RecordSpec kEraserConfigSpec = OSVI_RECORD(EraserConfig, kEraserConfigFields);

// Fields default one by one: a record that sets just max_reference_signal_ms to 2000 keeps the
// minimum at 1200.
constexpr FieldSpec kAlignerConfigFields[] = {
    OSVI_SCALAR(AlignerConfig, 1, min_reference_signal_ms).Default(1200),
    OSVI_SCALAR(AlignerConfig, 2, max_reference_signal_ms).Default(1200),
    OSVI_SCALAR(AlignerConfig, 3, min_mixed_signal_ms).Default(900),
    OSVI_SCALAR(AlignerConfig, 4, max_mixed_signal_ms).Default(900),
    OSVI_SCALAR(AlignerConfig, 5, latch_threshold).Default(0.14f),
    OSVI_SCALAR(AlignerConfig, 6, signal_step_ms).Default(100),
    OSVI_SCALAR(AlignerConfig, 7, slide_reference_signal).Default(0),
};
constexpr RecordSpec kAlignerConfigSpec = OSVI_RECORD(AlignerConfig, kAlignerConfigFields);

constexpr FieldSpec kEchoCancellerConfigFields[] = {
    OSVI_INLINE(EchoCancellerConfig, 1, aligner_config, kAlignerConfigSpec),
    OSVI_INLINE(EchoCancellerConfig, 2, eraser_config, kEraserConfigSpec),
    OSVI_SCALAR(EchoCancellerConfig, 3, sample_buffer_history_ms).Default(64),
};
constexpr RecordSpec kEchoCancellerConfigSpec =
    OSVI_RECORD(EchoCancellerConfig, kEchoCancellerConfigFields);

}  // namespace

EchoCancellerConfig* ReadEchoCancellerConfig(ReadBuffer* buffer, EchoCancellerConfig* config,
                                             int* ok, MemoryArena* arena) {
  return ReadRecordAs(kEchoCancellerConfigSpec, buffer, config, ok, arena);
}

AlignerConfig* ReadAlignerConfig(ReadBuffer* buffer, AlignerConfig* config, int* ok,
                                 MemoryArena* arena) {
  return ReadRecordAs(kAlignerConfigSpec, buffer, config, ok, arena);
}

EraserConfig* ReadEraserConfig(ReadBuffer* buffer, EraserConfig* config, int* ok,
                               MemoryArena* arena) {
  return ReadRecordAs(kEraserConfigSpec, buffer, config, ok, arena);
}

// The required field counts here too: an empty record fails in this reader, while the others
// accept one.
LPCEraserConfig* ReadLPCEraserConfig(ReadBuffer* buffer, LPCEraserConfig* config, int* ok,
                                     MemoryArena* arena) {
  return ReadRecordAs(kLPCEraserConfigSpec, buffer, config, ok, arena);
}

EmptyStruct* ReadEmptyStruct(ReadBuffer* buffer, EmptyStruct* config, int* ok, MemoryArena* arena) {
  return ReadRecordAs(kEmptyStructSpec, buffer, config, ok, arena);
}

SubbandEraserConfig* ReadSubbandEraserConfig(ReadBuffer* buffer, SubbandEraserConfig* config,
                                             int* ok, MemoryArena* arena) {
  return ReadRecordAs(kSubbandEraserConfigSpec, buffer, config, ok, arena);
}

CrossCorrelationConfig* ReadCrossCorrelationConfig(ReadBuffer* buffer,
                                                   CrossCorrelationConfig* config, int* ok,
                                                   MemoryArena* arena) {
  return ReadRecordAs(kCrossCorrelationConfigSpec, buffer, config, ok, arena);
}

}  // namespace osvi
