// Per-recognizer state of speaker verification: the d-vector being
// accumulated over the windows of one utterance and the result of scoring
// it against the enrolled speakers.
#ifndef OSVI_HOTWORD_DEEP_VERIFIER_STATE_H_
#define OSVI_HOTWORD_DEEP_VERIFIER_STATE_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/hotword/deep_verifier_data.h"

namespace osvi {

// D-vectors longer than this are refused: their squared length would no
// longer have a square root that fits a speaker model's int16 magnitude
// (the int8 dot product reaches 16384 per element).
constexpr int32_t kMaxDvectorDimension = 32767;

struct DeepVerifierResult {
  int32_t best_speaker;  // -1 when no trained model was scored
  int32_t speaker_detected;
  int32_t should_adapt;
  int32_t authenticated;
  float* speaker_scores;  // num_speakers, in 0.0 .. 1.0
  int32_t num_speakers;
};

struct DeepVerifierState {
  int32_t speakers_size;
  int32_t activations_dimension;  // the speaker network's output count
  int16_t* activations_sum;       // dimension rounded up to 8
  uint16_t num_frames;            // outputs accumulated
  int8_t* activations_work_buffer;  // the finished d-vector, same rounding
  DeepVerifierResult verifier_result;
};

// Allocates the state for d-vectors of `dimension` values and `num_speakers`
// models from `arena`, then resets it. Null, after a line on standard
// error, for a dimension outside 0 .. kMaxDvectorDimension, a negative
// speaker count, or when the arena fails.
DeepVerifierState* AllocDeepVerifierState(const DeepVerifierData* data, int32_t dimension,
                                          int32_t num_speakers, MemoryArena* arena);

// Sum and d-vector zero, no frames, best_speaker -1, flags and scores 0.
void ResetDeepVerifierState(DeepVerifierState* state);

}  // namespace osvi

#endif  // OSVI_HOTWORD_DEEP_VERIFIER_STATE_H_
