// Test-only natives of com.zelvar.speech.osvi.testing.FrameProbe: each one
// drives a piece of the JNI frame from a real JVM, so the frame's exception
// classes, texts and array handling are checked before any class uses them.
// Built into libosvi_frame_probe.so, never into libosvi.so.
#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "speech/osvi/api/jni_helpers.h"

namespace {

using osvi::JavaField;

// Copies the characters out and releases them at once, so callers hold no VM memory when they go
// on to raise an exception. A null jstring gives the same empty string as an empty one, so a
// caller that must tell the two apart tests the reference itself, as readDataHandle and allocate
// do.
std::string ToStdString(JNIEnv* env, jstring text) {
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  std::string copy(chars);
  env->ReleaseStringUTFChars(text, chars);
  return copy;
}

// A plain record like the classes keep behind their handles.
struct ProbeRecord {
  // recordIsZeroed sets this to 1 after its check, so a second check of the same record answers
  // false.
  int64_t counter;
  int32_t flags;
  void* pointer;
  uint8_t bytes[40];
};

// Keeps a weak global reference between calls from Java, so a test can drop its target and ask
// later whether it is gone. The record owns the reference, and deleteWeakReference gives back
// both.
struct WeakReferenceRecord {
  jweak ref;
};

typedef void (*ThrowFunction)(JNIEnv*, const char*);
// Java picks a function by its index here, so the order is part of the contract with the Java
// tests: 0 raises OutOfMemoryError, 8 IllegalStateException. Add new entries at the end.
const ThrowFunction kThrowFunctions[] = {
    osvi::ThrowOutOfMemoryError,          osvi::ThrowNoClassDefFoundError,
    osvi::ThrowNoSuchFieldError,          osvi::ThrowNoSuchMethodError,
    osvi::ThrowRuntimeException,          osvi::ThrowNullPointerException,
    osvi::ThrowIllegalArgumentException,  osvi::ThrowArrayIndexOutOfBoundsException,
    osvi::ThrowIllegalStateException,     osvi::ThrowUnsupportedOperationException,
};
// Ten entries make 0 to 9 the valid indexes. It is an int so that it compares with a signed jint,
// and a negative index is caught by its own test.
constexpr int kThrowFunctionCount = sizeof(kThrowFunctions) / sizeof(kThrowFunctions[0]);

// An index outside the table returns with nothing pending, so the Java call ends normally and a
// test expecting an exception fails there.
void RaiseNumbered(JNIEnv* env, jint which, jstring message) {
  if (which < 0 || which >= kThrowFunctionCount) return;
  std::string text = ToStdString(env, message);
  kThrowFunctions[which](env, text.c_str());
}

// Null means that NewShortArray failed and left the VM's exception pending. A count of 0 gives an
// empty array, not null, and skips the copy because the data pointer of an empty vector may be
// null.
jshortArray ToShortArray(JNIEnv* env, const int16_t* samples, jint count) {
  jshortArray result = env->NewShortArray(count);
  if (result != nullptr && count > 0) {
    env->SetShortArrayRegion(result, 0, count, reinterpret_cast<const jshort*>(samples));
  }
  return result;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_raise(JNIEnv* env, jclass,
                                                                            jint which,
                                                                            jstring message) {
  RaiseNumbered(env, which, message);
}

// Leaves the VM's own NoSuchFieldError pending, as a failed look-up does,
// before raising ours.
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_raiseAfterFailedLookUp(
    JNIEnv* env, jclass clazz, jint which, jstring message) {
  // The text has to be read before the failing look-up: GetStringUTFChars is not among the calls
  // JNI allows while an exception is pending.
  std::string text = ToStdString(env, message);
  jfieldID missing = env->GetFieldID(clazz, "noSuchField", "I");
  if (missing != nullptr || !env->ExceptionCheck()) return;  // the probe's premise failed
  // Unlike in RaiseNumbered, an index outside the table returns here with the VM's
  // NoSuchFieldError still pending.
  if (which < 0 || which >= kThrowFunctionCount) return;
  kThrowFunctions[which](env, text.c_str());
}

// The name reaches the VM as given, so it needs slashes, as in "java/lang/String".
JNIEXPORT jclass JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_findClass(JNIEnv* env,
                                                                                  jclass,
                                                                                  jstring name) {
  std::string text = ToStdString(env, name);
  return osvi::FindClassOrThrow(env, text.c_str());
}

// `ref` arrives as an ordinary local reference, so this covers plain null and non-null. A
// reference whose target has been collected needs weakReferenceIsNull.
JNIEXPORT jboolean JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_isNullReference(
    JNIEnv* env, jclass, jobject ref) {
  return osvi::IsNullReference(env, ref) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_newWeakReference(
    JNIEnv* env, jclass, jobject target) {
  WeakReferenceRecord* record = osvi::NewNativeRecord<WeakReferenceRecord>();
  if (record == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate probe record");
    return 0;
  }
  // This may be null, for example for a null target. The record is still handed out, which is why
  // deleteWeakReference tests `ref` before deleting it.
  record->ref = env->NewWeakGlobalRef(target);
  return osvi::RecordToHandle(record);
}

JNIEXPORT jboolean JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_weakReferenceIsNull(
    JNIEnv* env, jclass, jlong handle) {
  WeakReferenceRecord* record = osvi::RecordFromHandle<WeakReferenceRecord>(handle);
  // A jweak keeps its non-null value after its target is collected, so comparing it with nullptr
  // would not show that the object is gone.
  return osvi::IsNullReference(env, record->ref) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_deleteWeakReference(
    JNIEnv* env, jclass, jlong handle) {
  if (handle == 0) return;
  WeakReferenceRecord* record = osvi::RecordFromHandle<WeakReferenceRecord>(handle);
  // The reference goes before the record, which holds the only copy of it.
  if (record->ref != nullptr) env->DeleteWeakGlobalRef(record->ref);
  osvi::FreeNativeRecord(record);
}

// Runs the argument check alone, without fetching samples, so ranges at the limits can be tried
// apart from the two read paths.
JNIEXPORT jboolean JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_checkAudio(
    JNIEnv* env, jclass, jbyteArray audio, jint start_byte, jint length_bytes) {
  return osvi::CheckAudioArguments(env, audio, start_byte, length_bytes) ? JNI_TRUE : JNI_FALSE;
}

// Checks the arguments, then reads the samples through the array elements
// (released without copy-back) and, when `scribble` is set, writes over the
// elements before releasing them: the Java array must not change.
JNIEXPORT jshortArray JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_readAudioElements(
    JNIEnv* env, jclass, jbyteArray audio, jint start_byte, jint length_bytes, jboolean scribble) {
  if (!osvi::CheckAudioArguments(env, audio, start_byte, length_bytes)) return nullptr;
  osvi::AudioElements elements;
  if (!osvi::AcquireAudio(env, audio, start_byte, length_bytes, &elements)) return nullptr;
  // The samples are copied out here because the pointers are dead after ReleaseAudio and because
  // scribbling would spoil them. The returned array therefore holds the real audio in both modes.
  std::vector<int16_t> samples(elements.samples, elements.samples + elements.sample_count);
  if (scribble) {
    // Fills the whole array, not just the requested range, so a copy-back would show in every byte
    // that was not already 0x5A.
    std::memset(elements.elements, 0x5A, static_cast<size_t>(env->GetArrayLength(audio)));
  }
  osvi::ReleaseAudio(env, audio, &elements);
  return ToShortArray(env, samples.data(), static_cast<jint>(samples.size()));
}

JNIEXPORT jshortArray JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_readAudioRegion(
    JNIEnv* env, jclass, jbyteArray audio, jint start_byte, jint length_bytes) {
  if (!osvi::CheckAudioArguments(env, audio, start_byte, length_bytes)) return nullptr;
  // The check above has to come first: a length of -2 would turn into a huge size_t here. A length
  // of 6 bytes makes room for 3 samples.
  std::vector<int16_t> samples(static_cast<size_t>(length_bytes / 2));
  osvi::ReadAudioRegion(env, audio, start_byte, length_bytes, samples.data());
  return ToShortArray(env, samples.data(), static_cast<jint>(samples.size()));
}

// The handle owns the record until closeRecord. No field is set here, so the zeros that
// recordIsZeroed looks for must come from NewNativeRecord itself.
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_newRecord(JNIEnv* env,
                                                                                 jclass) {
  ProbeRecord* record = osvi::NewNativeRecord<ProbeRecord>();
  if (record == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate probe record");
    return 0;
  }
  return osvi::RecordToHandle(record);
}

JNIEXPORT jboolean JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_recordIsZeroed(
    JNIEnv* env, jclass, jlong handle) {
  if (osvi::RejectClosedHandle(env, handle, "FrameProbe")) return JNI_FALSE;
  ProbeRecord* record = osvi::RecordFromHandle<ProbeRecord>(handle);
  static const ProbeRecord kZero = {};
  // Fields are compared one by one because the struct can have padding, which need not be zero:
  // with 8-byte pointers, `flags` ends at byte 12 and `pointer` starts at byte 16.
  bool zeroed = record->counter == 0 && record->flags == 0 && record->pointer == nullptr &&
                std::memcmp(record->bytes, kZero.bytes, sizeof(kZero.bytes)) == 0;
  record->counter = 1;  // a second test sees a used record
  return zeroed ? JNI_TRUE : JNI_FALSE;
}

// Zero is accepted and does nothing. Any other handle must be live and is dead afterwards.
// `pointer` is not followed or freed.
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_closeRecord(JNIEnv*, jclass,
                                                                                  jlong handle) {
  if (handle == 0) return;
  osvi::FreeNativeRecord(osvi::RecordFromHandle<ProbeRecord>(handle));
}

JNIEXPORT jboolean JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_requireOpen(
    JNIEnv* env, jclass, jlong handle, jstring class_name) {
  std::string name = ToStdString(env, class_name);
  // The helper answers true when it rejects the handle, so the result is turned round: true means
  // open.
  return osvi::RejectClosedHandle(env, handle, name.c_str()) ? JNI_FALSE : JNI_TRUE;
}

// The same probe for the check that data classes such as ZelvarEndpointerData use, where
// ZelvarEndpointer uses RejectClosedHandle.
JNIEXPORT jboolean JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_requireValidData(
    JNIEnv* env, jclass, jlong handle, jstring class_name) {
  std::string name = ToStdString(env, class_name);
  return osvi::RejectInvalidDataHandle(env, handle, name.c_str()) ? JNI_FALSE : JNI_TRUE;
}

// An instance made without running a constructor (the data classes'
// constructors need their natives); `field_name` may be null.
JNIEXPORT jobject JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_allocate(
    JNIEnv* env, jclass, jstring class_name, jstring field_name, jlong value) {
  std::string name = ToStdString(env, class_name);
  jclass clazz = osvi::FindClassOrThrow(env, name.c_str());
  if (clazz == nullptr) return nullptr;
  // With no constructor run, every field has its default, so a long handle field reads 0 until it
  // is set below. That lets a test build an object that looks closed.
  jobject object = env->AllocObject(clazz);
  if (object != nullptr && field_name != nullptr) {
    std::string field = ToStdString(env, field_name);
    // "J" finds only a long field. For any other name or type GetFieldID returns null and leaves
    // NoSuchFieldError pending for Java.
    jfieldID id = env->GetFieldID(clazz, field.c_str(), "J");
    if (id == nullptr) return nullptr;
    // The value is stored unchecked, so a test can plant any number as a handle.
    env->SetLongField(object, id, value);
  }
  return object;
}

JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_readDataHandle(
    JNIEnv* env, jclass, jobject data, jobjectArray texts) {
  // texts: class name, field name, missing-class text (may be null),
  // missing-field text, deleted text.
  std::string parts[5];
  bool present[5];
  for (int i = 0; i < 5; ++i) {
    jstring text = static_cast<jstring>(env->GetObjectArrayElement(texts, i));
    // Noted before the conversion, because ToStdString hides the difference between a null text
    // and an empty one.
    present[i] = text != nullptr;
    parts[i] = ToStdString(env, text);
    if (text != nullptr) env->DeleteLocalRef(text);
  }
  // The binding borrows its pointers from `parts`, which must outlive the call below. A null third
  // member stands for a binding without a missing-class text.
  osvi::DataHandleBinding binding = {parts[0].c_str(), parts[1].c_str(),
                                     present[2] ? parts[2].c_str() : nullptr, parts[3].c_str(),
                                     parts[4].c_str()};
  return osvi::ReadDataHandleOrThrow(env, data, binding);
}

// Binds a result class the way a class's nativeNew does: the class as a
// global reference, its field ids in order, its void constructor, one object
// held globally. Returns a local reference to that object (to the class when
// `constructor_name` is null: fields only), or null with the binding's
// exception, and releases the global references.
JNIEXPORT jobject JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_bindResultClass(
    JNIEnv* env, jclass, jstring class_name, jobjectArray field_names, jobjectArray signatures,
    jstring constructor_name, jstring oom_message) {
  std::string name = ToStdString(env, class_name);
  // Becomes empty when the name is null, so the fields-only case is decided further down on
  // `constructor_name` itself.
  std::string display = ToStdString(env, constructor_name);
  std::string oom = ToStdString(env, oom_message);
  // Only the names are counted, so `signatures` must have at least as many entries.
  jsize count = env->GetArrayLength(field_names);
  std::vector<std::string> names(static_cast<size_t>(count));
  std::vector<std::string> sigs(static_cast<size_t>(count));
  std::vector<JavaField> fields(static_cast<size_t>(count));
  for (jsize i = 0; i < count; ++i) {
    jstring field = static_cast<jstring>(env->GetObjectArrayElement(field_names, i));
    jstring sig = static_cast<jstring>(env->GetObjectArrayElement(signatures, i));
    names[static_cast<size_t>(i)] = ToStdString(env, field);
    sigs[static_cast<size_t>(i)] = ToStdString(env, sig);
    // Dropping both references on each turn keeps the number of live local references constant
    // however many fields are bound; JNI promises room for only 16.
    env->DeleteLocalRef(field);
    env->DeleteLocalRef(sig);
  }
  // Each entry borrows pointers into `names` and `sigs`, so neither vector may change until the
  // field look-up is done.
  for (size_t i = 0; i < fields.size(); ++i) fields[i] = {names[i].c_str(), sigs[i].c_str()};

  jobject result = nullptr;
  jobject global_object = nullptr;
  std::vector<jfieldID> ids(fields.size());
  jclass global_class = osvi::FindGlobalClassOrThrow(env, name.c_str());
  // Nothing is held globally yet, so this can return directly. Later failures must go through the
  // releases at the end.
  if (global_class == nullptr) return nullptr;
  bool bound = osvi::GetFieldIdsOrThrow(env, global_class, name.c_str(), fields.data(),
                                        fields.size(), ids.data());
  if (bound && constructor_name == nullptr) {
    result = env->NewLocalRef(global_class);  // a class bound for its fields only
  } else if (bound) {
    jmethodID constructor = osvi::GetVoidConstructorOrThrow(env, global_class, display.c_str());
    if (constructor != nullptr) {
      global_object = osvi::NewGlobalObjectOrThrow(env, global_class, constructor, oom.c_str());
      // The local reference is taken while the global one still holds the object. Once the global
      // is released, this is what keeps the object alive for the return to Java.
      if (global_object != nullptr) result = env->NewLocalRef(global_object);
    }
  }
  // Runs on success and on failure alike. After a failure the binding's exception is still
  // pending, and DeleteGlobalRef is among the calls JNI allows then.
  osvi::ReleaseGlobalRef(env, &global_object);
  osvi::ReleaseGlobalRef(env, &global_class);
  return result;
}

JNIEXPORT jstring JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_modelIdString(
    JNIEnv* env, jclass, jbyteArray id_bytes) {
  // An exactly sized heap copy, so reading past the id would be caught by a
  // memory checker.
  jsize length = env->GetArrayLength(id_bytes);
  // An empty id still asks for 1 byte, because malloc(0) may return null and would look like a
  // failed allocation.
  uint8_t* id = static_cast<uint8_t*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (id == nullptr) return nullptr;
  env->GetByteArrayRegion(id_bytes, 0, length, reinterpret_cast<jbyte*>(id));
  // The length is passed on its own because the id bytes carry no terminator.
  jstring text = osvi::NewModelIdString(env, id, static_cast<size_t>(length));
  std::free(id);
  return text;
}

// Copies a model array; returns {address mod 16, length, block size, copy
// equals the array, padding zeroed} as longs.
JNIEXPORT jlongArray JNICALL Java_com_zelvar_speech_osvi_testing_FrameProbe_copyModel(
    JNIEnv* env, jclass, jbyteArray model) {
  size_t length = 0;
  uint8_t* copy = osvi::CopyJavaBytesAligned(env, model, &length);
  if (copy == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate internal data buffer");
    return nullptr;
  }
  size_t block = osvi::AlignedCopyBlockSize(length);
  std::vector<jbyte> original(length);
  // A second, separate read of the Java array, so the comparison does not depend on the copy being
  // tested.
  if (length > 0) env->GetByteArrayRegion(model, 0, static_cast<jsize>(length), original.data());
  bool equal = length == 0 || std::memcmp(original.data(), copy, length) == 0;
  bool padding_zero = true;
  // Looks at bytes `length` to `block` - 1. When the two are equal there is no padding and the
  // answer stays true.
  for (size_t i = length; i < block; ++i) padding_zero = padding_zero && copy[i] == 0;
  // The Java test reads these by position. They are collected before the copy is freed, and a
  // 16-byte aligned address gives 0 in the first.
  jlong facts[5] = {static_cast<jlong>(reinterpret_cast<uintptr_t>(copy) % 16),
                    static_cast<jlong>(length), static_cast<jlong>(block), equal ? 1 : 0,
                    padding_zero ? 1 : 0};
  // Freed before the result array is allocated, so a failure there cannot leak the copy.
  osvi::FreeAlignedBytes(copy);
  jlongArray result = env->NewLongArray(5);
  if (result != nullptr) env->SetLongArrayRegion(result, 0, 5, facts);
  return result;
}

}  // extern "C"
