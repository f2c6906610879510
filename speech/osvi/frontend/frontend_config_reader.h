// Readers of the front end's records in the model format. Each takes the
// read cursor, the storage to fill (or null to allocate from the arena), the
// status flag and the arena, and returns the record or null. Model files
// embed FrontendConfig as an inline record through kFrontendConfigRecipe.
#ifndef OSVI_FRONTEND_FRONTEND_CONFIG_READER_H_
#define OSVI_FRONTEND_FRONTEND_CONFIG_READER_H_

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/frontend/frontend_config.h"

namespace osvi {

extern const RecordRecipe kFilterbankConfigRecipe;
extern const RecordRecipe kSpectralSubtractionConfigRecipe;
extern const RecordRecipe kPcanAutoGainControlConfigRecipe;
extern const RecordRecipe kAutoGainControlConfigRecipe;
extern const RecordRecipe kFrontendConfigRecipe;

FilterbankConfig* ReadFilterbankConfig(ReadBuffer* buffer, FilterbankConfig* obj, int* ok,
                                       MemoryArena* arena);
SpectralSubtractionConfig* ReadSpectralSubtractionConfig(ReadBuffer* buffer,
                                                         SpectralSubtractionConfig* obj, int* ok,
                                                         MemoryArena* arena);
PcanAutoGainControlConfig* ReadPcanAutoGainControlConfig(ReadBuffer* buffer,
                                                         PcanAutoGainControlConfig* obj, int* ok,
                                                         MemoryArena* arena);
AutoGainControlConfig* ReadAutoGainControlConfig(ReadBuffer* buffer, AutoGainControlConfig* obj,
                                                 int* ok, MemoryArena* arena);
FrontendConfig* ReadFrontendConfig(ReadBuffer* buffer, FrontendConfig* obj, int* ok,
                                   MemoryArena* arena);

}  // namespace osvi

#endif  // OSVI_FRONTEND_FRONTEND_CONFIG_READER_H_
