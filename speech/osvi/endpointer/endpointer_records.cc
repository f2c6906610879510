/*
 * Describes, as constant tables, how the stored endpointer settings map onto their structs, and
 * reads them all through one generic reader. Table entries pair a field id with a struct member,
 * often with a default or a required mark. The recipes nest: the file recipe embeds the
 * configuration recipe, which embeds the machine recipe, so the inner ones are defined first. The
 * three read functions differ only in the recipe and type they pass on.
 */
#include "speech/osvi/endpointer/endpointer_records.h"

#include <cstddef>

#include "speech/osvi/frontend/frontend_config_reader.h"

namespace osvi {

// Two values are stored one above what the machine works with: a speech_on_window of 40 runs as 39
// and an on_maintain_dur of 10 as 9.
constexpr FieldRecipe kEndpointerMachineConfigFields[] = {
    OSVI_SCALAR(EndpointerMachineConfig, 1, endpoint_margin).Default(20),
    OSVI_SCALAR(EndpointerMachineConfig, 2, onset_window).Default(15),
    OSVI_SCALAR(EndpointerMachineConfig, 3, speech_on_window).Default(40),
    OSVI_SCALAR(EndpointerMachineConfig, 4, offset_window).Default(15),
    OSVI_SCALAR(EndpointerMachineConfig, 5, onset_detect_dur).Default(9),
    OSVI_SCALAR(EndpointerMachineConfig, 6, onset_confirm_dur).Default(8),
    OSVI_SCALAR(EndpointerMachineConfig, 7, on_maintain_dur).Default(10),
    OSVI_SCALAR(EndpointerMachineConfig, 8, offset_confirm_dur).Default(12),
};
// The extern declaration in the header gives this constexpr object external linkage; without it
// the definition would be local to this translation unit.
constexpr RecordRecipe kEndpointerMachineConfigRecipe =
    OSVI_RECORD(EndpointerMachineConfig, kEndpointerMachineConfigFields);

// threshold is the one scalar without a default. The machine settings are required as a record
// even though each field inside has its own default.
constexpr FieldRecipe kDnnEndpointerConfigFields[] = {
    OSVI_SCALAR(DnnEndpointerConfig, 1, threshold).Required(),
    OSVI_SCALAR(DnnEndpointerConfig, 2, num_targets).Default(2),
    OSVI_SCALAR(DnnEndpointerConfig, 3, target_class).Default(0),
    OSVI_INLINE(DnnEndpointerConfig, 4, frontend_config, kFrontendConfigRecipe).Required(),
    OSVI_INLINE(DnnEndpointerConfig, 5, ep_machine_config, kEndpointerMachineConfigRecipe).Required(),
    OSVI_SCALAR(DnnEndpointerConfig, 6, OBSOLETE_stacker_step).Default(0),
};
constexpr RecordRecipe kDnnEndpointerConfigRecipe =
    OSVI_RECORD(DnnEndpointerConfig, kDnnEndpointerConfigFields);

// model_id takes its byte count from field 254, listed ahead of it; when that field is left out
// the count is 0.
constexpr FieldRecipe kDnnEndpointerDataFileFields[] = {
    OSVI_INLINE(DnnEndpointerDataFile, 1, config, kDnnEndpointerConfigRecipe).Required(),
    OSVI_OPTIONAL(DnnEndpointerDataFile, 2, ep_nn_config, kNeuralNetConfigRecipe),
    OSVI_SCALAR(DnnEndpointerDataFile, 254, model_id_length).Default(0),
    OSVI_BLOB(DnnEndpointerDataFile, 255, model_id, /*count_id=*/254).Align(16),
};
constexpr RecordRecipe kDnnEndpointerDataFileRecipe =
    OSVI_RECORD(DnnEndpointerDataFile, kDnnEndpointerDataFileFields)
        .Magic(kEndpointerFileMagic)
        .Version(kEndpointerFileVersion);

EndpointerMachineConfig* ReadEndpointerMachineConfig(ReadBuffer* buffer,
                                                     EndpointerMachineConfig* obj, int* ok,
                                                     MemoryArena* arena) {
  return ReadRecordAs(kEndpointerMachineConfigRecipe, buffer, obj, ok, arena);
}

DnnEndpointerConfig* ReadDnnEndpointerConfig(ReadBuffer* buffer, DnnEndpointerConfig* obj, int* ok,
                                             MemoryArena* arena) {
  return ReadRecordAs(kDnnEndpointerConfigRecipe, buffer, obj, ok, arena);
}

DnnEndpointerDataFile* ReadDnnEndpointerDataFile(ReadBuffer* buffer, DnnEndpointerDataFile* obj,
                                                 int* ok, MemoryArena* arena) {
  return ReadRecordAs(kDnnEndpointerDataFileRecipe, buffer, obj, ok, arena);
}

}  // namespace osvi
