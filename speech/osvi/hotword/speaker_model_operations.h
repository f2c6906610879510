// The speaker-model operations a recognizer offers its JNI class: reading
// out, replacing, forgetting and adapting enrolled model `index`, making a
// model from the last detection alone, and the data's test of whether stored
// model bytes fit it. Each recognizer operation first tests the index
// against the recognizer's model slots and answers kSpeakerModelBadIndex for
// a negative or too large one (and for a slot without a model, as on data
// without speaker verification).
#ifndef OSVI_HOTWORD_SPEAKER_MODEL_OPERATIONS_H_
#define OSVI_HOTWORD_SPEAKER_MODEL_OPERATIONS_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/speaker_model.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"

namespace osvi {

// Serialises model `index` at the start of `buffer` (SerializedSpeakerModelSize
// bytes are enough): kSpeakerModelOk, kSpeakerModelBadIndex, or
// kSpeakerModelDoesNotFit.
int32_t GetSpeakerModel(const ZelvarHotwordState* holder, int32_t index, uint8_t* buffer,
                        size_t size);

// Replaces model `index` by the model in `bytes`: kSpeakerModelOk,
// kSpeakerModelBadIndex, or kSpeakerModelRejected with the model unchanged.
int32_t SetSpeakerModel(ZelvarHotwordState* holder, int32_t index, const uint8_t* bytes,
                        size_t length);

// Model `index` back to untrained: kSpeakerModelOk or kSpeakerModelBadIndex.
int32_t ResetSpeakerModel(ZelvarHotwordState* holder, int32_t index);

// Folds the last detection into model `index` (a speaker-id pass one network
// step back, then enrolment or the running mean); *score receives how
// settled the model now is. kSpeakerModelOk or kSpeakerModelBadIndex.
int32_t AdaptSpeakerModel(ZelvarHotwordState* holder, int32_t index, float* score);

// 1 when `bytes` hold a speaker model usable with these data (which must
// have speaker verification), else 0.
int IsSpeakerModelCompatible(const ZelvarHotwordData* holder, const uint8_t* bytes,
                             size_t length);

// What MakeSpeakerModelKeepingModelZero did, or the step at which it
// stopped.
enum NewSpeakerModelResult : int32_t {
  kNewSpeakerModelMade = 0,
  kNewSpeakerModelBackupFailed,   // model 0 could not be read out
  kNewSpeakerModelAdaptFailed,    // slot 0 could not be reset or trained
  kNewSpeakerModelReadFailed,     // the new model could not be read out
  kNewSpeakerModelRestoreFailed,  // model 0 could not be put back
};

// A speaker model made from the last detection alone, leaving enrolled
// model 0 as it was: backs model 0 up into `backup`, resets and trains slot
// 0 afresh, reads the new model out into `made` and puts the backup back.
// Both buffers hold `size` bytes (SerializedSpeakerModelSize). A failed step
// ends the operation; after a failed training or read-out slot 0 holds what
// the training left, not model 0.
NewSpeakerModelResult MakeSpeakerModelKeepingModelZero(ZelvarHotwordState* holder,
                                                       uint8_t* backup, uint8_t* made,
                                                       size_t size);

}  // namespace osvi

#endif  // OSVI_HOTWORD_SPEAKER_MODEL_OPERATIONS_H_
