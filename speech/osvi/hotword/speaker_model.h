// Enrolled speaker models and their serialised form. A model is the mean
// d-vector of the utterances it was trained on, with its magnitude (the
// rounded square root of its squared length) and the number of utterances.
// Applications store models and hand them back, so bytes given to
// SetSpeakerModelFromBytes are outside input: besides matching the
// verifier, a model must carry the magnitude of its own activations and a
// non-negative train_count, since a forged small magnitude would make any
// voice score as a perfect match.
//
// Serialised form (version 0): the count byte 7, the int16 version 0, then
// ids 1 .. 6: verifier_id int64, magnitude int16, train_count int32,
// activations_size int32, activations (aligned 8 from the buffer start,
// zero-padded to a multiple of 8), dvector_type uint8. Written at the start
// of a buffer it takes 28 bytes without activations, else
// 34 + activations_size rounded up to 8, the activations from byte 32.
#ifndef OSVI_HOTWORD_SPEAKER_MODEL_H_
#define OSVI_HOTWORD_SPEAKER_MODEL_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/data/write_buffer.h"
#include "speech/osvi/hotword/deep_verifier_data.h"
#include "speech/osvi/hotword/deep_verifier_state.h"

namespace osvi {

struct DeepVerifierSpeakerModel {
  int64_t verifier_id;
  int16_t magnitude;
  int32_t train_count;  // utterances averaged in; 0 = not enrolled
  int32_t activations_size;
  int8_t* activations;  // activations_size rounded up to 8, alignment 8, padding zero
  int32_t dvector_type;
};

extern const RecordRecipe kDeepVerifierSpeakerModelRecipe;

// The record reader and writer. A model read this way points into the
// buffer; only SetSpeakerModelFromBytes gives a model its own copy.
DeepVerifierSpeakerModel* ReadDeepVerifierSpeakerModel(ReadBuffer* buffer,
                                                       DeepVerifierSpeakerModel* obj, int* ok,
                                                       MemoryArena* arena);
int WriteDeepVerifierSpeakerModel(const DeepVerifierSpeakerModel* model, WriteBuffer* wb);

// Bytes of a serialised model with `activations_size` activations written
// at the start of a buffer; 0 for a negative size.
size_t SerializedSpeakerModelBytes(int32_t activations_size);

// Result codes of the model operations.
enum : int32_t {
  kSpeakerModelOk = 0,
  kSpeakerModelBadIndex = 1,
  kSpeakerModelRejected = 2,
  kSpeakerModelDoesNotFit = 3,
};

// A model of the state's dimension with its own activations, reset.
DeepVerifierSpeakerModel* AllocDeepVerifierSpeakerModel(const DeepVerifierData* data,
                                                        const DeepVerifierState* state,
                                                        MemoryArena* arena);

// Not enrolled: train_count 0, magnitude 1, activations zero; the id, the
// type and the size stay.
void ResetDeepVerifierSpeakerModel(DeepVerifierSpeakerModel* model);

// The magnitude a model with these activations must carry:
// Sqrt32(activations . activations), as int16.
int16_t SpeakerActivationsMagnitude(const int8_t* activations, int32_t activations_size);

// Serialises `model` at the start of `buffer` (size bytes). kSpeakerModelOk,
// with the byte count in *written when it is not null, or
// kSpeakerModelDoesNotFit after the writer's line on standard error.
int32_t WriteSpeakerModelTo(const DeepVerifierSpeakerModel* model, uint8_t* buffer, size_t size,
                            size_t* written);

// Whether `bytes` hold a speaker model usable with `data` and d-vectors of
// `dvector_length` values: the record reads (allocating nothing), its
// verifier_id, dvector_type and activations_size are the data's, its
// train_count is not negative, and a trained model's magnitude is that of
// its activations. Refusals print one line on standard error. 1 or 0.
int IsSpeakerModelBytesCompatible(const DeepVerifierData* data, int32_t dvector_length,
                                  const uint8_t* bytes, size_t length);

// Replaces `model` by the model in `bytes` when they are compatible with
// `data` (its activations copied into the model's own array) and returns
// kSpeakerModelOk; otherwise returns kSpeakerModelRejected and leaves the
// model exactly as it was. The bytes are not used after the call.
int32_t SetSpeakerModelFromBytes(const DeepVerifierData* data, const uint8_t* bytes,
                                 size_t length, DeepVerifierSpeakerModel* model);

}  // namespace osvi

#endif  // OSVI_HOTWORD_SPEAKER_MODEL_H_
