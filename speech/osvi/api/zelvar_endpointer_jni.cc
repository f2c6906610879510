// The native methods of ZelvarEndpointerData (a loaded endpointer model) and
// ZelvarEndpointer (one endpointer on it, reporting through one result
// object).
#include <jni.h>

#include <cstdint>

#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/api/jni_helpers.h"
#include "speech/osvi/endpointer/dnn_endpointer.h"

namespace osvi {
namespace {

// Java holds each native object as a jlong handle to a heap record, and these entry points create,
// use and free those records. A data record owns a copy of the model bytes and the holder parsed
// from them. An endpointer record owns its state and one Java result object, but only borrows the
// data record's holder, which is freed when the data is closed. Audio goes in through
// nativeProcess, which adds up the bytes consumed and rewrites the shared result object when a
// step completes. Handle 0 stands for no object: closing it does nothing, while other calls on it
// raise an exception.
constexpr const char* kDataClassName = "ZelvarEndpointerData";
constexpr const char* kEndpointerClassName = "ZelvarEndpointer";
constexpr const char* kResultClass =
    "com/zelvar/speech/osvi/ZelvarEndpointer$ZelvarEndpointerResult";

// Owns both pointers. A failed load frees a partly filled record, so FreeDataRecord has to cope
// with members that were not set yet.
struct EndpointerDataRecord {
  EndpointerDataHolder* holder;
  uint8_t* model_copy;  // 16-byte aligned; the holder points into it
  size_t model_size;
};

// Indexes both kResultFields and EndpointerRecord::result_fields, so the order here and in that
// table must change together.
enum ResultField : size_t {
  kBytesConsumed = 0,
  kEventTimestampMs,
  kEndpointerEvent,
  kResultFieldCount,
};

constexpr JavaField kResultFields[kResultFieldCount] = {
    {"bytesConsumed", "I"},
    {"eventTimestampMs", "J"},
    {"endpointerEvent", "I"},
};

// Lives from nativeNew to nativeClose. data_holder belongs to the data record and is not freed
// here; state_holder and result are this record's own.
struct EndpointerRecord {
  const EndpointerDataHolder* data_holder;
  EndpointerStateHolder* state_holder;
  EndpointerEvent last_event;
  // Bytes consumed since creation or reset. Kept in 64 bits; Java's int
  // field receives the low 32 bits, so it wraps after 2^31 bytes (about 18.6
  // hours of 16 kHz audio) without disturbing the count kept here.
  int64_t bytes_total;
  // It has to be global because a local reference ends when the native method that made it
  // returns, while this one is used by later calls.
  jobject result;  // global reference
  jfieldID result_fields[kResultFieldCount];
};

// After the class and field names come the messages for a missing class, a missing field and a
// handle of 0, in that order.
const DataHandleBinding kDataBinding = {
    "com/zelvar/speech/osvi/ZelvarEndpointerData",
    "nativeEndpointerData",
    "Unable to get class for ZelvarEndpointerData",
    "Unable to get field id for nativeEndpointerData",
    "Provided endpointerData appears to have been deleted",
};

// Going through uint32_t drops the high word by well-defined modular arithmetic. For example 2^32
// + 640 gives 640, and 2^31 gives the most negative jint.
jint LowWord(int64_t value) { return static_cast<jint>(static_cast<uint32_t>(value)); }

// Overwrites the one object that Java already holds, so values from an earlier step are lost
// unless the caller copied them.
void WriteResult(JNIEnv* env, const EndpointerRecord* record) {
  env->SetIntField(record->result, record->result_fields[kBytesConsumed],
                   LowWord(record->bytes_total));
  env->SetLongField(record->result, record->result_fields[kEventTimestampMs],
                    record->last_event.event_timestamp_ms);
  env->SetIntField(record->result, record->result_fields[kEndpointerEvent],
                   record->last_event.event);
}

// Binds the result class and makes the one result object. False with an
// exception pending; a missing constructor leaves the VM's own error.
bool BindResult(JNIEnv* env, EndpointerRecord* record) {
  jclass clazz = FindClassOrThrow(env, kResultClass);
  if (clazz == nullptr) return false;
  bool bound = GetFieldIdsOrThrow(env, clazz, kResultClass, kResultFields, kResultFieldCount,
                                  record->result_fields);
  if (bound) {
    // On failure GetMethodID returns null with NoSuchMethodError already pending, so nothing more
    // is thrown here.
    jmethodID constructor = env->GetMethodID(clazz, "<init>", "()V");
    bound = constructor != nullptr;
    if (bound) {
      record->result = NewGlobalObjectOrThrow(env, clazz, constructor,
                                              "Failed to allocate native ZelvarEndpointerResult");
      bound = record->result != nullptr;
    }
  }
  // This runs on the failure paths too. DeleteLocalRef is one of the few JNI calls allowed while
  // an exception is pending.
  env->DeleteLocalRef(clazz);
  return bound;
}

// The holder goes first because it points into model_copy.
void FreeDataRecord(EndpointerDataRecord* record) {
  FreeEndpointerHolder(record->holder);
  FreeAlignedBytes(record->model_copy);
  FreeNativeRecord(record);
}

// Needs a JNIEnv, unlike FreeDataRecord, because the global reference must be given back to the
// VM.
void FreeEndpointerRecord(JNIEnv* env, EndpointerRecord* record) {
  ReleaseGlobalRef(env, &record->result);
  FreeEndpointerHolder(record->state_holder);
  FreeNativeRecord(record);
}

}  // namespace
}  // namespace osvi

