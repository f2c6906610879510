// Native methods of com.zelvar.speech.osvi.ZelvarHotwordRecognizer: one
// recognizer state on a ZelvarHotwordData, optionally with enrolled speaker
// models. Every result object is made once, at creation, and refilled and
// returned by every process call; only the adaptation result and returned
// byte arrays are made anew.
#include <jni.h>

#include <cstdint>
#include <cstdlib>

#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/api/jni_helpers.h"
#include "speech/osvi/api/zelvar_hotword_data_jni.h"
#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/hotword/interleaved_audio.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/speaker_model.h"
#include "speech/osvi/hotword/speaker_model_operations.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"

namespace osvi {
namespace {

constexpr const char* kClassName = "ZelvarHotwordRecognizer";
// JNI's form of a class name: slashes between packages and a dollar sign before a nested class.
constexpr const char* kResultClass =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult";
constexpr const char* kHotwordResultClass =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$HotwordResult";
constexpr const char* kSpeakerResultClass =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$SpeakerResult";
constexpr const char* kAdaptResultClass =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$AdaptSpeakerModelResult";

// Where the handle sits in the Java object. ReadDataHandleOrThrow works from this; a 0 coming back
// means that an exception is already pending, which ReadHotwordData passes on as null.
const DataHandleBinding kDataBinding = {
    "com/zelvar/speech/osvi/ZelvarHotwordData",
    "nativeHotwordData",
    nullptr,  // a missing class is NoClassDefFoundError with its name
    "ZelvarHotwordData.nativeHotwordData",
    "Provided hotwordData appears to have been deleted",
};

// The values index both kResultFields and the record's result_fields, so the order here must be
// that of the table. The count comes last and sizes both arrays.
enum ResultField : size_t {
  kBytesConsumed = 0,
  kSpeechDetected,
  kHotwordDetected,
  kHotwordResults,
  kSpeakerResult,
  kResultFieldCount,
};

// Names and JNI signatures must match the Java class exactly, or creating a recognizer fails when
// the ids are looked up. An enumerator added without an entry here leaves a zero-filled entry,
// which the compiler does not reject.
constexpr JavaField kResultFields[kResultFieldCount] = {
    {"bytesConsumed", "I"},
    {"speechDetected", "Z"},
    {"hotwordDetected", "Z"},
    {"hotwordResults",
     "[Lcom/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$HotwordResult;"},
    {"speakerResult",
     "Lcom/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$SpeakerResult;"},
};

// The order must match kHotwordResultFields. kPhrase stands apart: WritePhraseValues sets the
// others on each process call, while CachePhraseString sets the phrase once.
enum HotwordResultField : size_t {
  kHotwordFired = 0,
  kHotwordLowConfidence,
  kHotwordScore,
  kHotwordStartTime,
  kHotwordEndTime,
  kHotwordEndHint,
  kHotwordPower,
  kBackgroundPower,
  kPhrase,
  kHotwordResultFieldCount,
};

// Read across the rows: the entries follow the enum three at a time.
constexpr JavaField kHotwordResultFields[kHotwordResultFieldCount] = {
    {"hotwordFired", "Z"},     {"hotwordLowConfidence", "Z"}, {"hotwordScore", "F"},
    {"hotwordStartTime", "J"}, {"hotwordEndTime", "J"},       {"hotwordEndHint", "Z"},
    {"hotwordPower", "F"},     {"backgroundPower", "F"},      {"phrase", "Ljava/lang/String;"},
};

// The order must match kSpeakerResultFields. kSpeakerScores is set once, when the object is made;
// later calls change the array's contents, not the field.
enum SpeakerResultField : size_t {
  kBestSpeaker = 0,
  kSpeakerDetected,
  kShouldAdapt,
  kAuthenticated,
  kSpeakerScores,
  kSpeakerResultFieldCount,
};

constexpr JavaField kSpeakerResultFields[kSpeakerResultFieldCount] = {
    {"bestSpeaker", "I"},   {"speakerDetected", "Z"}, {"shouldAdapt", "Z"},
    {"authenticated", "Z"}, {"speakerScores", "[F"},
};

enum AdaptResultField : size_t {
  kSpeakerModel = 0,
  kModelScore,
  kAdaptResultFieldCount,
};

constexpr JavaField kAdaptResultFields[kAdaptResultFieldCount] = {
    {"speakerModel", "[B"},
    {"modelScore", "F"},
};

// Owned by the Java object through its handle and released by FreeRecognizerRecord. The Java
// references in it are global, since they outlive the native call that made them. Fields not yet
// filled must be null or 0, because a record that fails halfway through creation goes through the
// same release.
struct HotwordRecognizerRecord {
  // Borrowed from the data record and not freed here, so the data must outlive this recognizer.
  const ZelvarHotwordData* data_holder;
  ZelvarHotwordState* state_holder;
  // Overwritten by HotwordProcessBuffer and copied into the Java objects by WriteResults within
  // the same call.
  HotwordProcessResult last_result;
  int32_t num_channels;  // copied from the data record
  int32_t channel_to_use;
  // Null with one channel, where the audio is passed on without a copy.
  int16_t* channel_buffer;          // the used channel of one call, with 2 or more channels
  int32_t channel_buffer_capacity;  // IdealBufferSamples
  // The length in bytes of the arrays that adaptation and new-speaker calls return.
  int32_t speaker_model_size;       // SerializedSpeakerModelSize

