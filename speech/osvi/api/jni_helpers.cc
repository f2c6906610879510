/*
 * Gives JNI code its common steps: raising Java exceptions, looking up classes and members,
 * copying byte arrays, checking audio ranges and turning model ids into strings. The raising
 * functions all end in one routine, and the look-ups whose names end in OrThrow report failure by
 * null, 0 or false once an exception is pending, so callers must stop there. Audio has to pass
 * CheckAudioArguments before AcquireAudio or ReadAudioRegion, which do not repeat the range test,
 * and each AcquireAudio is paired with ReleaseAudio. Nothing is kept between calls: global
 * references and heap copies belong to the caller.
 */
#include "speech/osvi/api/jni_helpers.h"

#include <cstdio>
#include <cstring>

namespace osvi {
namespace {

void ThrowByClassName(JNIEnv* env, const char* class_name, const char* message) {
  if (env->ExceptionCheck()) env->ExceptionClear();
  jclass clazz = env->FindClass(class_name);
  if (clazz == nullptr) return;  // the look-up's NoClassDefFoundError stays pending
  env->ThrowNew(clazz, message);
  // DeleteLocalRef is among the few JNI calls allowed while an exception is pending, so it may
  // follow ThrowNew. Without it the class reference would occupy the local table until the native
  // method returns.
  env->DeleteLocalRef(clazz);
}

// "<a><b><c>" into a fixed buffer; the texts joined here are short names and
// fixed phrases, and truncation would only shorten a message.
struct JoinedText {
  char text[256];
};

// The buffer is returned by value, and callers pass its text straight to a Throw function. That
// temporary lives until the end of the full expression, so the pointer must not be stored for
// later use.
JoinedText Join(const char* a, const char* b, const char* c = "", const char* d = "",
                const char* e = "") {
  JoinedText joined;
  std::snprintf(joined.text, sizeof(joined.text), "%s%s%s%s%s", a, b, c, d, e);
  return joined;
}

}  // namespace

void ThrowOutOfMemoryError(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/OutOfMemoryError", message);
}
void ThrowNoClassDefFoundError(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/NoClassDefFoundError", message);
}
void ThrowNoSuchFieldError(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/NoSuchFieldError", message);
}
void ThrowNoSuchMethodError(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/NoSuchMethodError", message);
}
void ThrowRuntimeException(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/RuntimeException", message);
}
void ThrowNullPointerException(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/NullPointerException", message);
}
void ThrowIllegalArgumentException(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/IllegalArgumentException", message);
}
void ThrowArrayIndexOutOfBoundsException(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/ArrayIndexOutOfBoundsException", message);
}
void ThrowIllegalStateException(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/IllegalStateException", message);
}
void ThrowUnsupportedOperationException(JNIEnv* env, const char* message) {
  ThrowByClassName(env, "java/lang/UnsupportedOperationException", message);
}

jclass FindClassOrThrow(JNIEnv* env, const char* name) {
  jclass clazz = env->FindClass(name);
  if (clazz == nullptr) ThrowNoClassDefFoundError(env, name);
  return clazz;
}

bool IsNullReference(JNIEnv* env, jobject ref) {
  return ref == nullptr || env->IsSameObject(ref, nullptr) == JNI_TRUE;
}

bool RejectClosedHandle(JNIEnv* env, jlong handle, const char* class_name) {
  if (handle != 0) return false;
  ThrowIllegalStateException(env, Join(class_name, " has been closed").text);
  return true;
}

bool RejectInvalidDataHandle(JNIEnv* env, jlong handle, const char* class_name) {
  if (handle != 0) return false;
  ThrowNullPointerException(env, Join(class_name, " is not valid").text);
  return true;
}

jlong ReadDataHandleOrThrow(JNIEnv* env, jobject data_object, const DataHandleBinding& binding) {
  jclass clazz = nullptr;
  if (binding.missing_class_message == nullptr) {
    clazz = FindClassOrThrow(env, binding.class_name);
    if (clazz == nullptr) return 0;
  } else {
    clazz = env->FindClass(binding.class_name);
    if (clazz == nullptr) {
      ThrowNoSuchFieldError(env, binding.missing_class_message);
      return 0;
    }
  }
  jfieldID field = env->GetFieldID(clazz, binding.field_name, "J");
  // One delete here serves both outcomes of the field look-up, as it is permitted with an
  // exception pending. The field ID is not a reference and stays usable, because data_object keeps
  // its class loaded.
  env->DeleteLocalRef(clazz);
  if (field == nullptr) {
    ThrowNoSuchFieldError(env, binding.missing_field_message);
    return 0;
  }
  jlong handle = env->GetLongField(data_object, field);
  // A zero field falls through to the return, so a result of 0 means an exception is pending on
  // every path.
  if (handle == 0) ThrowNullPointerException(env, binding.deleted_message);
  return handle;
}

// Each separator moves the start just past itself, so "a/B$C" yields first "B$C" and then "C". A
// name without separators comes back whole. The result points into the argument and lives no
// longer than it.
const char* InnermostClassName(const char* class_name) {
  const char* innermost = class_name;
  for (const char* p = class_name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '$') innermost = p + 1;
  }
  return innermost;
}

