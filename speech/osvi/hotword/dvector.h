// The d-vector arithmetic of speaker verification: accumulating the speaker
// network's int8 outputs over the windows of an utterance, condensing them
// into one int8 d-vector, scoring it against the enrolled models (a
// cosine-like similarity in Q8) and folding it into a model (enrolment,
// then a running mean). The dot products are the library's int8 kernels,
// NEON where the processor has it, with the same sums either way.
#ifndef OSVI_HOTWORD_DVECTOR_H_
#define OSVI_HOTWORD_DVECTOR_H_

#include <cstdint>

#include "speech/osvi/hotword/deep_verifier_data.h"
#include "speech/osvi/hotword/deep_verifier_state.h"
#include "speech/osvi/hotword/speaker_model.h"

namespace osvi {

// Adds one network output (activations_dimension int8 values held as
// 16-bit patterns) to the state in int16 arithmetic: summed with
// wrap-around (average), element-wise maximum, or stored (last).
void AccumulateDvector(const uint16_t* output, const DeepVerifierData* data,
                       DeepVerifierState* state);

// The int8 d-vector in activations_work_buffer: the sums divided by the
// frame count (truncating) for the average, the low 8 bits otherwise. Only
// meaningful with num_frames > 0 (with 0 it leaves the buffer as it is).
const int8_t* FinalizeDvector(int32_t dvector_type, DeepVerifierState* state);

// Scores the accumulated d-vector against the state's speakers_size models
// into the state's verifier_result; with no frames or no speakers the
// result stays as reset. Untrained models score 0 and are never best.
void ScoreSpeakerDvectors(const DeepVerifierData* data,
                          DeepVerifierSpeakerModel* const* models, DeepVerifierState* state);

// Folds the accumulated d-vector into `model`: enrolment when it is not
// trained, else a running mean; then its magnitude. *score receives
// 1 - 1 / (train_count + 1) (0.0 untrained). With no frames the model stays
// as it is and *score still follows its train_count.
void UpdateSpeakerDvector(const DeepVerifierData* data, DeepVerifierState* state,
                          DeepVerifierSpeakerModel* model, float* score);

}  // namespace osvi

#endif  // OSVI_HOTWORD_DVECTOR_H_
