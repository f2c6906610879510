/*
 * Describes the hotword model format as constant tables and reads it by walking them: each table
 * row ties a numbered field to a struct member and says whether it is required, defaulted or sized
 * by another field. The tables nest, from single phrases and targets through a stage's scoring and
 * the whole configuration up to the file record, so one read of the outermost recipe covers the
 * tree. The read functions hold no parsing of their own; each picks a recipe and hands its
 * arguments on to the generic reader. A change to a struct therefore has to be matched in its
 * table here.
 */
#include "speech/osvi/hotword/hotword_model_records.h"

#include <cstddef>

#include "speech/osvi/frontend/frontend_config_reader.h"

namespace osvi {

// Rows follow the struct's member order, not the ids. A blob's length comes from the field its
// count_id names: with num_targets 3, target_ids spans three int16_t values, 6 bytes. The
// alignment of 2 matters because those values are read in place from the model buffer.
constexpr FieldRecipe kHotwordConfigFields[] = {
    OSVI_SCALAR(HotwordConfig, 1, threshold).Required(),
    OSVI_SCALAR(HotwordConfig, 5, lower_threshold).Default(-1.0f),
    OSVI_SCALAR(HotwordConfig, 6, enrollment_threshold).Default(-1.0f),
    OSVI_SCALAR(HotwordConfig, 2, num_targets).Required(),
    OSVI_BLOB(HotwordConfig, 3, target_ids, /*count_id=*/2).Align(2).Required(),
    OSVI_SCALAR(HotwordConfig, 251, phrase_size).Default(0),
    OSVI_BLOB(HotwordConfig, 4, phrase, /*count_id=*/251),
};
// The header's extern declaration gives this constant external linkage; constexpr alone would keep
// it local to this source file.
constexpr RecordRecipe kHotwordConfigRecipe = OSVI_RECORD(HotwordConfig, kHotwordConfigFields);

constexpr FieldRecipe kTargetConfigFields[] = {
    OSVI_SCALAR(TargetConfig, 1, smoothing_window_size).Required(),
    OSVI_SCALAR(TargetConfig, 2, threshold).Required(),
};
constexpr RecordRecipe kTargetConfigRecipe = OSVI_RECORD(TargetConfig, kTargetConfigFields);

// Both arrays take their lengths from the counts in this same record. Field 2 here counts the
// stage's network outputs, while field 2 of a phrase counts the steps in that phrase.
constexpr FieldRecipe kDeepHotwordConfigFields[] = {
    OSVI_SCALAR(DeepHotwordConfig, 1, num_hotwords).Required(),
    OSVI_SCALAR(DeepHotwordConfig, 2, num_targets).Required(),
    OSVI_RECORD_ARRAY(DeepHotwordConfig, 3, hotwords, /*count_id=*/1, kHotwordConfigRecipe)
        .Required(),
    OSVI_RECORD_ARRAY(DeepHotwordConfig, 4, targets, /*count_id=*/2, kTargetConfigRecipe).Required(),
    OSVI_SCALAR(DeepHotwordConfig, 5, sliding_window_size).Required(),
};
constexpr RecordRecipe kDeepHotwordConfigRecipe =
    OSVI_RECORD(DeepHotwordConfig, kDeepHotwordConfigFields);

// The fine and coarse stages share one scoring recipe, but the fine one is embedded and required
// while the coarse one is optional and held by pointer. An omitted preamble limit becomes 2000 ms,
// not zero.
constexpr FieldRecipe kOsviHotwordConfigFields[] = {
    OSVI_SCALAR(OsviHotwordConfig, 1, flags).Default(0),
    OSVI_INLINE(OsviHotwordConfig, 2, frontend_config, kFrontendConfigRecipe).Required(),
    OSVI_INLINE(OsviHotwordConfig, 3, hotword_config, kDeepHotwordConfigRecipe).Required(),
    OSVI_OPTIONAL(OsviHotwordConfig, 10, hotword_frontend_to_nn_input,
                  kFrontendToNNInputConfigRecipe),
    OSVI_OPTIONAL(OsviHotwordConfig, 4, speaker_id_config, kDeepVerifierConfigRecipe),
    OSVI_OPTIONAL(OsviHotwordConfig, 11, speaker_id_frontend_to_nn_input,
                  kFrontendToNNInputConfigRecipe),
    OSVI_OPTIONAL(OsviHotwordConfig, 5, coarse_hotword_config, kDeepHotwordConfigRecipe),
    OSVI_OPTIONAL(OsviHotwordConfig, 12, coarse_hotword_frontend_to_nn_input,
                  kFrontendToNNInputConfigRecipe),
    OSVI_SCALAR(OsviHotwordConfig, 6, rewind_frames).Default(0),
    OSVI_SCALAR(OsviHotwordConfig, 7, coarse_pad_frames).Default(0),
    OSVI_SCALAR(OsviHotwordConfig, 8, audio_pad_ms).Default(0),
    OSVI_SCALAR(OsviHotwordConfig, 9, maximum_audio_preamble_ms).Default(2000),
};
constexpr RecordRecipe kOsviHotwordConfigRecipe =
    OSVI_RECORD(OsviHotwordConfig, kOsviHotwordConfigFields);

// A file without field 5 counts as minor version 0. The fine network is optional at this level, so
// its absence has to be caught after reading.
constexpr FieldRecipe kOsviHotwordDataFileFields[] = {
    OSVI_SCALAR(OsviHotwordDataFile, 5, minor_version).Default(0),
    OSVI_INLINE(OsviHotwordDataFile, 1, config, kOsviHotwordConfigRecipe).Required(),
    OSVI_OPTIONAL(OsviHotwordDataFile, 2, hotword_nn_config, kNeuralNetConfigRecipe),
    OSVI_OPTIONAL(OsviHotwordDataFile, 3, coarse_hotword_nn_config, kNeuralNetConfigRecipe),
    OSVI_OPTIONAL(OsviHotwordDataFile, 4, speaker_id_nn_config, kNeuralNetConfigRecipe),
    OSVI_SCALAR(OsviHotwordDataFile, 254, model_id_length).Default(0),
    OSVI_BLOB(OsviHotwordDataFile, 255, model_id, /*count_id=*/254).Align(16),
};
// Only this outermost recipe declares a magic and version; the nested records carry neither.
constexpr RecordRecipe kOsviHotwordDataFileRecipe =
    OSVI_RECORD(OsviHotwordDataFile, kOsviHotwordDataFileFields)
        .Magic(kHotwordFileMagic)
        .Version(kHotwordFileVersion);

HotwordConfig* ReadHotwordConfig(ReadBuffer* buffer, HotwordConfig* obj, int* ok,
                                 MemoryArena* arena) {
  return ReadRecordAs(kHotwordConfigRecipe, buffer, obj, ok, arena);
}

TargetConfig* ReadTargetConfig(ReadBuffer* buffer, TargetConfig* obj, int* ok, MemoryArena* arena) {
  return ReadRecordAs(kTargetConfigRecipe, buffer, obj, ok, arena);
}

DeepHotwordConfig* ReadDeepHotwordConfig(ReadBuffer* buffer, DeepHotwordConfig* obj, int* ok,
                                         MemoryArena* arena) {
  return ReadRecordAs(kDeepHotwordConfigRecipe, buffer, obj, ok, arena);
}

OsviHotwordConfig* ReadOsviHotwordConfig(ReadBuffer* buffer, OsviHotwordConfig* obj, int* ok,
                                         MemoryArena* arena) {
  return ReadRecordAs(kOsviHotwordConfigRecipe, buffer, obj, ok, arena);
}

OsviHotwordDataFile* ReadOsviHotwordDataFile(ReadBuffer* buffer, OsviHotwordDataFile* obj, int* ok,
                                             MemoryArena* arena) {
  return ReadRecordAs(kOsviHotwordDataFileRecipe, buffer, obj, ok, arena);
}

}  // namespace osvi
