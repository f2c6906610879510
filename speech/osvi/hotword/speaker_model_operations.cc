/*
 * Applies the speaker-model functions to numbered slots of a recognizer. Each slot operation first
 * resolves its index through ModelAt and answers kSpeakerModelBadIndex when that gives null,
 * before touching the recognizer's state. MakeSpeakerModelKeepingModelZero chains the other
 * operations, borrowing slot 0 to train a new model and then putting the saved one back.
 */
#include "speech/osvi/hotword/speaker_model_operations.h"

#include "speech/osvi/hotword/dvector.h"
#include "speech/osvi/hotword/speaker_id_pass.h"
#include "speech/osvi/nn/neural_net_data.h"

namespace osvi {
namespace {

// Model `index` of the recognizer, or null for an index outside its slots
// or an empty slot.
DeepVerifierSpeakerModel* ModelAt(const ZelvarHotwordState* holder, int32_t index) {
  // Tested before the state is dereferenced, so callers may use `holder` freely once they have a
  // non-null model.
  if (holder == nullptr) return nullptr;
  const OsviHotwordState* state = holder->osvi_hotword_state;
  if (index < 0 || index >= state->speaker_id_models_size) return nullptr;
  return state->speaker_id_models[index];
}

}  // namespace

// The byte count is not passed on; a caller has to know the serialised size from the data.
int32_t GetSpeakerModel(const ZelvarHotwordState* holder, int32_t index, uint8_t* buffer,
                        size_t size) {
  const DeepVerifierSpeakerModel* model = ModelAt(holder, index);
  if (model == nullptr) return kSpeakerModelBadIndex;
  return WriteSpeakerModelTo(model, buffer, size, nullptr);
}

int32_t SetSpeakerModel(ZelvarHotwordState* holder, int32_t index, const uint8_t* bytes,
                        size_t length) {
  DeepVerifierSpeakerModel* model = ModelAt(holder, index);
  if (model == nullptr) return kSpeakerModelBadIndex;
  return SetSpeakerModelFromBytes(holder->osvi_hotword_state->data->speaker_id_data, bytes,
                                  length, model);
}

int32_t ResetSpeakerModel(ZelvarHotwordState* holder, int32_t index) {
  DeepVerifierSpeakerModel* model = ModelAt(holder, index);
  if (model == nullptr) return kSpeakerModelBadIndex;
  ResetDeepVerifierSpeakerModel(model);
  return kSpeakerModelOk;
}

// The lookup guards the index, because the adaptation below receives the number and not the model.
// *score is left untouched when the index is refused.
int32_t AdaptSpeakerModel(ZelvarHotwordState* holder, int32_t index, float* score) {
  if (ModelAt(holder, index) == nullptr) return kSpeakerModelBadIndex;
  OsviHotwordState* state = holder->osvi_hotword_state;
  const SpeakerIdStage stage = HotwordSpeakerIdStage(state);
  AdaptSpeakerIdStage(&stage, &state->data->frontend_data, &state->frontend_state,
                      state->nn_input, index, score);
  return kSpeakerModelOk;
}

int IsSpeakerModelCompatible(const ZelvarHotwordData* holder, const uint8_t* bytes,
                             size_t length) {
  if (holder == nullptr) return 0;
  const OsviHotwordData* data = holder->osvi_hotword_data;
  // Both parts are needed: the network gives the d-vector length through its output count, the
  // verifier data give the id and type to match.
  if (data->speaker_id_nn_data == nullptr || data->speaker_id_data == nullptr) return 0;
  return IsSpeakerModelBytesCompatible(data->speaker_id_data,
                                       NeuralNetNumOutputs(data->speaker_id_nn_data), bytes,
                                       length);
}

NewSpeakerModelResult MakeSpeakerModelKeepingModelZero(ZelvarHotwordState* holder,
                                                       uint8_t* backup, uint8_t* made,
                                                       size_t size) {
  // Comes first, so that a buffer that is too small or a missing model 0 ends the call with the
  // slot unchanged.
  if (GetSpeakerModel(holder, 0, backup, size) != kSpeakerModelOk) {
    return kNewSpeakerModelBackupFailed;
  }
  float unused_score = 0.0f;
  // The reset sets train_count to 0, so the adaptation enrols afresh instead of averaging into the
  // old model. The || keeps the adaptation from running when the reset fails.
  if (ResetSpeakerModel(holder, 0) != kSpeakerModelOk ||
      AdaptSpeakerModel(holder, 0, &unused_score) != kSpeakerModelOk) {
    return kNewSpeakerModelAdaptFailed;
  }
  // The new model exists only in slot 0, so it must be read out before the restore overwrites it.
  if (GetSpeakerModel(holder, 0, made, size) != kSpeakerModelOk) {
    return kNewSpeakerModelReadFailed;
  }
  // The backup passes the same compatibility test as bytes from outside, including the magnitude
  // check if model 0 was trained.
  if (SetSpeakerModel(holder, 0, backup, size) != kSpeakerModelOk) {
    return kNewSpeakerModelRestoreFailed;
  }
  return kNewSpeakerModelMade;
}

}  // namespace osvi
