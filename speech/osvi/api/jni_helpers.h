// The frame that every JNI class of the library is built on: exception
// raising, class/field/constructor binding, native records behind `long`
// handles, global references, model-byte copies, audio-argument checks and
// the model-id string.
//
// How a class's JNI file uses it:
//   * Declare the entry point through jni_entry_points.h (the compiler then
//     checks the C signature against the Java declaration's static/instance
//     choice and argument types).
//   * Handle test first: `if (RejectClosedHandle(env, handle, "ZelvarEndpointer"))
//     return nullptr;` (IllegalStateException "<name> has been closed"), or
//     `RejectInvalidDataHandle` for the two data classes (NullPointerException
//     "<name> is not valid"). nativeClose with handle 0 simply returns.
//   * Then the arguments, in the class's fixed order; audio calls use
//     `CheckAudioArguments`, which raises the exception itself. Return 0 /
//     null / false as soon as a check raises: nothing has been touched yet.
//   * Then the work. Every raise goes through the Throw* helpers, which clear
//     whatever JNI error is pending first, so the caller sees our exception.
//   * Creation: allocate the record with `NewNativeRecord<T>()` (zeroed,
//     nothrow), copy model bytes with `CopyJavaBytesAligned`, bind result
//     classes once (`FindGlobalClassOrThrow`, `GetFieldIdsOrThrow`,
//     `GetVoidConstructorOrThrow`, `NewGlobalObjectOrThrow`) and keep the ids
//     and global references in the record. On any failure after the record
//     exists, release everything made so far (`ReleaseGlobalRef` on each
//     reference, the state, `FreeAlignedBytes`, `FreeNativeRecord`) and
//     return 0: hold the record in a `ScopedNativeRecord` whose release
//     function does that, and return `RecordToHandle(record.Release())` on
//     success.
//   * Array elements: take them with `ScopedByteElements` (released on every
//     return; `Commit()` copies the changes back).
//   * No C++ exception may cross the boundary: allocate with the nothrow
//     helpers here (or malloc/calloc), never plain `new`.
//   * Testing: testing/fake_jni_env.h runs a class's natives under the sanitizers and
//     on ARM; java/test/**/*Test.java run in a real JVM with -Xcheck:jni
//     against libosvi.so (a JNI warning fails the test). Broken classes for
//     binding-error tests come from one-line osvi_java_variant entries in
//     java/CMakeLists.txt.
#ifndef OSVI_API_JNI_HELPERS_H_
#define OSVI_API_JNI_HELPERS_H_

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace osvi {

// ---- Exceptions -------------------------------------------------------------
// Each raises the named java.lang exception with `message`. A JNI error that is
// already pending is cleared first (JNI forbids FindClass/ThrowNew with one
// pending, and ours is the one the caller must see). When the exception class
// itself cannot be found, the look-up's own error stays pending.
void ThrowOutOfMemoryError(JNIEnv* env, const char* message);
void ThrowNoClassDefFoundError(JNIEnv* env, const char* message);
void ThrowNoSuchFieldError(JNIEnv* env, const char* message);
void ThrowNoSuchMethodError(JNIEnv* env, const char* message);
void ThrowRuntimeException(JNIEnv* env, const char* message);
void ThrowNullPointerException(JNIEnv* env, const char* message);
void ThrowIllegalArgumentException(JNIEnv* env, const char* message);
void ThrowArrayIndexOutOfBoundsException(JNIEnv* env, const char* message);
void ThrowIllegalStateException(JNIEnv* env, const char* message);
void ThrowUnsupportedOperationException(JNIEnv* env, const char* message);

// The class by its slash-separated name (local reference), or null with
// NoClassDefFoundError whose message is `name`.
jclass FindClassOrThrow(JNIEnv* env, const char* name);

// True when `ref` is null or refers to null (a cleared weak reference).
bool IsNullReference(JNIEnv* env, jobject ref);

// ---- Native records and handles ----------------------------------------------
// One plain heap record per Java object, zero-filled, from a nothrow
// allocation; null when memory is exhausted.
template <typename Record>
Record* NewNativeRecord() {
  static_assert(std::is_trivially_default_constructible<Record>::value &&
                    std::is_trivially_destructible<Record>::value,
                "native records are plain structures");
  return static_cast<Record*>(std::calloc(1, sizeof(Record)));
}

inline void FreeNativeRecord(void* record) { std::free(record); }

// Frees a half-built record on every early return of a nativeNew: Release()
// hands the record over (for RecordToHandle) once it is complete. Free is
// the class's own release function, which must accept a record straight
// from NewNativeRecord; one that releases global references takes the
// JNIEnv too (void Free(JNIEnv*, Record*)), given to the guard with the
// record. Releasing a global reference is allowed with an exception pending,
// so the guard may run after the failure was raised.
template <typename Record, auto Free>
class ScopedNativeRecord {
 public:
  explicit ScopedNativeRecord(Record* record) : record_(record) {}
  ScopedNativeRecord(JNIEnv* env, Record* record) : env_(env), record_(record) {}
  ~ScopedNativeRecord() {
    if (record_ == nullptr) return;
    if constexpr (std::is_invocable_v<decltype(Free), JNIEnv*, Record*>) {
      Free(env_, record_);
    } else {
      Free(record_);
    }
  }
  ScopedNativeRecord(const ScopedNativeRecord&) = delete;
  ScopedNativeRecord& operator=(const ScopedNativeRecord&) = delete;

  Record* get() const { return record_; }
  Record* operator->() const { return record_; }
  Record* Release() {
    Record* record = record_;
    record_ = nullptr;
    return record;
  }

 private:
  JNIEnv* env_ = nullptr;
  Record* record_;
};

// The elements of a Java byte array while the guard lives. They are released
// with JNI_ABORT (nothing written back) unless Commit() was called; get() is
// null when the VM could not provide them, with its OutOfMemoryError
// pending.
class ScopedByteElements {
 public:
  ScopedByteElements(JNIEnv* env, jbyteArray array)
      : env_(env), array_(array), bytes_(env->GetByteArrayElements(array, nullptr)) {}
  ~ScopedByteElements() {
    if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_, bytes_, mode_);
  }
  ScopedByteElements(const ScopedByteElements&) = delete;
  ScopedByteElements& operator=(const ScopedByteElements&) = delete;

  jbyte* get() const { return bytes_; }
  int16_t* samples() const { return reinterpret_cast<int16_t*>(bytes_); }
  // The release copies the elements back into the array.
  void Commit() { mode_ = 0; }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* bytes_;
  jint mode_ = JNI_ABORT;
};