using osvi::EndpointerDataRecord;
using osvi::EndpointerRecord;

// ---- ZelvarEndpointerData -------------------------------------------------------

JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeNew(
    JNIEnv* env, jclass, jbyteArray endpointer_data_bytes, jint sample_rate) {
  if (osvi::IsNullReference(env, endpointer_data_bytes)) {
    osvi::ThrowIllegalArgumentException(env, "endpointerDataBytes must not be null");
    return 0;
  }
  // Until Release is called, every early return below frees the record and whatever it has
  // gathered so far.
  osvi::ScopedNativeRecord<EndpointerDataRecord, osvi::FreeDataRecord> record(
      osvi::NewNativeRecord<EndpointerDataRecord>());
  if (record.get() == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate native endpointer data");
    return 0;
  }
  record->model_copy = osvi::CopyJavaBytesAligned(env, endpointer_data_bytes, &record->model_size);
  if (record->model_copy == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate internal data buffer");
    return 0;
  }
  record->holder = osvi::LoadDnnEndpointerData(record->model_copy, record->model_size, sample_rate);
  if (record->holder == nullptr) {
    osvi::ThrowIllegalArgumentException(env, "Error parsing endpointer data buffer");
    return 0;
  }
  // Release passes ownership to the Java side, and from here only nativeClose frees the record.
  return osvi::RecordToHandle(record.Release());
}

JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeClose(JNIEnv*, jclass,
                                                                                    jlong handle) {
  if (handle == 0) return;
  osvi::FreeDataRecord(osvi::RecordFromHandle<EndpointerDataRecord>(handle));
}

// A 16-bit sample takes two bytes, so an ideal step of 160 samples is reported as 320.
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeIdealBufferBytes(
    JNIEnv* env, jclass, jlong handle) {
  if (osvi::RejectInvalidDataHandle(env, handle, osvi::kDataClassName)) return 0;
  const EndpointerDataRecord* record = osvi::RecordFromHandle<EndpointerDataRecord>(handle);
  // The load refused every model whose ideal buffer does not fit an int.
  return static_cast<jint>(2 * osvi::IdealBufferSamples(record->holder));
}

JNIEXPORT jstring JNICALL
Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeGetEndpointerModelId(JNIEnv* env, jclass,
                                                                            jlong handle) {
  if (osvi::RejectInvalidDataHandle(env, handle, osvi::kDataClassName)) return nullptr;
  const EndpointerDataRecord* record = osvi::RecordFromHandle<EndpointerDataRecord>(handle);
  const uint8_t* id = osvi::GetModelId(record->holder);
  // A model without an id is not an error: Java gets null and no exception.
  if (id == nullptr) return nullptr;
  return osvi::NewModelIdString(env, id,
                                static_cast<size_t>(osvi::GetModelIdLength(record->holder)));
}

