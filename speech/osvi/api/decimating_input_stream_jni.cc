// Native methods of com.zelvar.speech.osvi.DecimatingInputStream: a
// decimator behind a `long` handle, fed from the Java object's input array.
#include <jni.h>

#include <cstdint>

#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/api/jni_helpers.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/decimation/decimator.h"
#include "speech/osvi/decimation/structs_alloc.h"

namespace osvi {
namespace {

// Goes to RejectClosedHandle, which puts it in front of "has been closed" in the exception's text.
constexpr const char* kClassName = "DecimatingInputStream";
// The denominator of the cascade's fractional ratio stays within 10^4.
constexpr int32_t kRatioPrecision = 4;

// What a Java stream's handle stands for: nativeNew makes one, the other calls borrow it, and
// nativeClose frees it. The decimator's arrays live in the arena, so they end together with the
// record.
struct DecimatingStreamRecord {
  DecimatorData decimator_data;
  DecimatorState decimator_state;
  // Looked up once in nativeNew. A field ID stays valid while its class is loaded, so
  // nativeProcess need not search by name on each call.
  jfieldID write_pos_field;  // inputBufferWritePos
  MemoryArena arena;         // the data's and the state's arrays
};

// The arena is a member of the record and has to be emptied first; afterwards its address would be
// gone. A failed field lookup in nativeNew can bring a record here before InitHeapArena has run,
// so FreeArena must accept the arena as NewNativeRecord leaves it.
void FreeRecord(DecimatingStreamRecord* record) {
  FreeArena(&record->arena);
  FreeNativeRecord(record);
}

// The creation arguments in their fixed order; false after raising.
bool CheckRates(JNIEnv* env, jint input_sample_rate, jint output_sample_rate,
                jint ideal_buffer_size) {
  if (input_sample_rate <= 0) {
    ThrowIllegalArgumentException(env, "inputSampleRate must be positive");
    return false;
  }
  // Equal rates are refused too. This test comes before the one for a positive output rate, so
  // 16000 to 16000 gets this message and 16000 to 0 gets the next.
  if (output_sample_rate >= input_sample_rate) {
    ThrowIllegalArgumentException(env, "outputSampleRate must be less than inputSampleRate");
    return false;
  }
  // A rate of zero or below has no halving count: refused before any work.
  if (output_sample_rate <= 0) {
    ThrowIllegalArgumentException(env, "outputSampleRate must be positive");
    return false;
  }
  // The size is the number of samples handled per pass, so at least 1 is needed. Its upper limit
  // is not tested here: AllocDecimatorState refuses what would take too much memory.
  if (ideal_buffer_size < 1) {
    ThrowIllegalArgumentException(env, "idealBufferSize must be greater than 0");
    return false;
  }
  return true;
}

// The process arguments in their fixed order, before either array is read;
// false after raising. Negative lengths and offsets are refused beside the
// range tests, and the output range is tested without forming a sum that
// could wrap.
bool CheckProcessArguments(JNIEnv* env, jbyteArray input, jint input_length, jbyteArray output,
                           jint output_offset, jint output_length) {
  if (IsNullReference(env, input)) {
    ThrowIllegalArgumentException(env, "input buffer can not be null");
    return false;
  }
  // In C++ an odd negative number has the remainder -1, so -1 is reported here as odd and only an
  // even value such as -2 reaches the negative test.
  if (input_length % 2 != 0) {
    ThrowIllegalArgumentException(env, "inputLength is not a multiple of 2");
    return false;
  }
  if (input_length < 0) {
    ThrowArrayIndexOutOfBoundsException(env, "inputLength is negative");
    return false;
  }
  // The length may be asked for only after the null test above. The output array follows the same
  // order.
  if (input_length > env->GetArrayLength(input)) {
    ThrowArrayIndexOutOfBoundsException(env, "inputLength is greater than the length of the input");
    return false;
  }
  if (IsNullReference(env, output)) {
    ThrowIllegalArgumentException(env, "output buffer can not be null");
    return false;
  }
  if (output_offset % 2 != 0) {
    ThrowIllegalArgumentException(env, "outputOffset is not a multiple of 2");
    return false;
  }
  if (output_length % 2 != 0) {
    ThrowIllegalArgumentException(env, "outputLength is not a multiple of 2");
    return false;
  }
  if (output_offset < 0) {
    ThrowArrayIndexOutOfBoundsException(env, "outputOffset is negative");
    return false;
  }
  if (output_length < 0) {
    ThrowArrayIndexOutOfBoundsException(env, "outputLength is negative");
    return false;
  }
  // Both values are known to be non-negative by now. For an array of 40 bytes, offset 20 with
  // length 22 is refused, and so is offset 42 with length 0, which would start past the end.
  if (!RangeWithinArray(output_offset, output_length, env->GetArrayLength(output))) {
    ThrowArrayIndexOutOfBoundsException(
        env, "outputLength + outputOffset is greater than the length of the output");
    return false;
  }
  // Two element copies of one array would each be written back whole, the
  // second undoing the first.
  if (env->IsSameObject(input, output)) {
    // IsSameObject compares the arrays themselves, since two JNI references to one array may
    // differ as values. As this is the last test, a call with the same array twice and a bad range
    // reports the range.
    ThrowIllegalArgumentException(env, "output buffer can not be the input buffer");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace osvi

using osvi::DecimatingStreamRecord;

extern "C" {

// Builds the record in stages: field ID, arena, decimator data, then state. A stage that fails
// returns 0 with a Java exception pending, so the Java side never sees a half-built handle.
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeNew(
    JNIEnv* env, jclass clazz, jint input_sample_rate, jint output_sample_rate,
    jint ideal_buffer_size) {
  if (!osvi::CheckRates(env, input_sample_rate, output_sample_rate, ideal_buffer_size)) return 0;
  // Owns the record until Release, so the early returns below free it along with whatever the
  // arena holds by then.
  osvi::ScopedNativeRecord<DecimatingStreamRecord, osvi::FreeRecord> record(
      osvi::NewNativeRecord<DecimatingStreamRecord>());
  if (record.get() == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate native decimator");
    return 0;
  }
  // The descriptor "I" asks for an int field. A field of that name with another type is not found,
  // which is why the error text names the type.
  record->write_pos_field = env->GetFieldID(clazz, "inputBufferWritePos", "I");
  if (record->write_pos_field == nullptr) {
    osvi::ThrowNoSuchFieldError(env, "DecimatingInputStream.inputBufferWritePos with type I");
    return 0;
  }
  // Has to come before PopulateDecimatorData and AllocDecimatorState, which both take their arrays
  // from this arena.
  osvi::InitHeapArena(&record->arena);
  osvi::DecimatorParams params;
  if (!osvi::ComputeDecimatorParams(input_sample_rate, output_sample_rate,
                                    osvi::kRatioPrecision, &params) ||
      osvi::PopulateDecimatorData(&params, &record->decimator_data, &record->arena) == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate native decimator data.");
    return 0;
  }
  // The state is sized from the finished data as well as from the pass size, so this step cannot
  // move above the previous one.
  if (osvi::AllocDecimatorState(ideal_buffer_size, &record->decimator_data,
                                &record->decimator_state, &record->arena) == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate native decimator state.");
    return 0;
  }
  // From here the Java object owns the record and must give the handle back to nativeClose.
  return osvi::RecordToHandle(record.Release());
}

// Decimates as much as the input and the output room allow. The return value is the number of
// bytes written; how much input is left over goes back through the Java object's write position.
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeProcess(
    JNIEnv* env, jobject stream, jlong handle, jbyteArray input, jint input_length,
    jbyteArray output, jint output_offset, jint output_length) {
  // A closed stream is reported before any argument is looked at, even when the arguments are
  // wrong too.
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return 0;
  if (!osvi::CheckProcessArguments(env, input, input_length, output, output_offset,
                                   output_length)) {
    return 0;
  }
  DecimatingStreamRecord* record = osvi::RecordFromHandle<DecimatingStreamRecord>(handle);
  osvi::ScopedByteElements input_bytes(env, input);
  if (input_bytes.get() == nullptr) return 0;  // the VM's OutOfMemoryError is pending
  osvi::ScopedByteElements output_bytes(env, output);
  if (output_bytes.get() == nullptr) return 0;
  // Samples are 16-bit little-endian, the byte order of every target.
  const uint32_t sample_count = static_cast<uint32_t>(input_length) / 2;
  uint32_t consumed = 0, produced = 0;
  osvi::DecimateAvailable(input_bytes.samples(), sample_count, &record->decimator_data,
                          &record->decimator_state, &consumed,
                          reinterpret_cast<int16_t*>(output_bytes.get() + output_offset),
                          static_cast<uint32_t>(output_length) / 2, &produced);
  // Unconsumed samples move to the front of the input elements, and the field receives their size
  // in bytes, where Java appends next. With 40 bytes given and 6 samples consumed, 28 bytes remain
  // and the position becomes 28.
  env->SetIntField(stream, record->write_pos_field,
                   osvi::KeepUnconsumedSamples(input_bytes.samples(), sample_count, consumed));
  // Comes after the move above, which changes the input elements too; committed earlier, the Java
  // array would keep the old order.
  input_bytes.Commit();
  output_bytes.Commit();
  // Not more than output_length, since the room was passed as half of it in samples, so the cast
  // to jint fits.
  return static_cast<jint>(produced * 2);
}

JNIEXPORT jint JNICALL
Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeGetExtraSamplesNeededInInput(
    JNIEnv* env, jclass clazz, jlong handle) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return 0;
  DecimatingStreamRecord* record = osvi::RecordFromHandle<DecimatingStreamRecord>(handle);
  // Reads the decimator's data and not its state, so the answer stays the same for the whole life
  // of a stream.
  return osvi::DecimatorExtraSamplesNeeded(&record->decimator_data);
}

JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeClose(
    JNIEnv* env, jclass clazz, jlong handle) {
  // Closing a handle of 0 does nothing and raises nothing. Any other handle may be passed here
  // once only, since the record is gone afterwards.
  if (handle == 0) return;
  osvi::FreeRecord(osvi::RecordFromHandle<DecimatingStreamRecord>(handle));
}

}  // extern "C"