  // The same object is returned from each process call, so a Java caller that keeps it sees the
  // values change with the next call.
  jobject result;  // the ZelvarHotwordResult
  // No reference to the class is kept for these ids. They stay valid while the class is loaded,
  // and `result`, an instance of it, keeps it loaded.
  jfieldID result_fields[kResultFieldCount];

  jclass hotword_result_class;
  jmethodID hotword_result_constructor;
  jfieldID hotword_result_fields[kHotwordResultFieldCount];
  jobjectArray hotword_results;  // the array in `hotwordResults`
  int32_t num_phrases;
  // Global references to the same objects that hotword_results holds, so that a process call can
  // write them without fetching array elements and creating local references.
  jobject* phrase_results;  // one HotwordResult per phrase
  jstring* phrase_strings;  // per phrase; null until first reported

  // Null means that the data have no speaker verification; WriteSpeakerResult tests this.
  jobject speaker_result;  // only with speaker verification
  jfloatArray speaker_scores;
  // May be 0 with verification on, when the recognizer was made without enrolled models. No
  // speaker result is reported then.
  int32_t num_speaker_scores;
  jfieldID speaker_result_fields[kSpeakerResultFieldCount];

  // Kept because each adaptation makes a new object of this class long after creation has
  // returned.
  jclass adapt_result_class;
  jmethodID adapt_result_constructor;
  jfieldID adapt_result_fields[kAdaptResultFieldCount];
};

// Does not check the handle: callers deal with 0 first, through RejectClosedHandle or, in
// nativeClose, by returning.
HotwordRecognizerRecord* RecognizerRecord(jlong handle) {
  return RecordFromHandle<HotwordRecognizerRecord>(handle);
}

OsviHotwordState* StateOf(HotwordRecognizerRecord* record) {
  return record->state_holder->osvi_hotword_state;
}

// Releases whatever part of the record exists (also a half-built one).
void FreeRecognizerRecord(JNIEnv* env, HotwordRecognizerRecord* record) {
  ReleaseGlobalRef(env, &record->result);
  ReleaseGlobalRef(env, &record->hotword_result_class);
  // num_phrases becomes nonzero only after both arrays exist. Entries may still be null, either
  // because creation stopped partway or because a phrase was never reported, so ReleaseGlobalRef
  // is also handed null references.
  for (int32_t i = 0; i < record->num_phrases; ++i) {
    if (record->phrase_results != nullptr) ReleaseGlobalRef(env, &record->phrase_results[i]);
    if (record->phrase_strings != nullptr) ReleaseGlobalRef(env, &record->phrase_strings[i]);
  }
  std::free(record->phrase_results);
  std::free(record->phrase_strings);
  ReleaseGlobalRef(env, &record->hotword_results);
  ReleaseGlobalRef(env, &record->speaker_result);
  ReleaseGlobalRef(env, &record->speaker_scores);
  ReleaseGlobalRef(env, &record->adapt_result_class);
  std::free(record->channel_buffer);
  // Still null here when creation failed before or at the state.
  FreeZelvarHotwordState(record->state_holder);
  // Last, since the steps above read their pointers from the record.
  FreeNativeRecord(record);
}

// Frees a half-built record on every early return.
using ScopedRecognizerRecord = ScopedNativeRecord<HotwordRecognizerRecord, FreeRecognizerRecord>;

// ---- Binding the result classes ------------------------------------------------

bool BindHotwordResultClass(JNIEnv* env, HotwordRecognizerRecord* record) {
  // The class reference goes into the record before anything else can fail, so the scoped record
  // releases it on the early returns below.
  record->hotword_result_class = FindGlobalClassOrThrow(env, kHotwordResultClass);
  if (record->hotword_result_class == nullptr) return false;
  record->hotword_result_constructor = GetVoidConstructorOrThrow(
      env, record->hotword_result_class, "ZelvarHotwordResult.HotwordResult");
  if (record->hotword_result_constructor == nullptr) return false;
  return GetFieldIdsOrThrow(env, record->hotword_result_class, kHotwordResultClass,
                            kHotwordResultFields, kHotwordResultFieldCount,
                            record->hotword_result_fields);
}

// Only looks things up; the objects come later, one per adaptation. Doing this at creation makes a
// missing class or field fail there and not at the first adaptation.
bool BindAdaptResultClass(JNIEnv* env, HotwordRecognizerRecord* record) {
  record->adapt_result_class = FindGlobalClassOrThrow(env, kAdaptResultClass);
  if (record->adapt_result_class == nullptr) return false;
  record->adapt_result_constructor =
      GetVoidConstructorOrThrow(env, record->adapt_result_class, "AdaptSpeakerModelResult");
  if (record->adapt_result_constructor == nullptr) return false;
  return GetFieldIdsOrThrow(env, record->adapt_result_class, kAdaptResultClass, kAdaptResultFields,
                            kAdaptResultFieldCount, record->adapt_result_fields);
}

// `result_class` is a local reference that BindResults deletes. The object itself goes into the
// record as a global reference.
bool MakeResultObject(JNIEnv* env, HotwordRecognizerRecord* record, jclass result_class) {
  jmethodID constructor = GetVoidConstructorOrThrow(env, result_class, "ZelvarHotwordResult");
  if (constructor == nullptr) return false;
  record->result = NewGlobalObjectOrThrow(env, result_class, constructor,
                                          "Failed to allocate native ZelvarHotwordResult");
  return record->result != nullptr;
}

// No speaker scored: no best speaker, every flag false.
void ClearSpeakerResult(JNIEnv* env, const HotwordRecognizerRecord* record) {
  // The score array is left as it was; a best speaker of -1 tells the reader that no score
  // applies.
  const jfieldID* fields = record->speaker_result_fields;
  env->SetIntField(record->speaker_result, fields[kBestSpeaker], -1);
  env->SetBooleanField(record->speaker_result, fields[kSpeakerDetected], JNI_FALSE);
  env->SetBooleanField(record->speaker_result, fields[kShouldAdapt], JNI_FALSE);
  env->SetBooleanField(record->speaker_result, fields[kAuthenticated], JNI_FALSE);
}

// Needs speaker_result_fields already looked up, as it stores the score array in the new object.
// The array has one entry per enrolled model and may have length 0.
bool MakeSpeakerResult(JNIEnv* env, HotwordRecognizerRecord* record, jclass speaker_class,
                       int32_t num_scores) {
  jmethodID constructor = GetVoidConstructorOrThrow(env, speaker_class, "SpeakerResult");
  if (constructor == nullptr) return false;
  record->speaker_result = NewGlobalObjectOrThrow(env, speaker_class, constructor,
                                                  "Failed to allocate native SpeakerResult");
  if (record->speaker_result == nullptr) return false;
  record->speaker_scores =
      static_cast<jfloatArray>(PromoteToGlobalRef(env, env->NewFloatArray(num_scores)));
  // One check covers both a failed NewFloatArray and a failed promotion to a global reference.
  if (record->speaker_scores == nullptr) {
    ThrowOutOfMemoryError(env, "Failed to allocate speaker scores buffer");
    return false;
  }
  record->num_speaker_scores = num_scores;
  env->SetObjectField(record->speaker_result, record->speaker_result_fields[kSpeakerScores],
                      record->speaker_scores);
  // Without enrolled models the object will not be filled from a score, so it gets its "nobody"
  // values now and does not depend on the Java defaults, where an int would start at 0, a valid
  // speaker index.
  if (num_scores == 0) ClearSpeakerResult(env, record);
  return true;
}

// calloc of at least one element, so that zero phrases are no failure.
template <typename T>
T* CallocAtLeastOne(int32_t count) {
  return static_cast<T*>(std::calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(T)));
}

// Needs `result` and the HotwordResult class bound beforehand. Builds the array and one object per
// phrase, so that a process call only has to fill in values.
bool MakePhraseResults(JNIEnv* env, HotwordRecognizerRecord* record) {
  const int32_t phrases = NumHotwordPhrases(record->data_holder);
  record->hotword_results = static_cast<jobjectArray>(
      PromoteToGlobalRef(env, env->NewObjectArray(phrases, record->hotword_result_class, nullptr)));
  if (record->hotword_results == nullptr) {
    ThrowOutOfMemoryError(env, "Failed to allocate array for hotword results");
    return false;
  }
  env->SetObjectField(record->result, record->result_fields[kHotwordResults],
                      record->hotword_results);
  // The zero fill matters: the release loop takes null as "not made", and CachePhraseString takes
  // a null string as "not yet reported".
  record->phrase_results = CallocAtLeastOne<jobject>(phrases);
  if (record->phrase_results == nullptr) {
    ThrowOutOfMemoryError(env, "Failed to allocate internal array for hotword results");
    return false;
  }
  record->phrase_strings = CallocAtLeastOne<jstring>(phrases);
  if (record->phrase_strings == nullptr) {
    ThrowOutOfMemoryError(env, "Failed to allocate internal array for hotword phrases");
    return false;
  }
  // Set only now, so that an earlier return leaves it 0 and the release loop does not index a
  // missing array. It precedes the loop so that a partial fill is released too: if phrase 2 of 5
  // fails, objects 0 and 1 are released and the rest are null.
  record->num_phrases = phrases;
  for (int32_t i = 0; i < phrases; ++i) {
    // Made straight into global references: no local reference per phrase
    // piles up, however many phrases the model has.
    record->phrase_results[i] = NewGlobalObjectOrThrow(env, record->hotword_result_class,
                                                       record->hotword_result_constructor,
                                                       "Failed to allocate HotwordResult");
    if (record->phrase_results[i] == nullptr) return false;
    env->SetObjectArrayElement(record->hotword_results, i, record->phrase_results[i]);
  }
  return true;
}

// Null marks a class that was not found, so BindResults knows which references to delete.
struct LocalClasses {
  jclass result = nullptr;
  jclass speaker = nullptr;
};

// The binding steps in their fixed order; false with an exception pending.
bool BindInOrder(JNIEnv* env, HotwordRecognizerRecord* record, int32_t num_scores,
                 LocalClasses* locals) {
  locals->result = FindClassOrThrow(env, kResultClass);
  if (locals->result == nullptr ||
      !GetFieldIdsOrThrow(env, locals->result, kResultClass, kResultFields, kResultFieldCount,
                          record->result_fields) ||
      !BindHotwordResultClass(env, record)) {
    return false;
  }
  // Looked up even when the data have no speaker verification, so the Java class must exist for
  // any model.
  locals->speaker = FindClassOrThrow(env, kSpeakerResultClass);
  // The || chain fixes the order and stops at the first failure, so no further lookup runs with an
  // exception pending. The result object has to be made here, before MakePhraseResults stores its
  // array in it.
  if (locals->speaker == nullptr ||
      !GetFieldIdsOrThrow(env, locals->speaker, kSpeakerResultClass, kSpeakerResultFields,
                          kSpeakerResultFieldCount, record->speaker_result_fields) ||
      !BindAdaptResultClass(env, record) || !MakeResultObject(env, record, locals->result)) {
    return false;
  }
  // When skipped, speaker_result stays null, which later turns WriteSpeakerResult into a no-op.
  if (IsSpeakerVerificationEnabled(record->data_holder) &&
      !MakeSpeakerResult(env, record, locals->speaker, num_scores)) {
    return false;
  }
  return MakePhraseResults(env, record);
}

bool BindResults(JNIEnv* env, HotwordRecognizerRecord* record, int32_t num_scores) {
  LocalClasses locals;
  // Success and failure both pass through here, so the local class references are deleted on
  // either path. DeleteLocalRef is allowed while an exception is pending.
  const bool bound = BindInOrder(env, record, num_scores, &locals);
  if (locals.result != nullptr) env->DeleteLocalRef(locals.result);
  if (locals.speaker != nullptr) env->DeleteLocalRef(locals.speaker);
  return bound;
}

// ---- Creation --------------------------------------------------------------------

// The data record behind a Java ZelvarHotwordData, or null after raising.
const HotwordDataRecord* ReadHotwordData(JNIEnv* env, jobject hotword_data) {
  if (IsNullReference(env, hotword_data)) {
    ThrowNullPointerException(env, "hotwordData is null.");
    return nullptr;
  }
  // A 0 has already raised, so null from here needs no further exception from the caller.
  const jlong handle = ReadDataHandleOrThrow(env, hotword_data, kDataBinding);
  return handle == 0 ? nullptr : RecordFromHandle<HotwordDataRecord>(handle);
}

// The record with its channel buffer, state (max(speaker_models, 1) model
// slots with speaker verification, none without) and bound results with
// `speaker_models` scores; null after raising, with everything released.
HotwordRecognizerRecord* NewRecognizerRecord(JNIEnv* env, const HotwordDataRecord* data,
                                             int32_t speaker_models) {
  // From here on an early return frees whatever the record holds by then. Only Release at the end
  // keeps it.
  ScopedRecognizerRecord record(env, NewNativeRecord<HotwordRecognizerRecord>());
  if (record.get() == nullptr) {
    ThrowOutOfMemoryError(env, "Failed to allocate native hotword recognizer");
    return nullptr;
  }
  record->data_holder = data->holder;
  record->num_channels = data->num_channels;
  record->channel_to_use = data->channel_to_use;
  // Only interleaved audio needs the extra buffer, which holds the one channel that is used.
  if (record->num_channels >= 2) {
    // The data's creation checked that 2 x channels x this fits an int.
    record->channel_buffer_capacity = static_cast<int32_t>(IdealBufferSamples(data->holder));
    record->channel_buffer = CallocAtLeastOne<int16_t>(record->channel_buffer_capacity);
    if (record->channel_buffer == nullptr) {
      ThrowOutOfMemoryError(env, "Failed to allocate multi-channel buffer");
      return nullptr;
    }
  }
  const bool verifies = IsSpeakerVerificationEnabled(data->holder) != 0;
  // Room for one model even when none is enrolled, so that a speaker can be made from processed
  // audio: with verification, 0 models give 1 slot, 1 gives 1 and 3 give 3. Without verification
  // there are no slots.
  const int32_t slots = verifies ? (speaker_models > 1 ? speaker_models : 1) : 0;
  record->state_holder = NewZelvarHotwordState(data->holder, slots);
  if (record->state_holder == nullptr) {
    ThrowIllegalArgumentException(env, "Error creating hotword state");
    return nullptr;
  }
  record->speaker_model_size = SerializedSpeakerModelSize(data->holder);
  // The scores are sized by the enrolled models, not by the slots. With no models there is one
  // slot but zero scores, and speakerResult is set to null on processing.
  if (!BindResults(env, record.get(), speaker_models)) return nullptr;
  // Gives up ownership; without it the scoped record would free what is being returned.
  return record.Release();
}

// Installs the enrolled models; a null element leaves its slot empty.
// False after raising.
bool SetSpeakerModels(JNIEnv* env, HotwordRecognizerRecord* record, jobjectArray models,
                      jsize count) {
  // The array index is the slot index, so a skipped null element does not shift the models after
  // it, and bestSpeaker can be read as an index into the caller's array.
  for (jsize i = 0; i < count; ++i) {
    // One local reference per element, deleted before the next: the count
    // is the caller's and JNI promises only a few local references.
    jbyteArray element = static_cast<jbyteArray>(env->GetObjectArrayElement(models, i));
    // A reference can count as null without being nullptr itself, and it then still takes up a
    // local reference that has to be deleted.
    if (IsNullReference(env, element)) {
      if (element != nullptr) env->DeleteLocalRef(element);
      continue;
    }
    BorrowedBytes bytes;
    const bool borrowed = BorrowJavaBytes(env, element, &bytes);
    // SetSpeakerModel must be done with the bytes when it returns, because they go back to the VM
    // on the next line. The -1 only fills in for a call that was not made.
    const int32_t code =
        borrowed ? SetSpeakerModel(record->state_holder, i, bytes.bytes, bytes.length) : -1;
    // Runs after a failed borrow too, so BorrowJavaBytes has to leave `bytes` in a state that can
    // be returned. Returning before raising keeps the error paths free of borrowed elements; both
    // clean-up calls are also permitted with an exception pending.
    ReturnJavaBytes(env, element, &bytes);
    env->DeleteLocalRef(element);
    if (!borrowed) return false;  // the VM's error is pending
    // One bad model fails the whole creation. Models already installed go when the caller's scoped
    // record is freed.
    if (code != kSpeakerModelOk) {
      ThrowIllegalArgumentException(env, "Invalid speaker model provided");
      return false;
    }
  }
  return true;
}

// ---- Processing ------------------------------------------------------------------

// One phrase's values as they go to its HotwordResult.
struct PhraseValues {
  jboolean fired = JNI_FALSE;
  jboolean low_confidence = JNI_FALSE;
  jfloat score = 0.0f;
  jlong start_time_ms = 0;
  jlong end_time_ms = 0;
  jboolean end_hint = JNI_FALSE;
  jfloat hotword_power = 0.0f;
  jfloat background_power = 0.0f;
};

// Compares and does not cast: a jboolean has 8 bits, so casting 256 would give 0, while this gives
// JNI_TRUE.
jboolean Flag(int32_t value) { return value != 0 ? JNI_TRUE : JNI_FALSE; }

PhraseValues ValuesOf(const DeepHotwordResult& result) {
  PhraseValues values;
  values.fired = Flag(result.fired);
  values.low_confidence = Flag(result.low_confidence);
  // Maps the integer score to a fraction of 32768: 16384 becomes 0.5 and 32767 becomes about
  // 0.99997. The divisor is a double, so the fraction is not cut off by integer division.
  values.score = static_cast<jfloat>(result.int_score / 32768.0);
  values.start_time_ms = result.start_time_ms;
  values.end_time_ms = result.end_time_ms;
  values.end_hint = Flag(result.end_hint);
  values.hotword_power = result.hotword_power;
  values.background_power = result.background_power;
  return values;
}

// Leaves the phrase string alone, so a phrase that is not reported this time keeps the one it has.
void WritePhraseValues(JNIEnv* env, jobject object, const jfieldID* fields,
                       const PhraseValues& values) {
  env->SetBooleanField(object, fields[kHotwordFired], values.fired);
  env->SetBooleanField(object, fields[kHotwordLowConfidence], values.low_confidence);
  env->SetFloatField(object, fields[kHotwordScore], values.score);
  env->SetLongField(object, fields[kHotwordStartTime], values.start_time_ms);
  env->SetLongField(object, fields[kHotwordEndTime], values.end_time_ms);
  env->SetBooleanField(object, fields[kHotwordEndHint], values.end_hint);
  env->SetFloatField(object, fields[kHotwordPower], values.hotword_power);
  env->SetFloatField(object, fields[kBackgroundPower], values.background_power);
}

// The phrase's string, made the first time the phrase is reported and the
// same object afterwards. Phrase texts are model bytes: they are decoded
// with ill-formed UTF-8 replaced (never handed to NewStringUTF, which would
// abort the VM on them) and end at their first zero byte. False after
// raising.
bool CachePhraseString(JNIEnv* env, HotwordRecognizerRecord* record, int32_t index,
                       const DeepHotwordResult& result) {
  // Only the first non-null text for an index is used, so the text of a phrase must not change
  // while the recognizer lives. Until one arrives the Java field stays as the constructor left it.
  if (result.phrase == nullptr || record->phrase_strings[index] != nullptr) return true;
  // A negative length counts as 0; cast directly, -1 would become the largest size_t and read far
  // past the text.
  const size_t length = result.phrase_length > 0 ? static_cast<size_t>(result.phrase_length) : 0;
  jstring text = NewModelIdString(env, reinterpret_cast<const uint8_t*>(result.phrase), length);
  jstring global = static_cast<jstring>(PromoteToGlobalRef(env, text));
  if (global == nullptr) {
    ThrowOutOfMemoryError(env, "Failed to create string for phrase");
    return false;
  }
  // The record's reference marks the phrase as done for later calls and is released with the
  // record.
  record->phrase_strings[index] = global;
  env->SetObjectField(record->phrase_results[index], record->hotword_result_fields[kPhrase],
                      global);
  return true;
}

// Phrases the call did not score read false and 0 and keep their string.
bool WritePhraseResults(JNIEnv* env, HotwordRecognizerRecord* record) {
  const HotwordProcessResult& last = record->last_result;
  for (int32_t i = 0; i < record->num_phrases; ++i) {
    // The state may report fewer results than the model has phrases. With 3 phrases and 1 result,
    // object 0 gets its values and objects 1 and 2 the defaults, so nothing from an earlier call
    // remains.
    const bool reported = last.hotword_results != nullptr && i < last.num_hotword_results;
    const PhraseValues values = reported ? ValuesOf(last.hotword_results[i]) : PhraseValues();
    WritePhraseValues(env, record->phrase_results[i], record->hotword_result_fields, values);
    if (reported && !CachePhraseString(env, record, i, last.hotword_results[i])) return false;
  }
  return true;
}

// Shows or hides the one SpeakerResult object by setting the speakerResult field to it or to null;
// the object is never replaced.
void WriteSpeakerResult(JNIEnv* env, const HotwordRecognizerRecord* record) {
  if (record->speaker_result == nullptr) return;
  const DeepVerifierResult* speaker = record->last_result.speaker_result;
  const jfieldID speaker_field = record->result_fields[kSpeakerResult];
  if (speaker == nullptr || record->num_speaker_scores == 0) {
    // The object is cleared although the field is about to become null, because Java code may
    // still hold it from an earlier call.
    ClearSpeakerResult(env, record);
    env->SetObjectField(record->result, speaker_field, nullptr);
    return;
  }
  const jfieldID* fields = record->speaker_result_fields;
  // Set again on each scored call, since an earlier call without a score may have left the field
  // null.
  env->SetObjectField(record->result, speaker_field, record->speaker_result);
  env->SetIntField(record->speaker_result, fields[kBestSpeaker], speaker->best_speaker);
  env->SetBooleanField(record->speaker_result, fields[kSpeakerDetected],
                       Flag(speaker->speaker_detected));
  env->SetBooleanField(record->speaker_result, fields[kShouldAdapt], Flag(speaker->should_adapt));
  env->SetBooleanField(record->speaker_result, fields[kAuthenticated],
                       Flag(speaker->authenticated));
  // The smaller count keeps the copy inside both arrays. With 2 speakers reported and 3 entries,
  // entries 0 and 1 are written and entry 2 keeps its previous value.
  const int32_t scores = speaker->num_speakers < record->num_speaker_scores
                             ? speaker->num_speakers
                             : record->num_speaker_scores;
  if (scores > 0) {
    env->SetFloatArrayRegion(record->speaker_scores, 0, scores, speaker->speaker_scores);
  }
}

// False after raising.
bool WriteResults(JNIEnv* env, HotwordRecognizerRecord* record, int32_t consumed) {
  const HotwordProcessResult& last = record->last_result;
  // At most 2 x channels x IdealBufferSamples with several channels (checked
  // to fit an int when the data were made), at most lengthBytes with one.
  const int64_t bytes = 2 * static_cast<int64_t>(record->num_channels) * consumed;
  env->SetIntField(record->result, record->result_fields[kBytesConsumed], static_cast<jint>(bytes));
  env->SetBooleanField(record->result, record->result_fields[kSpeechDetected],
                       Flag(last.speech_detected));
  env->SetBooleanField(record->result, record->result_fields[kHotwordDetected],
                       Flag(last.hotword_detected));
  // The one step here that reports failure, since a phrase seen for the first time needs a new
  // string.
  if (!WritePhraseResults(env, record)) return false;
  WriteSpeakerResult(env, record);
  return true;
}

// ---- Speaker models ------------------------------------------------------------

// The message of a failed MakeSpeakerModelKeepingModelZero.
const char* NewSpeakerModelFailure(NewSpeakerModelResult result) {
  // Null means success to the caller. A new failure value must get its own case with a message, or
  // it would fall through to the null below and pass for a model that was made.
  switch (result) {
    case kNewSpeakerModelMade:
      break;
    case kNewSpeakerModelBackupFailed:
      return "Failed to backup original speaker model";
    case kNewSpeakerModelAdaptFailed:
      return "Failed to adapt new speaker model";
    case kNewSpeakerModelReadFailed:
      return "Failed to generate new speaker model";
    case kNewSpeakerModelRestoreFailed:
      return "Failed to restore original speaker model";
  }
  return nullptr;
}

}  // namespace
}  // namespace osvi

