// The endpointer model file as it is stored: the file record (magic 0x2525,
// version 0), the endpointer configuration and the state machine's settings.
// Blobs and the network's arrays point into the model buffer.
#ifndef OSVI_ENDPOINTER_ENDPOINTER_RECORDS_H_
#define OSVI_ENDPOINTER_ENDPOINTER_RECORDS_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/endpointer/endpointer_machine.h"
#include "speech/osvi/frontend/frontend_config.h"
#include "speech/osvi/nn/neural_net_config.h"

namespace osvi {

constexpr int16_t kEndpointerFileMagic = 0x2525;
constexpr int16_t kEndpointerFileVersion = 0;

struct DnnEndpointerConfig {
  float threshold;                            // 1, required: speech posterior threshold
  int32_t num_targets;                        // 2, default 2 (not used)
  int32_t target_class;                       // 3, default 0: the speech output
  FrontendConfig frontend_config;             // 4, inline, required
  EndpointerMachineConfig ep_machine_config;  // 5, inline, required
  int32_t OBSOLETE_stacker_step;              // 6, default 0 (not used)
};

struct DnnEndpointerDataFile {
  DnnEndpointerConfig config;     // 1, inline, required
  NeuralNetConfig* ep_nn_config;  // 2, optional; the data build needs it
  uint16_t model_id_length;       // 254, default 0
  const uint8_t* model_id;        // 255, model_id_length bytes, 16-aligned
};

extern const RecordRecipe kEndpointerMachineConfigRecipe;
extern const RecordRecipe kDnnEndpointerConfigRecipe;
extern const RecordRecipe kDnnEndpointerDataFileRecipe;

EndpointerMachineConfig* ReadEndpointerMachineConfig(ReadBuffer* buffer,
                                                     EndpointerMachineConfig* obj, int* ok,
                                                     MemoryArena* arena);
DnnEndpointerConfig* ReadDnnEndpointerConfig(ReadBuffer* buffer, DnnEndpointerConfig* obj, int* ok,
                                             MemoryArena* arena);
DnnEndpointerDataFile* ReadDnnEndpointerDataFile(ReadBuffer* buffer, DnnEndpointerDataFile* obj,
                                                 int* ok, MemoryArena* arena);

}  // namespace osvi

#endif  // OSVI_ENDPOINTER_ENDPOINTER_RECORDS_H_
