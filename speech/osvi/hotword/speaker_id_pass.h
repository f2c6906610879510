// The speaker-id pass: after a firing, the speaker network runs over the
// stacked windows of the utterance held in the front end's history, and the
// d-vector of its outputs is scored against the enrolled models; for
// adaptation the same pass feeds one model instead.
//
// The recognizer owns the pieces and lends them to a pass through a
// SpeakerIdStage, so this code needs nothing else of the recognizer.
#ifndef OSVI_HOTWORD_SPEAKER_ID_PASS_H_
#define OSVI_HOTWORD_SPEAKER_ID_PASS_H_

#include <cstdint>

#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/hotword/deep_verifier_data.h"
#include "speech/osvi/hotword/deep_verifier_state.h"
#include "speech/osvi/hotword/speaker_model.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/nn/neural_net_data.h"
#include "speech/osvi/nn/neural_net_state.h"

namespace osvi {

struct SpeakerIdStage {
  const DeepVerifierData* verifier_data;
  const NeuralNetData* nn_data;
  const FrontendToNNInputData* stacker_data;
  NeuralNetState* nn_state;
  DeepVerifierState* verifier_state;  // null: the recognizer has no speaker models
  DeepVerifierSpeakerModel* const* models;  // verifier_state->speakers_size of them
};

// Runs the pass: resets the verifier state, runs the speaker network over
// the stacker's windows with the start moved back by `back` frames (0 after
// a firing, the front end's stacker step for adaptation), accumulating each
// output, then scores against the models and resets an engine network's
// inference state. `nn_input` is the recognizer's shared network input of
// at least NeuralNetInputBufferSize values; the values past each window are
// zeroed up to that size, since the kernels read whole groups and another
// network may have left a longer window there. Returns the verifier result
// when the stage has models, else null (and then does nothing).
const DeepVerifierResult* RunSpeakerIdStage(const SpeakerIdStage* stage,
                                            const FrontendData* frontend_data,
                                            const FrontendState* frontend_state,
                                            int16_t* nn_input, int32_t back);

// A pass over the last detection (moved back by the front end's stacker
// step), then UpdateSpeakerDvector on model `index` (0 .. speakers_size - 1,
// the caller tests it). *score as UpdateSpeakerDvector gives it; 0.0 when
// the stage has no models.
void AdaptSpeakerIdStage(const SpeakerIdStage* stage, const FrontendData* frontend_data,
                         const FrontendState* frontend_state, int16_t* nn_input, int32_t index,
                         float* score);

}  // namespace osvi

#endif  // OSVI_HOTWORD_SPEAKER_ID_PASS_H_
