// A loaded hotword model: the file is read, its model checksum tested, files
// of the oldest minor version patched, and the shared OsviHotwordData
// derived. The holder and everything built for it live in one heap arena;
// the records point into the model bytes, which must start at a 16-byte
// boundary and stay alive and unmoved as long as the data.
//
//   ZelvarHotwordData* data = NewZelvarHotwordData(model, size, 16000);
//   if (data == nullptr) ...  // "Error parsing hotword data buffer"
//   int64_t samples_per_call = IdealBufferSamples(data);
//   FreeZelvarHotwordData(data);
#ifndef OSVI_HOTWORD_ZELVAR_HOTWORD_DATA_H_
#define OSVI_HOTWORD_ZELVAR_HOTWORD_DATA_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/hotword/osvi_hotword_data.h"

namespace osvi {

struct ZelvarHotwordData {
  OsviHotwordData* osvi_hotword_data;
  MemoryArena alloc;        // holds everything, this holder included
  const uint8_t* model_id;  // into the model bytes, or null
  int32_t model_id_length;
};

// Loads a model into a new heap arena. Null, with everything released,
// when the file cannot be used (bytes not 16-byte aligned included).
ZelvarHotwordData* NewZelvarHotwordData(const uint8_t* model, size_t length, int32_t sample_rate);

// The load itself, in `arena` (the holder is its first allocation; the
// caller stores the arena in it). Null on failure: the readers and builders
// print their lines, a checksum mismatch prints nothing. Engine objects
// made on the way are released again; the arena is the caller's to free.
ZelvarHotwordData* LoadOsviHotwordData(const uint8_t* model, size_t length, int32_t sample_rate,
                                       MemoryArena* arena);

// Removes the coarse stage: the recognizers made afterwards run the fine
// network on every step. Applied before any recognizer exists.
void DropCoarseStage(ZelvarHotwordData* holder);

// Releases the engine objects, then the arena with the holder in it. Null
// is ignored.
void FreeZelvarHotwordData(ZelvarHotwordData* holder);

// Queries; a null holder gives null or 0.
const uint8_t* GetModelId(const ZelvarHotwordData* holder);
int32_t GetModelIdLength(const ZelvarHotwordData* holder);
int32_t NumHotwordPhrases(const ZelvarHotwordData* holder);
int IsSpeakerVerificationEnabled(const ZelvarHotwordData* holder);
// Bytes of a serialised speaker model of the speaker-id network's d-vector
// length; 0 without speaker verification.
int32_t SerializedSpeakerModelSize(const ZelvarHotwordData* holder);
// 0 .. 255 (the model stores it as an int8); 0 without speaker
// verification.
int32_t MaxVoiceUnlockImpostorAttempts(const ZelvarHotwordData* holder);
// Samples of one processing step: the frame step in samples times the
// stacker step.
int64_t IdealBufferSamples(const ZelvarHotwordData* holder);

}  // namespace osvi

#endif  // OSVI_HOTWORD_ZELVAR_HOTWORD_DATA_H_