bool GetFieldIdsOrThrow(JNIEnv* env, jclass clazz, const char* class_name, const JavaField* fields,
                        size_t count, jfieldID* ids) {
  for (size_t i = 0; i < count; ++i) {
    ids[i] = env->GetFieldID(clazz, fields[i].name, fields[i].signature);
    // The loop must stop at the first miss, since GetFieldID may not be called with an exception
    // pending. Entries of ids after that index are left unwritten.
    if (ids[i] == nullptr) {
      ThrowNoSuchFieldError(env, Join(InnermostClassName(class_name), ".", fields[i].name,
                                      " with type ", fields[i].signature)
                                     .text);
      return false;
    }
  }
  return true;
}

jmethodID GetVoidConstructorOrThrow(JNIEnv* env, jclass clazz, const char* display_name) {
  jmethodID constructor = env->GetMethodID(clazz, "<init>", "()V");
  if (constructor == nullptr) {
    ThrowNoSuchMethodError(env, Join("void constructor for ", display_name).text);
  }
  return constructor;
}

jobject PromoteToGlobalRef(JNIEnv* env, jobject local) {
  if (local == nullptr) return nullptr;
  jobject global = env->NewGlobalRef(local);
  // The local reference is deleted even if the VM refused the global one, so callers must not
  // touch it after this call.
  env->DeleteLocalRef(local);
  return global;
}

jclass FindGlobalClassOrThrow(JNIEnv* env, const char* name) {
  jclass local = FindClassOrThrow(env, name);
  // Returning here keeps the NoClassDefFoundError; going on would replace it with the
  // OutOfMemoryError below.
  if (local == nullptr) return nullptr;
  jclass global = static_cast<jclass>(PromoteToGlobalRef(env, local));
  if (global == nullptr) ThrowOutOfMemoryError(env, "Failed to allocate global reference");
  return global;
}

jobject NewGlobalObjectOrThrow(JNIEnv* env, jclass clazz, jmethodID constructor,
                               const char* oom_message) {
  jobject local = env->NewObject(clazz, constructor);
  // Stays null when allocation fails, when the constructor raises and when the global reference is
  // refused, so a single test at the end covers all three.
  jobject global = nullptr;
  // A constructor that raised leaves a half-made object: drop it.
  if (local != nullptr && !env->ExceptionCheck()) {
    global = PromoteToGlobalRef(env, local);
  } else if (local != nullptr) {
    env->DeleteLocalRef(local);
  }
  if (global == nullptr) ThrowOutOfMemoryError(env, oom_message);
  return global;
}

size_t AlignedCopyBlockSize(size_t length) {
  constexpr size_t kAlign = 16;
  if (length <= kAlign) return kAlign;
  // For 17 bytes the remainder is 1 and 15 are added, giving 32; 32 bytes stay 32.
  size_t remainder = length % kAlign;
  // A Java array holds at most 2^31 - 1 bytes, so this cannot wrap even with
  // a 32-bit size_t.
  return remainder == 0 ? length : length + (kAlign - remainder);
}

uint8_t* CopyJavaBytesAligned(JNIEnv* env, jbyteArray array, size_t* length) {
  jsize array_length = env->GetArrayLength(array);
  size_t bytes = array_length > 0 ? static_cast<size_t>(array_length) : 0;
  size_t block_size = AlignedCopyBlockSize(bytes);
  void* block = nullptr;
  if (posix_memalign(&block, 16, block_size) != 0) return nullptr;
  uint8_t* copy = static_cast<uint8_t*>(block);
  // Only the tail is cleared: a 20-byte array gets a 32-byte block with bytes 20 to 31 zeroed. For
  // an empty array this clears the whole 16-byte block.
  std::memset(copy + bytes, 0, block_size - bytes);
  if (bytes > 0) env->GetByteArrayRegion(array, 0, array_length, reinterpret_cast<jbyte*>(copy));
  *length = bytes;
  return copy;
}

// Blocks from posix_memalign are released with plain free, which accepts null, so cleanup may call
// this for a copy that was never made.
void FreeAlignedBytes(uint8_t* bytes) { std::free(bytes); }

void CopyJavaBytesInto(JNIEnv* env, jbyteArray array, uint8_t* dest) {
  jsize array_length = env->GetArrayLength(array);
  if (array_length > 0) {
    env->GetByteArrayRegion(array, 0, array_length, reinterpret_cast<jbyte*>(dest));
  }
}