// The streams' input protocol: the `count - consumed` samples that were not
// consumed move to the front of the caller's array, where the Java side
// appends new input; returns their size in bytes (the write position).
jint KeepUnconsumedSamples(int16_t* samples, uint32_t count, uint32_t consumed);

// The record's address as the 64-bit handle Java keeps (0 = no object).
template <typename Record>
jlong RecordToHandle(Record* record) {
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(record));
}

template <typename Record>
Record* RecordFromHandle(jlong handle) {
  return reinterpret_cast<Record*>(static_cast<uintptr_t>(handle));
}

// Handle-0 rules. Each returns true when the handle is 0, after raising:
// IllegalStateException "<class_name> has been closed" (streams, endpointer,
// recognizer) or NullPointerException "<class_name> is not valid" (the two
// data classes).
bool RejectClosedHandle(JNIEnv* env, jlong handle, const char* class_name);
bool RejectInvalidDataHandle(JNIEnv* env, jlong handle, const char* class_name);

// Reading the handle of a data object from another class's nativeNew. The
// texts differ per class, so the caller supplies them.
struct DataHandleBinding {
  const char* class_name;  // slash-separated, e.g. "com/zelvar/speech/osvi/ZelvarHotwordData"
  const char* field_name;  // its `long` handle field
  // NoSuchFieldError text when the class is missing; null lets
  // FindClassOrThrow raise NoClassDefFoundError with the class name.
  const char* missing_class_message;
  const char* missing_field_message;  // NoSuchFieldError text
  const char* deleted_message;        // NullPointerException text for handle 0
};

// The data object's handle (non-zero), or 0 with an exception raised. The
// caller has already refused a null `data_object`.
jlong ReadDataHandleOrThrow(JNIEnv* env, jobject data_object, const DataHandleBinding& binding);

// ---- Binding result classes ---------------------------------------------------
struct JavaField {
  const char* name;
  const char* signature;
};

// The last '/'- or '$'-separated component: the name a nested class goes by
// in the library's messages ("...$ZelvarHotwordResult$HotwordResult" ->
// "HotwordResult").
const char* InnermostClassName(const char* class_name);

// Looks up `count` field ids in order into `ids`. The first missing one
// raises NoSuchFieldError "<Innermost>.<field> with type <signature>", where
// <Innermost> is InnermostClassName(class_name); returns false then.
bool GetFieldIdsOrThrow(JNIEnv* env, jclass clazz, const char* class_name, const JavaField* fields,
                        size_t count, jfieldID* ids);

// The "<init>" "()V" constructor, or null with NoSuchMethodError
// "void constructor for <display_name>".
jmethodID GetVoidConstructorOrThrow(JNIEnv* env, jclass clazz, const char* display_name);

