/*
 * Builds the per-recognizer verification state inside a caller's arena and returns it to its
 * starting point. Allocation checks the sizes, takes the record and its three arrays, stores the
 * sizes and ends with the same reset that later starts each new utterance.
 */
#include "speech/osvi/hotword/deep_verifier_state.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/nn/dot_product.h"

namespace osvi {

DeepVerifierState* AllocDeepVerifierState(const DeepVerifierData* /*data*/, int32_t dimension,
                                          int32_t num_speakers, MemoryArena* arena) {
  if (dimension < 0 || dimension > kMaxDvectorDimension) {
    std::fprintf(stderr, "Speaker d-vector of %d values is outside 0..%d.\n", dimension,
                 kMaxDvectorDimension);
    return nullptr;
  }
  if (num_speakers < 0) {
    std::fprintf(stderr, "Negative number of speaker models %d.\n", num_speakers);
    return nullptr;
  }
  DeepVerifierState* state =
      static_cast<DeepVerifierState*>(ArenaAlloc(arena, 16, sizeof(DeepVerifierState), 1));
  // A failure part way frees nothing here; whatever was already taken stays with the arena.
  if (state == nullptr ||
      !AllocArrayOf(0, dimension, 8, 16, &state->activations_sum, arena) ||
      !AllocArrayOf(0, dimension, 8, 16, &state->activations_work_buffer, arena) ||
      !AllocArrayOf(0, num_speakers, 1, 16, &state->verifier_result.speaker_scores, arena)) {
    std::fprintf(stderr, "Failed to alloc DeepVerifierState.\n");
    return nullptr;
  }
  // The sizes go in before the reset, which reads them to know how much to clear.
  state->speakers_size = num_speakers;
  state->activations_dimension = dimension;
  state->verifier_result.num_speakers = num_speakers;
  ResetDeepVerifierState(state);
  return state;
}

void ResetDeepVerifierState(DeepVerifierState* state) {
  // The padding is cleared too, since finalizing reads the rounded length: 5 values clear 8 sums,
  // or 16 bytes.
  const size_t padded = Int8DotGroupLength(state->activations_dimension);
  if (padded > 0) {
    std::memset(state->activations_sum, 0, padded * sizeof(int16_t));
    std::memset(state->activations_work_buffer, 0, padded);
  }
  state->num_frames = 0;
  DeepVerifierResult& result = state->verifier_result;
  result.best_speaker = -1;
  result.speaker_detected = 0;
  result.should_adapt = 0;
  result.authenticated = 0;
  for (int32_t i = 0; i < result.num_speakers; ++i) result.speaker_scores[i] = 0.0f;
}

}  // namespace osvi
