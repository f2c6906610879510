// Native methods of com.zelvar.speech.osvi.ZelvarHotwordData: a loaded
// hotword model behind a `long` handle, with the channel layout of the
// audio that recognizers made on it will be given.
#include "speech/osvi/api/zelvar_hotword_data_jni.h"

#include <jni.h>

#include <cstdint>

#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/api/jni_helpers.h"
#include "speech/osvi/hotword/speaker_model_operations.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"

namespace osvi {

// Gives read access to a non-null Java array until ReturnJavaBytes is called with the same array.
// An empty array succeeds with length 0 and a pointer to the struct's own `empty` byte, so `bytes`
// is not null. As that pointer leads into *borrowed, the struct must stay where it is while in
// use. On failure it returns false with the struct left in the empty state, and there is nothing
// to return.
bool BorrowJavaBytes(JNIEnv* env, jbyteArray array, BorrowedBytes* borrowed) {
  borrowed->elements = nullptr;
  borrowed->empty = 0;
  borrowed->bytes = &borrowed->empty;
  const jsize length = env->GetArrayLength(array);
  borrowed->length = length > 0 ? static_cast<size_t>(length) : 0;
  // An empty array is not asked for its elements, so a null `elements` below can only mean
  // failure.
  if (borrowed->length == 0) return true;
  borrowed->elements = env->GetByteArrayElements(array, nullptr);
  if (borrowed->elements == nullptr) {
    borrowed->length = 0;
    return false;
  }
  borrowed->bytes = reinterpret_cast<const uint8_t*>(borrowed->elements);
  return true;
}

// JNI_ABORT drops the elements without copying them back, which fits bytes that were only read.
// The struct goes back to the empty state, so a second call does nothing.
void ReturnJavaBytes(JNIEnv* env, jbyteArray array, BorrowedBytes* borrowed) {
  if (borrowed->elements != nullptr) {
    env->ReleaseByteArrayElements(array, borrowed->elements, JNI_ABORT);
  }
  borrowed->elements = nullptr;
  borrowed->bytes = &borrowed->empty;
  borrowed->length = 0;
}

namespace {

constexpr const char* kClassName = "ZelvarHotwordData";

// The handle must be non-zero and not yet closed; the callers rule out zero before using the
// result.
HotwordDataRecord* DataRecord(jlong handle) { return RecordFromHandle<HotwordDataRecord>(handle); }

// The channel arguments in their fixed order; false after raising.
bool CheckChannels(JNIEnv* env, jint num_channels, jint channel_to_use) {
  if (num_channels < 1) {
    ThrowIllegalArgumentException(env, "numChannels must be positive");
    return false;
  }
  if (channel_to_use >= num_channels) {
    ThrowIllegalArgumentException(env, "channelToUse must be less than numChannels");
    return false;
  }
  // A negative channel would index before each frame of interleaved audio.
  if (channel_to_use < 0) {
    ThrowIllegalArgumentException(env, "channelToUse must not be negative");
    return false;
  }
  return true;
}

// 2 x num_channels x IdealBufferSamples in 64 bits, or -1 when it does not
// fit an int: a recognizer reports byte counts up to this size in Java
// ints and sizes its channel buffer from it.
int64_t IdealBufferBytesOrMinusOne(const ZelvarHotwordData* holder, int32_t num_channels) {
  const int64_t samples = IdealBufferSamples(holder);
  // Bounding the samples first keeps the doubling within 64 bits.
  if (samples < 0 || samples > INT32_MAX) return -1;
  const int64_t bytes_per_channel = 2 * samples;  // below 2^32
  // Dividing tests the limit before the product is formed, and the first condition avoids dividing
  // by zero when there are no samples. With 160 samples a channel takes 320 bytes, so up to
  // 2147483647 / 320 = 6710886 channels fit. Above INT32_MAX bytes per channel the quotient is 0,
  // which refuses even one channel.
  if (bytes_per_channel > 0 && num_channels > INT32_MAX / bytes_per_channel) return -1;
  return bytes_per_channel * num_channels;
}

// The holder was built from model_copy, so it goes before the copy, and the record goes last
// because both pointers are read from it. This also runs on a half-built record when nativeNew
// returns early, so the fields it reads must be in a state the free functions accept from the
// moment the record is made.
void FreeRecord(HotwordDataRecord* record) {
  FreeZelvarHotwordData(record->holder);
  FreeAlignedBytes(record->model_copy);
  FreeNativeRecord(record);
}

// The speaker-verification queries refuse data without it; true after
// raising.
bool RejectWithoutSpeakerVerification(JNIEnv* env, const HotwordDataRecord* record) {
  // True means refused, with the exception pending, so callers return at once.
  if (IsSpeakerVerificationEnabled(record->holder)) return false;
  ThrowUnsupportedOperationException(env,
                                     "ZelvarHotwordData does not contain speaker verification");
  return true;
}

}  // namespace
}  // namespace osvi

using osvi::HotwordDataRecord;