// ---- Global references ---------------------------------------------------------
// A global reference to `local`, whose local reference is deleted; null when
// the VM refuses (nothing raised).
jobject PromoteToGlobalRef(JNIEnv* env, jobject local);

// FindClassOrThrow, held as a global reference. A refused global reference
// raises OutOfMemoryError "Failed to allocate global reference".
jclass FindGlobalClassOrThrow(JNIEnv* env, const char* name);

// A new object made with `constructor`, held as a global reference; on any
// failure OutOfMemoryError `oom_message` and null.
jobject NewGlobalObjectOrThrow(JNIEnv* env, jclass clazz, jmethodID constructor,
                               const char* oom_message);

// Deletes the global reference (if any) and nulls the slot.
template <typename Ref>
void ReleaseGlobalRef(JNIEnv* env, Ref* ref) {
  if (*ref != nullptr) env->DeleteGlobalRef(*ref);
  *ref = nullptr;
}

// ---- Model and configuration bytes ---------------------------------------------
// Size of the 16-aligned block that holds a copy of `length` bytes: rounded up
// to 16 and never below 16, so an empty array still gets a block (an empty
// model must fail as unparsable, not as an allocation failure).
size_t AlignedCopyBlockSize(size_t length);

// Copies the whole of a non-null array into a fresh 16-aligned heap block
// (padding zeroed); *length receives the array length. Null when the block
// cannot be allocated; nothing is raised, the caller raises its own text.
uint8_t* CopyJavaBytesAligned(JNIEnv* env, jbyteArray array, size_t* length);
void FreeAlignedBytes(uint8_t* bytes);

// Copies the whole array into a caller's block of at least its length (for
// copies that live in an arena).
void CopyJavaBytesInto(JNIEnv* env, jbyteArray array, uint8_t* dest);

// ---- Ranges and audio arguments ------------------------------------------------
// True when [offset, offset + length) lies in an array of `array_length`;
// negative values never fit. Computed in 64 bits, so it cannot wrap.
bool RangeWithinArray(int64_t offset, int64_t length, int64_t array_length);

enum AudioArgumentsCheck : int32_t {
  kAudioArgumentsOk = 0,
  kAudioBufferNull,
  kAudioStartByteOdd,
  kAudioLengthBytesOdd,
  kAudioRangeOutsideBuffer,
};

// The audio-argument tests in their fixed order: null array, odd startByte,
// odd lengthBytes, then the range. A negative startByte or lengthBytes fails
// the range test (ArrayIndexOutOfBoundsException "startByte + lengthBytes is
// over the end of the audioBuffer", the same in every class): such a range
// cannot lie inside the buffer, and it is refused before the array is read.
AudioArgumentsCheck ClassifyAudioArguments(bool buffer_is_null, jint start_byte,
                                           jint length_bytes, int64_t buffer_length);

// Runs the tests above on the Java arguments; on a failure raises its
// exception and returns false.
bool CheckAudioArguments(JNIEnv* env, jbyteArray audio_buffer, jint start_byte, jint length_bytes);

// Audio is read without copying back: the elements of the whole array,
// released with JNI_ABORT. `samples` points at startByte (even, so 2-aligned
// within the elements). Checked arguments only. ReleaseAudio is safe to call
// whatever AcquireAudio returned.
struct AudioElements {
  jbyte* elements;
  const int16_t* samples;
  int32_t sample_count;
};

// False with the VM's exception pending when the elements cannot be had.
bool AcquireAudio(JNIEnv* env, jbyteArray audio_buffer, jint start_byte, jint length_bytes,
                  AudioElements* audio);
void ReleaseAudio(JNIEnv* env, jbyteArray audio_buffer, AudioElements* audio);

// Copies the checked range [start_byte, start_byte + length_bytes) into
// `samples` (length_bytes / 2 of them), for callers with a buffer of their own.
void ReadAudioRegion(JNIEnv* env, jbyteArray audio_buffer, jint start_byte, jint length_bytes,
                     int16_t* samples);

// ---- Model id ---------------------------------------------------------------------
// The id's text ends at its first zero byte (or after `length` bytes). Bytes
// that are not well-formed UTF-8 become U+FFFD, one per maximal ill-formed
// subsequence; the text is built from UTF-16 units (NewString), so malformed
// bytes never reach NewStringUTF, which aborts the VM under CheckJNI. A
// well-formed id comes out unchanged. Writes at most `length` units into
// `units` and returns their number.
size_t DecodeModelIdUtf16(const uint8_t* id, size_t length, uint16_t* units);

// The Java string of a model id, or null with an exception raised
// (OutOfMemoryError "Failed to allocate model id string" or the VM's own).
jstring NewModelIdString(JNIEnv* env, const uint8_t* id, size_t length);

}  // namespace osvi

#endif  // OSVI_API_JNI_HELPERS_H_