using osvi::HotwordRecognizerRecord;

// The long suffix is JNI's encoding of the argument types, needed because the Java method is
// overloaded; _2 stands for a semicolon and _3 for an opening bracket. Changing the Java signature
// means renaming this function.
JNIEXPORT jlong JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNew__Lcom_zelvar_speech_osvi_ZelvarHotwordData_2(
    JNIEnv* env, jclass, jobject hotword_data) {
  const osvi::HotwordDataRecord* data = osvi::ReadHotwordData(env, hotword_data);
  if (data == nullptr) return 0;
  // No enrolled models: results carry no speaker scores, but data with verification still get one
  // slot.
  HotwordRecognizerRecord* record = osvi::NewRecognizerRecord(env, data, 0);
  return record == nullptr ? 0 : osvi::RecordToHandle(record);
}

JNIEXPORT jlong JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNew__Lcom_zelvar_speech_osvi_ZelvarHotwordData_2_3_3B(
    JNIEnv* env, jclass, jobject hotword_data, jobjectArray speaker_model_bytes) {
  if (osvi::IsNullReference(env, speaker_model_bytes)) {
    osvi::ThrowNullPointerException(env, "speakerModelBytes must not be null");
    return 0;
  }
  // The count sets the number of slots and scores, and bounds the loop in SetSpeakerModels.
  const jsize count = env->GetArrayLength(speaker_model_bytes);
  const osvi::HotwordDataRecord* data = osvi::ReadHotwordData(env, hotword_data);
  if (data == nullptr) return 0;
  // An empty array is accepted for data without verification and acts like the constructor without
  // models.
  if (count >= 1 && !osvi::IsSpeakerVerificationEnabled(data->holder)) {
    osvi::ThrowUnsupportedOperationException(
        env, "Provided hotwordData does not support speaker verification");
    return 0;
  }
  // Ownership is taken up again, because installing the models can still fail and the finished
  // record must then be freed.
  osvi::ScopedRecognizerRecord record(env, osvi::NewRecognizerRecord(env, data, count));
  if (record.get() == nullptr) return 0;
  if (!osvi::SetSpeakerModels(env, record.get(), speaker_model_bytes, count)) return 0;
  return osvi::RecordToHandle(record.Release());
}