bool RangeWithinArray(int64_t offset, int64_t length, int64_t array_length) {
  // An empty range at the very end fits: offset 10 and length 0 pass for an array of 10, while
  // offset 10 and length 1 do not.
  return offset >= 0 && length >= 0 && offset + length <= array_length;
}

AudioArgumentsCheck ClassifyAudioArguments(bool buffer_is_null, jint start_byte,
                                           jint length_bytes, int64_t buffer_length) {
  if (buffer_is_null) return kAudioBufferNull;
  // The remainder of a negative odd number is -1, so comparing with 0 catches it too. A start of
  // -2 passes here and is refused by the range test.
  if (start_byte % 2 != 0) return kAudioStartByteOdd;
  if (length_bytes % 2 != 0) return kAudioLengthBytesOdd;
  if (!RangeWithinArray(start_byte, length_bytes, buffer_length)) return kAudioRangeOutsideBuffer;
  return kAudioArgumentsOk;
}

bool CheckAudioArguments(JNIEnv* env, jbyteArray audio_buffer, jint start_byte,
                         jint length_bytes) {
  bool is_null = IsNullReference(env, audio_buffer);
  // GetArrayLength must not receive null. The 0 used instead has no effect, because the null test
  // comes first in the classification.
  int64_t buffer_length = is_null ? 0 : env->GetArrayLength(audio_buffer);
  switch (ClassifyAudioArguments(is_null, start_byte, length_bytes, buffer_length)) {
    case kAudioArgumentsOk:
      return true;
    case kAudioBufferNull:
      ThrowIllegalArgumentException(env, "audio buffer must not be null");
      return false;
    case kAudioStartByteOdd:
      ThrowIllegalArgumentException(env, "startByte is not 2 byte aligned to sample size");
      return false;
    case kAudioLengthBytesOdd:
      ThrowIllegalArgumentException(env, "lengthBytes is not a multiple of 2");
      return false;
    case kAudioRangeOutsideBuffer:
      ThrowArrayIndexOutOfBoundsException(
          env, "startByte + lengthBytes is over the end of the audioBuffer");
      return false;
  }
  return false;
}

bool AcquireAudio(JNIEnv* env, jbyteArray audio_buffer, jint start_byte, jint length_bytes,
                  AudioElements* audio) {
  // The VM may pin the array or copy it, and either way the whole array is covered, so the cost of
  // a copy follows the array's size rather than the requested range.
  audio->elements = env->GetByteArrayElements(audio_buffer, nullptr);
  if (audio->elements == nullptr) {
    audio->samples = nullptr;
    audio->sample_count = 0;
    // A VM may hand out no elements for an empty array without raising; an
    // empty range then has nothing to read and is no failure.
    return length_bytes == 0 && !env->ExceptionCheck();
  }
  // VMs lay array data out at 4-byte alignment or better, and startByte is
  // even, so the samples are 2-aligned.
  audio->samples = reinterpret_cast<const int16_t*>(audio->elements + start_byte);
  audio->sample_count = length_bytes / 2;
  return true;
}

void ReleaseAudio(JNIEnv* env, jbyteArray audio_buffer, AudioElements* audio) {
  if (audio->elements != nullptr) {
    env->ReleaseByteArrayElements(audio_buffer, audio->elements, JNI_ABORT);
  }
  // Clearing the fields makes a second release do nothing.
  audio->elements = nullptr;
  audio->samples = nullptr;
  audio->sample_count = 0;
}

void ReadAudioRegion(JNIEnv* env, jbyteArray audio_buffer, jint start_byte, jint length_bytes,
                     int16_t* samples) {
  if (length_bytes <= 0) return;
  // The bytes are copied as they stand, so each sample is read in the machine's own byte order.
  env->GetByteArrayRegion(audio_buffer, start_byte, length_bytes, reinterpret_cast<jbyte*>(samples));
}

namespace {

constexpr uint16_t kReplacementCharacter = 0xFFFD;

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// For a lead byte: the number of continuation bytes and the allowed range of
// the first one (which rules out overlong forms, surrogates and values above
// U+10FFFF). Returns false for bytes that cannot start a sequence.
bool LeadByteRule(uint8_t lead, int* continuations, uint8_t* first_min, uint8_t* first_max) {
  *first_min = 0x80;
  *first_max = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms: C1 BF would decode to
  // 0x7F, which needs one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    *continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    *continuations = 2;
    // E0 A0 80 is U+0800, the first value that needs three bytes.
    if (lead == 0xE0) *first_min = 0xA0;
    // ED 9F BF is U+D7FF, the last value before the surrogates.
    if (lead == 0xED) *first_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    *continuations = 3;
    // F0 90 80 80 is U+10000, the first value that needs four bytes.
    if (lead == 0xF0) *first_min = 0x90;
    // F4 8F BF BF is U+10FFFF, the highest code point.
    if (lead == 0xF4) *first_max = 0x8F;
  } else {
    return false;
  }
  return true;
}

}  // namespace

