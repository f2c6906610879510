/*
 * Reads the speaker verification record through a field table and turns it into the fixed-point
 * data that scoring compares against. The reader applies defaults and insists on the required
 * threshold; PopulateDeepVerifierData then checks the d-vector type and converts the thresholds.
 * The result holds plain values and keeps no pointer to the configuration.
 */
#include "speech/osvi/hotword/deep_verifier_data.h"

#include <cstddef>
#include <cstdio>

#include "speech/osvi/hotword/fixed_point_threshold.h"

namespace osvi {
namespace {

// The 1.0 defaults become 256 in Q8, the highest score a model can reach, so an unconfigured
// adaptation or authentication needs a full score.
constexpr FieldRecipe kDeepVerifierConfigFields[] = {
    OSVI_SCALAR(DeepVerifierConfig, 1, id).Default(0),
    OSVI_SCALAR(DeepVerifierConfig, 2, threshold).Required(),
    OSVI_ENUM(DeepVerifierConfig, 3, dvector_type, ScalarType::kUint8).Default(kDvectorAverage),
    OSVI_SCALAR(DeepVerifierConfig, 4, OBSOLETE_rewind_frames).Default(-1),
    OSVI_SCALAR(DeepVerifierConfig, 7, OBSOLETE_unstacked_rewind_frames).Default(-1),
    OSVI_SCALAR(DeepVerifierConfig, 5, adaptation_threshold).Default(1.0f),
    OSVI_SCALAR(DeepVerifierConfig, 6, authentication_threshold).Default(1.0f),
    OSVI_SCALAR(DeepVerifierConfig, 8, max_voice_unlock_impostor_attempts).Default(0),
};

}  // namespace

// The header's extern declaration gives this constexpr external linkage; without it the name would
// be local to this file.
constexpr RecordRecipe kDeepVerifierConfigRecipe =
    OSVI_RECORD(DeepVerifierConfig, kDeepVerifierConfigFields);

DeepVerifierConfig* ReadDeepVerifierConfig(ReadBuffer* buffer, DeepVerifierConfig* obj, int* ok,
                                           MemoryArena* arena) {
  return ReadRecordAs(kDeepVerifierConfigRecipe, buffer, obj, ok, arena);
}

DeepVerifierData* PopulateDeepVerifierData(const DeepVerifierConfig* config, MemoryArena* arena) {
  // Checked before allocating, so a refused type takes nothing from the arena. The range relies on
  // the types being consecutive; a new one also needs a case in AccumulateDvector.
  if (config->dvector_type < kDvectorAverage || config->dvector_type > kDvectorLast) {
    std::fprintf(stderr, "Unknown dvector_type %d in DeepVerifierConfig.\n", config->dvector_type);
    return nullptr;
  }
  DeepVerifierData* data =
      static_cast<DeepVerifierData*>(ArenaAlloc(arena, 16, sizeof(DeepVerifierData), 1));
  if (data == nullptr) {
    std::fprintf(stderr, "Failed to alloc DeepVerifierData.\n");
    return nullptr;
  }
  data->verifier_id = config->id;
  // Truncates: 0.3 gives 76.8 and is stored as 76.
  data->threshold = ThresholdToQ8(config->threshold);
  data->dvector_type = config->dvector_type;
  data->adaptation_threshold = ThresholdToQ8(config->adaptation_threshold);
  data->authentication_threshold = ThresholdToQ8(config->authentication_threshold);
  // A negative int8 turns into a large count: -1 becomes 255.
  data->max_voice_unlock_impostor_attempts =
      static_cast<uint8_t>(config->max_voice_unlock_impostor_attempts);
  return data;
}

}  // namespace osvi