// A 0 handle is ignored here, where the other methods raise. After this call the handle points to
// freed memory, so the Java side must not pass it again.
JNIEXPORT void JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeClose(JNIEnv* env, jclass, jlong handle) {
  if (handle == 0) return;
  osvi::FreeRecognizerRecord(env, osvi::RecognizerRecord(handle));
}

JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeSetEnrollmentMode(
    JNIEnv* env, jclass, jlong handle, jboolean enrollment_mode) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return;
  osvi::SetEnrollmentMode(osvi::RecognizerRecord(handle)->state_holder,
                          enrollment_mode != JNI_FALSE ? 1 : 0);
}

// Checks the arguments, borrows the audio, picks out the used channel if there are several, runs
// the recognizer and copies its result into the prepared objects. It may consume less than it was
// given; bytesConsumed tells the caller where to continue.
JNIEXPORT jobject JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeProcess(
    JNIEnv* env, jclass, jlong handle, jbyteArray audio_buffer, jint start_byte,
    jint length_bytes) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return nullptr;
  if (!osvi::CheckAudioArguments(env, audio_buffer, start_byte, length_bytes)) return nullptr;
  HotwordRecognizerRecord* record = osvi::RecognizerRecord(handle);
  // A buffer must hold whole frames of all channels, or the next one would start on the wrong
  // channel. With 2 channels, 960 bytes are 480 samples and pass; 962 are 481 and are refused.
  if ((length_bytes / 2) % record->num_channels != 0) {
    osvi::ThrowIllegalArgumentException(
        env, "Audio does not contain the correct number of samples given the number of channels");
    return nullptr;
  }
  // With a length of 0 nothing is acquired and this empty value goes through the steps below, so
  // the call still refreshes the result.
  osvi::AudioElements audio = {nullptr, nullptr, 0};
  if (length_bytes > 0 &&
      !osvi::AcquireAudio(env, audio_buffer, start_byte, length_bytes, &audio)) {
    return nullptr;
  }
  const int16_t* samples = audio.samples;
  int32_t sample_count = audio.sample_count;
  if (record->num_channels >= 2) {
    // Copies no more than the buffer's capacity. With 2 channels and a capacity of 480, a call
    // given 960 samples per channel can consume at most 480 of them, which is 1920 of its 3840
    // bytes.
    sample_count = osvi::TakeChannel(audio.samples, audio.sample_count, record->num_channels,
                                     record->channel_to_use, record->channel_buffer,
                                     record->channel_buffer_capacity);
    samples = record->channel_buffer;
  }
  int32_t consumed = 0;
  osvi::HotwordProcessBuffer(osvi::StateOf(record), samples, sample_count, &consumed,
                             &record->last_result);
  // The audio goes back before the results are written, so the failure return below has nothing
  // left to release.
  osvi::ReleaseAudio(env, audio_buffer, &audio);
  if (!osvi::WriteResults(env, record, consumed)) {
    // Keeps the cause if one is pending, and makes sure that null is not returned to Java without
    // an exception.
    if (!env->ExceptionCheck()) {
      osvi::ThrowRuntimeException(env, "Failed to copy C struct to Java object");
    }
    return nullptr;
  }
  // The record keeps its global reference; Java receives an ordinary reference to the same object.
  return record->result;
}

