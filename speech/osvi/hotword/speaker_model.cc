#include "speech/osvi/hotword/speaker_model.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "speech/osvi/data/write_record.h"
#include "speech/osvi/math/integer_sqrt.h"
#include "speech/osvi/nn/dot_product.h"

namespace osvi {
namespace {

constexpr FieldRecipe kDeepVerifierSpeakerModelFields[] = {
    OSVI_SCALAR(DeepVerifierSpeakerModel, 1, verifier_id).Required(),
    OSVI_SCALAR(DeepVerifierSpeakerModel, 2, magnitude).Required(),
    OSVI_SCALAR(DeepVerifierSpeakerModel, 3, train_count).Required(),
    OSVI_SCALAR(DeepVerifierSpeakerModel, 4, activations_size).Required(),
    OSVI_BLOB(DeepVerifierSpeakerModel, 5, activations, /*count_id=*/4).Align(8).Padded().Required(),
    OSVI_ENUM(DeepVerifierSpeakerModel, 6, dvector_type, ScalarType::kUint8).Default(0),
};

// Reads `bytes` as a model pointing into them and tests it against the data.
int ReadCompatibleModel(const DeepVerifierData* data, int32_t dvector_length,
                        const uint8_t* bytes, size_t length, DeepVerifierSpeakerModel* model) {
  if (data == nullptr || bytes == nullptr) return 0;
  // The length is bounded before it is compared with the record, so a model that passes has an
  // activations_size in the same range. That bound also keeps the sum of squares in
  // SpeakerActivationsMagnitude within 32 bits.
  if (dvector_length < 0 || dvector_length > kMaxDvectorDimension) {
    std::fprintf(stderr, "Speaker d-vector of %d values is outside 0..%d.\n", dvector_length,
                 kMaxDvectorDimension);
    return 0;
  }
  // An arena of capacity 0: the read may point into the bytes but allocate
  // nothing.
  MemoryArena no_memory;
  InitBufferArena(&no_memory, nullptr, 0);
  ReadBuffer buffer{bytes, length, 0};
  int ok = 0;
  if (ReadDeepVerifierSpeakerModel(&buffer, model, &ok, &no_memory) == nullptr) return 0;
  // This has to come before the magnitude test: it establishes that activations_size is the
  // expected, non-negative length before the activations are walked.
  if (model->verifier_id != data->verifier_id || model->dvector_type != data->dvector_type ||
      model->activations_size != dvector_length) {
    std::fprintf(stderr,
                 "Speaker model of verifier %" PRId64 ", dvector_type %d and %d activations does "
                 "not fit verifier %" PRId64 ", dvector_type %d and %d activations.\n",
                 model->verifier_id, model->dvector_type, model->activations_size,
                 data->verifier_id, data->dvector_type, dvector_length);
    return 0;
  }
  if (model->activations_size > 0 && model->activations == nullptr) return 0;
  if (model->train_count < 0) {
    std::fprintf(stderr, "Speaker model train_count %d is negative.\n", model->train_count);
    return 0;
  }
  // An untrained model is never scored, and enrolment replaces its
  // activations and magnitude, so only a trained one must be consistent.
  if (model->train_count > 0) {
    // For activations 1, -2, 3 the sum of squares is 14, whose root 3.74 rounds to 4, so a stored
    // magnitude of 1, 5 or -4 is refused.
    const int16_t expected = SpeakerActivationsMagnitude(model->activations, model->activations_size);
    if (model->magnitude != expected) {
      std::fprintf(stderr, "Speaker model magnitude %d differs from %d, that of its activations.\n",
                   model->magnitude, expected);
      return 0;
    }
  }
  return 1;
}

}  // namespace

constexpr RecordRecipe kDeepVerifierSpeakerModelRecipe =
    OSVI_RECORD(DeepVerifierSpeakerModel, kDeepVerifierSpeakerModelFields).Version(0);

DeepVerifierSpeakerModel* ReadDeepVerifierSpeakerModel(ReadBuffer* buffer,
                                                       DeepVerifierSpeakerModel* obj, int* ok,
                                                       MemoryArena* arena) {
  return ReadRecordAs(kDeepVerifierSpeakerModelRecipe, buffer, obj, ok, arena);
}

int WriteDeepVerifierSpeakerModel(const DeepVerifierSpeakerModel* model, WriteBuffer* wb) {
  return WriteRecordOf(kDeepVerifierSpeakerModelRecipe, model, wb);
}

// The fields up to activations_size fill bytes 0 to 24 and the activations' id is byte 25. Without
// activations the two bytes of dvector_type follow at once, giving 28. Otherwise a gap leads to
// byte 32, so the fixed part is 32 + 2 = 34; 9 activations pad to 16 and give 50.
size_t SerializedSpeakerModelBytes(int32_t activations_size) {
  if (activations_size < 0) return 0;
  if (activations_size == 0) return 28;
  return 34 + static_cast<size_t>(Int8DotGroupLength(activations_size));
}

// Struct and activations both come from `arena`, so the model lives as long as the arena and is
// not freed by itself.
DeepVerifierSpeakerModel* AllocDeepVerifierSpeakerModel(const DeepVerifierData* data,
                                                        const DeepVerifierState* state,
                                                        MemoryArena* arena) {
  DeepVerifierSpeakerModel* model = static_cast<DeepVerifierSpeakerModel*>(
      ArenaAlloc(arena, 16, sizeof(DeepVerifierSpeakerModel), 1));
  if (model == nullptr ||
      !AllocArrayOf(0, state->activations_dimension, 8, 16, &model->activations, arena)) {
    std::fprintf(stderr, "Failed to alloc DeepVerifierSpeakerModel.\n");
    return nullptr;
  }
  model->verifier_id = data->verifier_id;
  model->dvector_type = data->dvector_type;
  model->activations_size = state->activations_dimension;
  // Must follow the assignment of activations_size, from which the reset works out how many bytes
  // to clear.
  ResetDeepVerifierSpeakerModel(model);
  return model;
}

void ResetDeepVerifierSpeakerModel(DeepVerifierSpeakerModel* model) {
  model->train_count = 0;
  // Differs from the root of the all-zero activations, which is why ReadCompatibleModel does not
  // compare magnitudes when train_count is 0.
  model->magnitude = 1;
  const uint32_t padded = Int8DotGroupLength(model->activations_size);
  // Clears the padding too: 5 activations clear 8 bytes. A size of 0 skips the call, since memset
  // must not be given a null pointer even for no bytes.
  if (padded > 0) std::memset(model->activations, 0, padded);
}

int16_t SpeakerActivationsMagnitude(const int8_t* activations, int32_t activations_size) {
  if (activations_size <= 0) return static_cast<int16_t>(Sqrt32(0));
  // Exactly activations_size values: serialised bytes may carry anything in
  // their padding. Whole groups go through the kernel, the rest by hand.
  const int32_t whole = activations_size & ~7;
  // With 11 activations `whole` is 8: the kernel sums values 0 to 7 and the loop adds 8 to 10.
  int64_t sum = whole > 0 ? Int8DotProduct(activations, activations, whole) : 0;
  for (int32_t i = whole; i < activations_size; ++i) {
    sum += static_cast<int32_t>(activations[i]) * activations[i];
  }
  // At most 16384 per value, so below 2^32 for every size a state accepts.
  return static_cast<int16_t>(Sqrt32(static_cast<uint32_t>(sum)));
}

// Writing starts at position 0 because the alignment of the activations counts from the buffer
// start. On failure *written keeps its old value.
int32_t WriteSpeakerModelTo(const DeepVerifierSpeakerModel* model, uint8_t* buffer, size_t size,
                            size_t* written) {
  WriteBuffer wb{buffer, size, 0};
  if (!WriteDeepVerifierSpeakerModel(model, &wb)) return kSpeakerModelDoesNotFit;
  if (written != nullptr) *written = wb.used;
  return kSpeakerModelOk;
}

// The scratch model points into `bytes` and is dropped on return, so nothing outlives the call.
int IsSpeakerModelBytesCompatible(const DeepVerifierData* data, int32_t dvector_length,
                                  const uint8_t* bytes, size_t length) {
  DeepVerifierSpeakerModel model{};
  return ReadCompatibleModel(data, dvector_length, bytes, length, &model);
}

int32_t SetSpeakerModelFromBytes(const DeepVerifierData* data, const uint8_t* bytes,
                                 size_t length, DeepVerifierSpeakerModel* model) {
  // Read into a copy, so a refusal leaves the model exactly as it was.
  DeepVerifierSpeakerModel read{};
  // The model's own activations_size serves as the expected length, so accepted activations fit
  // the array it already has, and the size needs no assignment below.
  if (!ReadCompatibleModel(data, model->activations_size, bytes, length, &read)) {
    return kSpeakerModelRejected;
  }
  model->verifier_id = read.verifier_id;
  model->magnitude = read.magnitude;
  model->train_count = read.train_count;
  model->dvector_type = read.dvector_type;
  // The model keeps its own array; its padding stays zero.
  if (read.activations_size > 0) {
    // Copies the unpadded count, so 3 activations overwrite 3 of the 8 bytes and leave the other 5
    // alone.
    std::memcpy(model->activations, read.activations, static_cast<size_t>(read.activations_size));
  }
  return kSpeakerModelOk;
}

}  // namespace osvi