// ---- ZelvarEndpointer -------------------------------------------------------------

JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeNew(
    JNIEnv* env, jclass, jobject endpointer_data) {
  if (osvi::IsNullReference(env, endpointer_data)) {
    osvi::ThrowNullPointerException(env, "endpointerData is null.");
    return 0;
  }
  // A result of 0 covers a failed look-up as well as closed data, and an exception is pending in
  // both cases.
  const jlong data_handle = osvi::ReadDataHandleOrThrow(env, endpointer_data, osvi::kDataBinding);
  if (data_handle == 0) return 0;
  const EndpointerDataRecord* data = osvi::RecordFromHandle<EndpointerDataRecord>(data_handle);

  // The guard is given env because its free function has to release a global reference.
  osvi::ScopedNativeRecord<EndpointerRecord, osvi::FreeEndpointerRecord> record(
      env, osvi::NewNativeRecord<EndpointerRecord>());
  if (record.get() == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate native endpointer recognizer");
    return 0;
  }
  record->data_holder = data->holder;
  record->state_holder = osvi::NewEndpointerState(data->holder);
  if (record->state_holder == nullptr) {
    osvi::ThrowIllegalArgumentException(env, "Error creating endpointer state");
    return 0;
  }
  record->last_event.event_timestamp_ms = 0;
  record->last_event.event = 0;
  record->bytes_total = 0;
  // Comes last, so a failure here also frees the state created above.
  if (!osvi::BindResult(env, record.get())) return 0;
  return osvi::RecordToHandle(record.Release());
}

JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeClose(JNIEnv* env, jclass,
                                                                                jlong handle) {
  if (handle == 0) return;
  osvi::FreeEndpointerRecord(env, osvi::RecordFromHandle<EndpointerRecord>(handle));
}

JNIEXPORT jobject JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeProcess(
    JNIEnv* env, jclass, jlong handle, jbyteArray audio_buffer, jint start_byte,
    jint length_bytes) {
  // The handle is checked before the audio arguments, so a closed endpointer is reported even if
  // those are wrong too.
  if (osvi::RejectClosedHandle(env, handle, osvi::kEndpointerClassName)) return nullptr;
  if (!osvi::CheckAudioArguments(env, audio_buffer, start_byte, length_bytes)) return nullptr;
  EndpointerRecord* record = osvi::RecordFromHandle<EndpointerRecord>(handle);

  // An empty range needs no array access, but may still finish a step from
  // samples the front end already holds.
  osvi::AudioElements audio = {nullptr, nullptr, 0};
  if (length_bytes > 0 &&
      !osvi::AcquireAudio(env, audio_buffer, start_byte, length_bytes, &audio)) {
    return nullptr;
  }
  int32_t consumed = 0;
  // May take fewer samples than offered, and last_event carries over from call to call.
  const int stepped = osvi::DnnEndpointerProcess(
      record->state_holder, audio.samples, audio.sample_count, &consumed, &record->last_event);
  osvi::ReleaseAudio(env, audio_buffer, &audio);

  // Counts samples taken without completing a step as well. They show up in Java's bytesConsumed
  // when the next step is written.
  record->bytes_total += 2 * static_cast<int64_t>(consumed);
  // Without a step the result keeps what the last step wrote.
  if (stepped) osvi::WriteResult(env, record);
  return record->result;
}

JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeReset(JNIEnv* env, jclass,
                                                                                jlong handle) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kEndpointerClassName)) return;
  EndpointerRecord* record = osvi::RecordFromHandle<EndpointerRecord>(handle);
  osvi::ResetDnnEndpointerState(record->state_holder);
  record->last_event.event_timestamp_ms = 0;
  record->last_event.event = 0;
  record->bytes_total = 0;
  // Written at once, so a result object Java already holds reads 0, 0, 0 without another process
  // call.
  osvi::WriteResult(env, record);
}