// Arguments are checked before anything is allocated. After that, each failure raises its
// exception and returns 0, and the scoped record frees what was built so far.
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeNew(
    JNIEnv* env, jclass, jbyteArray hotword_data_bytes, jint sample_rate, jint num_channels,
    jint channel_to_use, jboolean drop_coarse_stage) {
  if (osvi::IsNullReference(env, hotword_data_bytes)) {
    osvi::ThrowIllegalArgumentException(env, "hotwordDataBytes must not be null");
    return 0;
  }
  if (!osvi::CheckChannels(env, num_channels, channel_to_use)) return 0;
  osvi::ScopedNativeRecord<HotwordDataRecord, osvi::FreeRecord> record(
      osvi::NewNativeRecord<HotwordDataRecord>());
  if (record.get() == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate native hotword data");
    return 0;
  }
  record->num_channels = num_channels;
  record->channel_to_use = channel_to_use;
  // The copy belongs to the record and lives as long as the holder made from it, so the Java array
  // is not needed after this call.
  record->model_copy = osvi::CopyJavaBytesAligned(env, hotword_data_bytes, &record->model_size);
  if (record->model_copy == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate internal data buffer");
    return 0;
  }
  record->holder = osvi::NewZelvarHotwordData(record->model_copy, record->model_size, sample_rate);
  if (record->holder == nullptr) {
    osvi::ThrowIllegalArgumentException(env, "Error parsing hotword data buffer");
    return 0;
  }
  // Needs the holder for its sample count. It is worked out once, before the coarse stage may be
  // dropped, and stored for nativeIdealBufferBytes.
  const int64_t ideal_bytes = osvi::IdealBufferBytesOrMinusOne(record->holder, num_channels);
  if (ideal_bytes < 0) {
    osvi::ThrowIllegalArgumentException(
        env, "numChannels is too large: the ideal buffer size does not fit in an int");
    return 0;
  }
  record->ideal_buffer_bytes = static_cast<int32_t>(ideal_bytes);
  if (drop_coarse_stage) osvi::DropCoarseStage(record->holder);
  // Release ends the scoped ownership. From here only nativeClose frees the record.
  return osvi::RecordToHandle(record.Release());
}

JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeClose(JNIEnv*, jclass,
                                                                                 jlong handle) {
  // Zero is accepted and ignored. Any other handle may be closed once only, as its record is gone
  // afterwards.
  if (handle == 0) return;
  osvi::FreeRecord(osvi::DataRecord(handle));
}

JNIEXPORT jstring JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeGetHotwordModelId(
    JNIEnv* env, jclass, jlong handle) {
  // Has to come before DataRecord is used, as a zero handle has no record to read.
  if (osvi::RejectInvalidDataHandle(env, handle, osvi::kClassName)) return nullptr;
  const osvi::ZelvarHotwordData* holder = osvi::DataRecord(handle)->holder;
  const uint8_t* id = osvi::GetModelId(holder);
  // A model without an id gives null with no exception, which sets it apart from the refused
  // handle above.
  if (id == nullptr) return nullptr;
  const int32_t length = osvi::GetModelIdLength(holder);
  // A negative length becomes 0 here; cast directly to size_t it would turn into a huge count.
  return osvi::NewModelIdString(env, id, length > 0 ? static_cast<size_t>(length) : 0);
}

JNIEXPORT jboolean JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIsSpeakerVerificationEnabled(JNIEnv* env,
                                                                                 jclass,
                                                                                 jlong handle) {
  // JNI_FALSE is also the answer for a refused handle, but then with an exception pending.
  if (osvi::RejectInvalidDataHandle(env, handle, osvi::kClassName)) return JNI_FALSE;
  return osvi::IsSpeakerVerificationEnabled(osvi::DataRecord(handle)->holder) ? JNI_TRUE
                                                                              : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIsSpeakerModelCompatible(
    JNIEnv* env, jclass, jlong handle, jbyteArray speaker_model) {
  if (osvi::RejectInvalidDataHandle(env, handle, osvi::kClassName)) return JNI_FALSE;
  const HotwordDataRecord* record = osvi::DataRecord(handle);
  // Comes before the null check, so a null speaker model on data without speaker verification
  // raises UnsupportedOperationException, not IllegalArgumentException.
  if (osvi::RejectWithoutSpeakerVerification(env, record)) return JNI_FALSE;
  if (osvi::IsNullReference(env, speaker_model)) {
    osvi::ThrowIllegalArgumentException(env, "speakerModel must not be null");
    return JNI_FALSE;
  }
  osvi::BorrowedBytes model;
  if (!osvi::BorrowJavaBytes(env, speaker_model, &model)) return JNI_FALSE;
  // An empty speaker model arrives as length 0 with a non-null pointer. The answer is kept in a
  // local so that the bytes are returned on both outcomes, and `model.bytes` must not be used
  // after that.
  const int compatible = osvi::IsSpeakerModelCompatible(record->holder, model.bytes, model.length);
  osvi::ReturnJavaBytes(env, speaker_model, &model);
  return compatible ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeMaxNumImpostorAttemptsForVoiceUnlock(
    JNIEnv* env, jclass, jlong handle) {
  if (osvi::RejectInvalidDataHandle(env, handle, osvi::kClassName)) return 0;
  const HotwordDataRecord* record = osvi::DataRecord(handle);
  // As with the handle check, the 0 returned here comes with a pending exception and is not an
  // attempt count.
  if (osvi::RejectWithoutSpeakerVerification(env, record)) return 0;
  return osvi::MaxVoiceUnlockImpostorAttempts(record->holder);
}

JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIdealBufferBytes(
    JNIEnv* env, jclass, jlong handle) {
  if (osvi::RejectInvalidDataHandle(env, handle, osvi::kClassName)) return 0;
  // Covers all channels, not just the one in use: 160 samples in 2 channels make 640 bytes.
  return osvi::DataRecord(handle)->ideal_buffer_bytes;
}