size_t DecodeModelIdUtf16(const uint8_t* id, size_t length, uint16_t* units) {
  size_t end = 0;
  while (end < length && id[end] != 0) ++end;
  size_t out = 0;
  size_t i = 0;
  while (i < end) {
    uint8_t lead = id[i];
    if (lead < 0x80) {
      units[out++] = lead;
      ++i;
      continue;
    }
    int continuations = 0;
    uint8_t first_min = 0;
    uint8_t first_max = 0;
    if (!LeadByteRule(lead, &continuations, &first_min, &first_max)) {
      units[out++] = kReplacementCharacter;
      ++i;
      continue;
    }
    // The shift leaves a mask of 0x1F, 0x0F or 0x07 for one, two or three continuation bytes,
    // which strips the length marker from the lead.
    uint32_t code_point = lead & (0x3F >> continuations);
    size_t next = i + 1;
    bool complete = true;
    for (int k = 0; k < continuations; ++k, ++next) {
      // The bound is tested before the byte is read, so a sequence cut off by the end of the text
      // counts as incomplete.
      bool in_range = next < end && IsContinuation(id[next]) &&
                      (k != 0 || (id[next] >= first_min && id[next] <= first_max));
      if (!in_range) {
        complete = false;
        break;
      }
      // Each continuation adds six bits: for C3 A9, the lead gives 3, and (3 << 6) | 0x29 is 0xE9.
      code_point = (code_point << 6) | (id[next] & 0x3F);
    }
    if (!complete) {
      // The lead and the valid continuations read so far form one maximal
      // ill-formed subsequence; decoding resumes at the offending byte.
      units[out++] = kReplacementCharacter;
      // next is at least i + 1, so the loop always advances. E2 82 41 gives one U+FFFD and then
      // "A", as 41 is read again as a lead.
      i = next;
      continue;
    }
    if (code_point >= 0x10000) {
      // U+1F600 becomes 0xF600 here, whose upper bits 0x3D and lower bits 0x200 give the pair D83D
      // DE00. Four bytes thus make two units, within the room of one unit per byte.
      code_point -= 0x10000;
      units[out++] = static_cast<uint16_t>(0xD800 + (code_point >> 10));
      units[out++] = static_cast<uint16_t>(0xDC00 + (code_point & 0x3FF));
    } else {
      units[out++] = static_cast<uint16_t>(code_point);
    }
    i = next;
  }
  return out;
}

jstring NewModelIdString(JNIEnv* env, const uint8_t* id, size_t length) {
  // Each byte yields at most one UTF-16 unit (a 4-byte sequence yields two).
  constexpr size_t kStackUnits = 256;
  uint16_t stack_units[kStackUnits];
  uint16_t* units = stack_units;
  size_t text_bytes = 0;
  while (text_bytes < length && id[text_bytes] != 0) ++text_bytes;
  // The length is measured up to the first zero byte, so padding after a short id does not force a
  // heap buffer.
  if (text_bytes > kStackUnits) {
    // NewString takes a signed 32-bit count. The limit also keeps the byte size below at
    // 4294967294 or less, which fits a 32-bit size_t.
    if (text_bytes > static_cast<size_t>(INT32_MAX)) {
      ThrowOutOfMemoryError(env, "Failed to allocate model id string");
      return nullptr;
    }
    units = static_cast<uint16_t*>(std::malloc(text_bytes * sizeof(uint16_t)));
    if (units == nullptr) {
      ThrowOutOfMemoryError(env, "Failed to allocate model id string");
      return nullptr;
    }
  }
  size_t count = DecodeModelIdUtf16(id, text_bytes, units);
  jstring text = env->NewString(reinterpret_cast<const jchar*>(units), static_cast<jsize>(count));
  // NewString has copied the units, and the buffer is freed even if it returned null.
  if (units != stack_units) std::free(units);
  return text;
}

jint KeepUnconsumedSamples(int16_t* samples, uint32_t count, uint32_t consumed) {
  // The comparison keeps the unsigned subtraction from wrapping; a consumed value above count
  // leaves 0 samples.
  const uint32_t left = consumed < count ? count - consumed : 0;
  // The ranges can overlap, which memcpy does not allow. With count 500 and consumed 160, samples
  // 160 to 499 move to 0 to 339 and the result is 680 bytes.
  if (consumed > 0 && left > 0) std::memmove(samples, samples + consumed, left * sizeof(int16_t));
  return static_cast<jint>(left * 2);
}

}  // namespace osvi