JNIEXPORT jobject JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeAdaptSpeakerModel(JNIEnv* env, jclass,
                                                                            jlong handle,
                                                                            jint speaker_index) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return nullptr;
  HotwordRecognizerRecord* record = osvi::RecognizerRecord(handle);
  float score = 0.0f;
  // Comes first, because the model read back below is the one this call adapts. Any code but
  // kSpeakerModelOk is raised as an index error.
  if (osvi::AdaptSpeakerModel(record->state_holder, speaker_index, &score) !=
      osvi::kSpeakerModelOk) {
    osvi::ThrowArrayIndexOutOfBoundsException(env, "Invalid speaker model index");
    return nullptr;
  }
  jbyteArray model = env->NewByteArray(record->speaker_model_size);
  if (model == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate buffer for speaker model");
    return nullptr;
  }
  jbyte* elements = env->GetByteArrayElements(model, nullptr);
  // A failed GetByteArrayElements gets the code -1, so both failures share the clean-up below.
  const int32_t code = elements == nullptr
                           ? -1
                           : osvi::GetSpeakerModel(record->state_holder, speaker_index,
                                                   reinterpret_cast<uint8_t*>(elements),
                                                   static_cast<size_t>(record->speaker_model_size));
  // Mode 0 copies the bytes back and frees the buffer. The elements may be a copy, so JNI_ABORT,
  // right for arrays that are only read, would lose the model here.
  if (elements != nullptr) env->ReleaseByteArrayElements(model, elements, 0);
  if (code != osvi::kSpeakerModelOk) {
    env->DeleteLocalRef(model);
    osvi::ThrowRuntimeException(env, "Failed to extract adapted speaker model");
    return nullptr;
  }
  jobject result = env->NewObject(record->adapt_result_class, record->adapt_result_constructor);
  // Checks both signs of failure: no object, or an exception thrown by the constructor.
  if (result == nullptr || env->ExceptionCheck()) {
    if (result != nullptr) env->DeleteLocalRef(result);
    env->DeleteLocalRef(model);
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate adapt speaker result");
    return nullptr;
  }
  env->SetFloatField(result, record->adapt_result_fields[osvi::kModelScore], score);
  // The result now holds the array itself, so the local reference can go.
  env->SetObjectField(result, record->adapt_result_fields[osvi::kSpeakerModel], model);
  env->DeleteLocalRef(model);
  return result;
}

