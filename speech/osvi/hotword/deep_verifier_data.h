// Configuration and derived data of speaker verification: the verifier's
// id (speaker models must carry the same), how per-frame network outputs
// are condensed into a d-vector, and the three Q8 score thresholds.
#ifndef OSVI_HOTWORD_DEEP_VERIFIER_DATA_H_
#define OSVI_HOTWORD_DEEP_VERIFIER_DATA_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/record_reader.h"

namespace osvi {

// How the speaker network's per-window outputs become one d-vector.
enum : int32_t {
  kDvectorAverage = 0,
  kDvectorMaximum = 1,  // element-wise
  kDvectorLast = 2,     // the last window's output
};

// The speaker_id_config record of a hotword model.
struct DeepVerifierConfig {
  int64_t id;                                // 1, default 0
  float threshold;                           // 2, required
  int32_t dvector_type;                      // 3, uint8 in the file, default 0
  int32_t OBSOLETE_rewind_frames;            // 4, default -1
  int32_t OBSOLETE_unstacked_rewind_frames;  // 7, default -1
  float adaptation_threshold;                // 5, default 1.0
  float authentication_threshold;            // 6, default 1.0
  int8_t max_voice_unlock_impostor_attempts;  // 8, default 0
};

extern const RecordRecipe kDeepVerifierConfigRecipe;

DeepVerifierConfig* ReadDeepVerifierConfig(ReadBuffer* buffer, DeepVerifierConfig* obj, int* ok,
                                           MemoryArena* arena);

struct DeepVerifierData {
  int64_t verifier_id;
  uint16_t threshold;  // Q8: speaker detected
  int32_t dvector_type;
  uint16_t adaptation_threshold;      // Q8: the utterance may adapt the model
  uint16_t authentication_threshold;  // Q8: the speaker is authenticated
  uint8_t max_voice_unlock_impostor_attempts;
};

// Builds the data from its configuration. Null, after a line on standard
// error, for a dvector_type other than 0, 1 or 2, or when the arena fails.
DeepVerifierData* PopulateDeepVerifierData(const DeepVerifierConfig* config, MemoryArena* arena);

}  // namespace osvi

#endif  // OSVI_HOTWORD_DEEP_VERIFIER_DATA_H_
