/*
 * Runs the speaker network over the windows of an utterance still held in the front end's history,
 * gathers the outputs in the verifier state and scores them against the enrolled models.
 * Adaptation reuses the same pass, ignores the returned result and feeds the accumulated state to
 * one model.
 */
#include "speech/osvi/hotword/speaker_id_pass.h"

#include "speech/osvi/hotword/dvector.h"
#include "speech/osvi/hotword/network_input.h"
#include "speech/osvi/nn/engine_adapter.h"
#include "speech/osvi/nn/run_neural_net.h"
#include "speech/osvi/nn/stacker.h"

namespace osvi {

const DeepVerifierResult* RunSpeakerIdStage(const SpeakerIdStage* stage,
                                            const FrontendData* frontend_data,
                                            const FrontendState* frontend_state,
                                            int16_t* nn_input, int32_t back) {
  DeepVerifierState* state = stage->verifier_state;
  if (state == nullptr) return nullptr;
  ResetDeepVerifierState(state);
  StackerIterator windows;
  // A larger `back` moves the windows to earlier frames: where 0 gives frames 2-3, 3-4 and 4-5, 1
  // gives 1-2, 2-3 and 3-4.
  StackerBegin(stage->stacker_data, frontend_data, frontend_state, back, &windows);
  for (int32_t i = 0; i < windows.process_steps; ++i) {
    CopyWindowToNetworkInput(&windows, i, stage->nn_data, nn_input);
    const uint16_t* output = RunNeuralNet(nn_input, stage->nn_data, stage->nn_state);
    // A window without an output adds nothing to the d-vector.
    if (output != nullptr) AccumulateDvector(output, stage->verifier_data, state);
  }
  const DeepVerifierResult* result = nullptr;
  if (state->speakers_size > 0) {
    ScoreSpeakerDvectors(stage->verifier_data, stage->models, state);
    // The result lies inside the verifier state, which the next pass resets, so callers must use
    // or copy it before then.
    result = &state->verifier_result;
  }
  ResetEngineNetState(stage->nn_state);
  return result;
}

void AdaptSpeakerIdStage(const SpeakerIdStage* stage, const FrontendData* frontend_data,
                         const FrontendState* frontend_state, int16_t* nn_input, int32_t index,
                         float* score) {
  *score = 0.0f;
  if (stage->verifier_state == nullptr) return;
  // After a firing the front end has advanced one network step past the
  // detection; step back over it.
  RunSpeakerIdStage(stage, frontend_data, frontend_state, nn_input,
                    frontend_data->OBSOLETE_stacker_step);
  // Works on what the pass left in verifier_state, so nothing may reset that state in between.
  UpdateSpeakerDvector(stage->verifier_data, stage->verifier_state, stage->models[index], score);
}

}  // namespace osvi
