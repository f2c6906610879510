// Native methods of com.zelvar.speech.osvi.EchoCancellingInputStream: an echo
// canceller behind a `long` handle, fed from the Java object's mixed and
// reference arrays.
#include <jni.h>

#include <cstdint>
#include <cstring>

#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/api/jni_helpers.h"
#include "speech/osvi/echo_canceller/echo_canceller.h"
#include "speech/osvi/echo_canceller/echo_canceller_holder.h"

namespace osvi {
namespace {

// The name handed to RejectClosedHandle, which builds its message from it; the tests expect
// "EchoCancellingInputStream has been closed".
constexpr const char* kClassName = "EchoCancellingInputStream";

// What a Java handle points to. The field IDs are looked up once in nativeNew so that each
// nativeProcess call can write its results to the stream object without a lookup by name.
struct EchoStreamRecord {
  jfieldID reference_write_pos_field;  // referenceInputBufferWritePos
  jfieldID mixed_write_pos_field;      // mixedInputBufferWritePos
  jfieldID latched_field;              // latched
  jfieldID alignment_index_field;      // alignmentIndex
  EchoCancellerHolder* holder;
};

// The holder goes first because its pointer is read from the record. This also runs when nativeNew
// gives up early, so the holder may be null here.
void FreeRecord(EchoStreamRecord* record) {
  FreeEchoCancellerHolder(record->holder);
  FreeNativeRecord(record);
}

struct StreamField {
  const char* name;
  const char* signature;
  const char* missing_message;
  // A pointer to member: it says which jfieldID of the record receives this entry's ID, so one
  // loop can fill them all.
  jfieldID EchoStreamRecord::*slot;
};

// To bind another field, add a member to EchoStreamRecord and a row here. The message repeats the
// row's name and type, and the tests compare it word for word.
constexpr StreamField kStreamFields[] = {
    {"referenceInputBufferWritePos", "I",
     "EchoCancellingInputStream.referenceInputBufferWritePos with type I",
     &EchoStreamRecord::reference_write_pos_field},
    {"mixedInputBufferWritePos", "I",
     "EchoCancellingInputStream.mixedInputBufferWritePos with type I",
     &EchoStreamRecord::mixed_write_pos_field},
    {"latched", "Z", "EchoCancellingInputStream.latched with type Z",
     &EchoStreamRecord::latched_field},
    {"alignmentIndex", "I", "EchoCancellingInputStream.alignmentIndex with type I",
     &EchoStreamRecord::alignment_index_field},
};

// Binds in table order and stops at the first field that is missing, leaving the later slots
// unfilled. A record is usable only after this returns true.
bool BindFields(JNIEnv* env, jclass clazz, EchoStreamRecord* record) {
  for (const StreamField& field : kStreamFields) {
    record->*field.slot = env->GetFieldID(clazz, field.name, field.signature);
    if (record->*field.slot == nullptr) {
      ThrowNoSuchFieldError(env, field.missing_message);
      return false;
    }
  }
  return true;
}

// A holder with a copy of the configuration record (an empty array reads
// as an empty record: every default), not yet built; null when memory is
// exhausted.
EchoCancellerHolder* NewHolderWithConfig(JNIEnv* env, jbyteArray config) {
  const jsize length = env->GetArrayLength(config);
  // GetArrayLength is never negative, so the cast to size_t keeps its value.
  EchoCancellerHolder* holder = NewEchoCancellerHolder(static_cast<size_t>(length));
  if (holder != nullptr && length > 0) CopyJavaBytesInto(env, config, holder->config_bytes);
  return holder;
}

// Raises the failure of BuildEchoCanceller; false then.
bool BuildOrThrow(JNIEnv* env, EchoCancellerHolder* holder, jint sample_rate) {
  // Bad configuration bytes become an IllegalArgumentException, while both build steps that yield
  // nothing become OutOfMemoryError. A refused sample rate also arrives as kEchoCancellerNoData:
  // the tests see that error for 0 and -16000.
  switch (BuildEchoCanceller(holder, sample_rate)) {
    case kEchoCancellerReady:
      return true;
    case kEchoCancellerConfigUnreadable:
      ThrowIllegalArgumentException(env, "Failed to parse echo canceller config");
      return false;
    case kEchoCancellerNoData:
      ThrowOutOfMemoryError(env, "Failed to allocate EchoCancellerData");
      return false;
    case kEchoCancellerNoState:
      ThrowOutOfMemoryError(env, "Failed to allocate EchoCancellerState");
      return false;
  }
  return false;
}

bool ThrowIfOdd(JNIEnv* env, jint value, const char* message) {
  // The remainder takes the sign of the value: -1 % 2 is -1, so a negative odd count is caught
  // here, while -2 passes and is left to the range checks.
  if (value % 2 == 0) return false;
  ThrowIllegalArgumentException(env, message);
  return true;
}

// The output arguments shared by process and flush; false after raising.
bool CheckOutputArguments(JNIEnv* env, jbyteArray output, jint offset, jint size) {
  // Null has to be ruled out before GetArrayLength is called on the array below.
  if (IsNullReference(env, output)) {
    ThrowIllegalArgumentException(env, "output cannot be null");
    return false;
  }
  if (ThrowIfOdd(env, offset, "outputByteOffset is not a multiple of 2") ||
      ThrowIfOdd(env, size, "outputSizeBytes is not a multiple of 2")) {
    return false;
  }
  // Tested in 64 bits, so offset + size cannot wrap; negatives never fit.
  if (!RangeWithinArray(offset, size, env->GetArrayLength(output))) {
    ThrowArrayIndexOutOfBoundsException(
        env, "outputByteOffset + outputSizeBytes is outside the output array");
    return false;
  }
  return true;
}

// The process arguments in their fixed order, then the ranges, before any
// array is touched; false after raising.
bool CheckProcessArguments(JNIEnv* env, jbyteArray mixed, jint mixed_bytes, jbyteArray reference,
                           jint reference_bytes, jbyteArray output, jint offset, jint size) {
  if (IsNullReference(env, mixed)) {
    ThrowIllegalArgumentException(env, "mixedInput can not be null");
    return false;
  }
  if (IsNullReference(env, reference)) {
    ThrowIllegalArgumentException(env, "referenceInput cannot be null");
    return false;
  }
  if (ThrowIfOdd(env, mixed_bytes, "mixedBytesRead is not a multiple of 2") ||
      ThrowIfOdd(env, reference_bytes, "referenceBytesRead is not a multiple of 2")) {
    return false;
  }
  // The output's range is tested before the ranges of both inputs, so a call that breaks both
  // reports the output.
  if (!CheckOutputArguments(env, output, offset, size)) return false;
  // The inputs are read from their start, hence offset 0. With a 100-byte array, 102 and -2 are
  // both refused.
  if (!RangeWithinArray(0, mixed_bytes, env->GetArrayLength(mixed))) {
    ThrowArrayIndexOutOfBoundsException(env, "mixedBytesRead is outside the mixedInput array");
    return false;
  }
  if (!RangeWithinArray(0, reference_bytes, env->GetArrayLength(reference))) {
    ThrowArrayIndexOutOfBoundsException(env,
                                        "referenceBytesRead is outside the referenceInput array");
    return false;
  }
  // One array under two names would be released twice, the second copy-back
  // undoing the first.
  if (env->IsSameObject(mixed, reference) || env->IsSameObject(mixed, output) ||
      env->IsSameObject(reference, output)) {
    ThrowIllegalArgumentException(env, "mixedInput, referenceInput and output must be distinct arrays");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace osvi

using osvi::EchoStreamRecord;

extern "C" {

// Builds in the order record, field IDs, holder, canceller, and returns 0 with an exception
// pending when a step fails. The handle is not 0 on success, and the other methods treat 0 as
// closed.
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeNew(
    JNIEnv* env, jclass clazz, jbyteArray echo_canceller_config, jint sample_rate) {
  if (osvi::IsNullReference(env, echo_canceller_config)) {
    osvi::ThrowIllegalArgumentException(env, "echoCancellerConfig cannot be null");
    return 0;
  }
  // Owns the record until Release, so each early return below frees whatever has been built so far
  // through FreeRecord.
  osvi::ScopedNativeRecord<EchoStreamRecord, osvi::FreeRecord> record(
      osvi::NewNativeRecord<EchoStreamRecord>());
  if (record.get() == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate echo canceller");
    return 0;
  }
  if (!osvi::BindFields(env, clazz, record.get())) return 0;
  record->holder = osvi::NewHolderWithConfig(env, echo_canceller_config);
  if (record->holder == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate echo canceller data");
    return 0;
  }
  if (!osvi::BuildOrThrow(env, record->holder, sample_rate)) return 0;
  // Ownership passes to the handle here; from now on nativeClose is what frees the record.
  return osvi::RecordToHandle(record.Release());
}

// Runs one step over whole buffers: it checks, borrows the three arrays, cancels, moves unconsumed
// input to the front and writes the new positions and status to the stream. Returns the bytes
// written, 0 if input was taken without output, or -1 if nothing moved.
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeProcess(
    JNIEnv* env, jobject stream, jlong handle, jbyteArray mixed_input, jint mixed_bytes_read,
    jbyteArray reference_input, jint reference_bytes_read, jbyteArray output,
    jint output_byte_offset, jint output_size_bytes) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return 0;
  if (!osvi::CheckProcessArguments(env, mixed_input, mixed_bytes_read, reference_input,
                                   reference_bytes_read, output, output_byte_offset,
                                   output_size_bytes)) {
    return 0;
  }
  EchoStreamRecord* record = osvi::RecordFromHandle<EchoStreamRecord>(handle);
  osvi::ScopedByteElements mixed(env, mixed_input);
  if (mixed.get() == nullptr) return 0;  // the VM's OutOfMemoryError is pending
  osvi::ScopedByteElements reference(env, reference_input);
  // On this early return the destructor of `mixed` gives back the elements already acquired.
  if (reference.get() == nullptr) return 0;
  osvi::ScopedByteElements out(env, output);
  if (out.get() == nullptr) return 0;
  // Samples are 16-bit little-endian, the byte order of every target.
  int32_t reference_consumed = 0, mixed_consumed = 0;
  // The canceller takes the reference before the mixed signal and counts in samples, so byte
  // counts are halved on the way in. The earlier checks made them even, so no byte is lost.
  const int32_t written = osvi::EchoCancellerProcess(
      reference.samples(), reference_bytes_read / 2, mixed.samples(), mixed_bytes_read / 2,
      record->holder->data, record->holder->state, &reference_consumed, &mixed_consumed,
      reinterpret_cast<int16_t*>(out.get() + output_byte_offset), output_size_bytes / 2);

  // The move edits the acquired elements, so it must come before Commit. Of 30000 samples with
  // 20274 consumed, 9726 stay at the front and the field becomes 19452, a byte count.
  env->SetIntField(stream, record->mixed_write_pos_field,
                   osvi::KeepUnconsumedSamples(mixed.samples(), mixed_bytes_read / 2,
                                               static_cast<uint32_t>(mixed_consumed)));
  env->SetIntField(stream, record->reference_write_pos_field,
                   osvi::KeepUnconsumedSamples(reference.samples(), reference_bytes_read / 2,
                                               static_cast<uint32_t>(reference_consumed)));
  mixed.Commit();
  out.Commit();
  reference.Commit();
  env->SetBooleanField(stream, record->latched_field,
                       osvi::EchoCancellerLatched(record->holder) ? JNI_TRUE : JNI_FALSE);
  env->SetIntField(stream, record->alignment_index_field,
                   osvi::EchoCancellerAlignmentIndex(record->holder));
  // Output takes precedence over the consumed counts. Without output, the caller can tell 0, where
  // input was used up, from -1, where repeating the same call would find the same input.
  if (written != 0) return 2 * written;
  return reference_consumed + mixed_consumed > 0 ? 0 : -1;
}

// Takes no input and leaves the stream's fields alone, which is why it needs the class and not the
// object. Having no -1 case, it returns 0 when nothing was left to write.
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeFlush(
    JNIEnv* env, jclass clazz, jlong handle, jbyteArray output, jint output_byte_offset,
    jint output_size_bytes) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return 0;
  if (!osvi::CheckOutputArguments(env, output, output_byte_offset, output_size_bytes)) return 0;
  EchoStreamRecord* record = osvi::RecordFromHandle<EchoStreamRecord>(handle);
  osvi::ScopedByteElements out(env, output);
  if (out.get() == nullptr) return 0;
  const int32_t written =
      osvi::EchoCancellerFlush(record->holder->data, record->holder->state,
                               reinterpret_cast<int16_t*>(out.get() + output_byte_offset),
                               output_size_bytes / 2);
  // Puts the flushed samples into the Java array; the count returned below describes bytes that
  // are then visible there.
  out.Commit();
  return 2 * written;
}

JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeGetIdealOutputSize(
    JNIEnv* env, jclass clazz, jlong handle) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return 0;
  // The canceller answers in samples and Java counts bytes: the default configuration's 1024
  // samples are reported as 2048.
  return 2 * osvi::EchoCancellerIdealOutputSize(
                 osvi::RecordFromHandle<EchoStreamRecord>(handle)->holder->data);
}

// Frees the record and all it holds. Nothing here remembers a closed handle, so the caller must
// pass a non-zero handle once and not use it afterwards.
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeClose(
    JNIEnv* env, jclass clazz, jlong handle) {
  // Closing an already cleared handle does nothing, whereas the other methods raise
  // IllegalStateException for 0.
  if (handle == 0) return;
  osvi::FreeRecord(osvi::RecordFromHandle<EchoStreamRecord>(handle));
}

}  // extern "C"