JNIEXPORT jbyteArray JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNewSpeakerFromProcessedAudio(
    JNIEnv* env, jclass, jlong handle) {
  if (osvi::RejectClosedHandle(env, handle, "ZelvarHotwordDataState")) return nullptr;
  // Makes a new model in the native state and returns it as bytes. Slot 0 serves as the workspace:
  // its model is saved in `backup` and put back afterwards, so an enrolled speaker there is kept.
  HotwordRecognizerRecord* record = osvi::RecognizerRecord(handle);
  if (!osvi::IsSpeakerVerificationEnabled(record->data_holder)) {
    osvi::ThrowUnsupportedOperationException(
        env, "Speaker verification is not supported with the given data");
    return nullptr;
  }
  const size_t size = static_cast<size_t>(record->speaker_model_size);
  uint8_t* backup = static_cast<uint8_t*>(std::malloc(size));
  uint8_t* made = static_cast<uint8_t*>(std::malloc(size));
  jbyteArray model = nullptr;
  // One of the two may have been allocated; both are freed at the end, and freeing null does
  // nothing.
  if (backup == nullptr || made == nullptr) {
    osvi::ThrowOutOfMemoryError(env, "Failed to allocate native buffers for speaker data");
  } else if (const char* failure = osvi::NewSpeakerModelFailure(
                 osvi::MakeSpeakerModelKeepingModelZero(record->state_holder, backup, made, size))) {
    osvi::ThrowRuntimeException(env, failure);
  } else {
    model = env->NewByteArray(record->speaker_model_size);
    if (model == nullptr) {
      osvi::ThrowOutOfMemoryError(env, "Failed to allocate return array");
    } else {
      // Copies the bytes into the Java array, so `made` can be freed right after.
      env->SetByteArrayRegion(model, 0, record->speaker_model_size,
                              reinterpret_cast<const jbyte*>(made));
    }
  }
  // All branches meet here, so the buffers are freed after a failure as well; `model` is null then
  // and an exception is pending.
  std::free(backup);
  std::free(made);
  return model;
}

JNIEXPORT void JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeReset(JNIEnv* env, jclass, jlong handle) {
  if (osvi::RejectClosedHandle(env, handle, osvi::kClassName)) return;
  // Acts on the native state only. The Java result objects keep their last values until the next
  // process call rewrites them.
  osvi::ResetOsviHotwordState(osvi::StateOf(osvi::RecognizerRecord(handle)));
}
