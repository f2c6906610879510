// ZelvarHotwordRecognizer's native methods against the fake JNIEnv, so that
// they run under the sanitizers and on ARM, on the energy-keyed test models:
// tone bursts at chosen frames make the phrases fire (see
// hotword_model_builder.h). The default model steps every 480 samples
// (3 frames of 160); a burst over frames 30 .. 35 first fires at frame 30,
// once 31 frames are in.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/api/testing/fake_jni_env.h"
#include "speech/osvi/api/testing/hotword_jni_test_models.h"
#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/api/testing/pcm_bytes.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace {

using osvi_testing::Bytes;
using osvi_testing::FakeField;
using osvi_testing::FakeJniEnv;
using osvi_testing::FakeObject;
using osvi_testing::HotwordModelOptions;
using osvi_testing::ToneBurst;
using osvi_testing::ToneBursts;

// Calls the hotword recognizer's JNI entry points directly and checks the returned objects, the
// raised exceptions and the reference counts. HotwordJni holds the fake world, wraps native data
// in a Java object, turns samples into byte arrays and reads result fields back. A typical test
// makes a recognizer from the data, feeds it audio and closes it itself, while the data is closed
// by the world's destructor. Failure tests swap function-table entries or set failure flags after
// the setup that must succeed. Bytes consumed are samples times two, times the channels.
constexpr const char* kDataClass = "com/zelvar/speech/osvi/ZelvarHotwordData";
// Nested classes go by their binary names: slashes between packages and a dollar sign before each
// inner class, the form JNI class lookup takes.
constexpr const char* kResultClass =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult";
constexpr const char* kHotwordResultClass =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$HotwordResult";
constexpr const char* kSpeakerResultClass =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$SpeakerResult";
constexpr const char* kAdaptResultClass =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$AdaptSpeakerModelResult";

constexpr const char* kIae = "java/lang/IllegalArgumentException";
constexpr const char* kNpe = "java/lang/NullPointerException";
constexpr const char* kIse = "java/lang/IllegalStateException";
constexpr const char* kUoe = "java/lang/UnsupportedOperationException";
constexpr const char* kAioobe = "java/lang/ArrayIndexOutOfBoundsException";
constexpr const char* kOom = "java/lang/OutOfMemoryError";
constexpr const char* kNoSuchField = "java/lang/NoSuchFieldError";
constexpr const char* kNoSuchMethod = "java/lang/NoSuchMethodError";
constexpr const char* kNoClassDef = "java/lang/NoClassDefFoundError";

// At 16,000 samples a second this is 10 ms, so a firing at frame 30 is expected to start at 300
// ms.
constexpr int32_t kFrame = 160;
// One step of the default model, and the most frames a multi-channel call takes at once.
constexpr int32_t kIdeal = 480;
constexpr int32_t kSpeakerModelBytes = 42;  // 8 activations
// At 16,000 samples a second a period of 32 is 500 Hz and one of 6 about 2,667 Hz, far enough
// apart for the enrolled models to tell the two voices from each other.
constexpr int32_t kLowVoice = 32;           // tone periods, in samples
constexpr int32_t kHighVoice = 6;

// One Java class the library binds, as the fake world holds it.
struct JavaClass {
  const char* name;
  std::vector<FakeField> fields;
  // False leaves the class findable but without the constructor that native code looks up.
  bool constructor = true;
};

// The order is relied on: the binding tests index this list, with 2 for the speaker result and its
// field 4 for speakerScores, and keep their constructor names in the same order.
std::vector<JavaClass> IntactClasses() {
  // An object type in a field signature is the class name between L and a semicolon; a leading
  // bracket, as on hotwordResults, makes it an array of that type.
  const std::string hotword_result = std::string("L") + kHotwordResultClass + ";";
  const std::string speaker_result = std::string("L") + kSpeakerResultClass + ";";
  return {
      {kResultClass,
       {{"bytesConsumed", "I"},
        {"speechDetected", "Z"},
        {"hotwordDetected", "Z"},
        {"hotwordResults", "[" + hotword_result},
        {"speakerResult", speaker_result}}},
      {kHotwordResultClass,
       {{"hotwordFired", "Z"},
        {"hotwordLowConfidence", "Z"},
        {"hotwordScore", "F"},
        {"hotwordStartTime", "J"},
        {"hotwordEndTime", "J"},
        {"hotwordEndHint", "Z"},
        {"hotwordPower", "F"},
        {"backgroundPower", "F"},
        {"phrase", "Ljava/lang/String;"}}},
      {kSpeakerResultClass,
       {{"bestSpeaker", "I"},
        {"speakerDetected", "Z"},
        {"shouldAdapt", "Z"},
        {"authenticated", "Z"},
        {"speakerScores", "[F"}}},
      {kAdaptResultClass, {{"speakerModel", "[B"}, {"modelScore", "F"}}},
  };
}

// Frames of `channels` samples, each taken from its channel's signal.
std::vector<int16_t> Interleave(const std::vector<std::vector<int16_t>>& channels) {
  // For two channels a and b the output runs a0, b0, a1, b1 and so on. The first channel sets the
  // length, so the list must not be empty and no other channel may be shorter.
  std::vector<int16_t> out;
  for (size_t i = 0; i < channels[0].size(); ++i) {
    for (const std::vector<int16_t>& channel : channels) out.push_back(channel[i]);
  }
  return out;
}

// Counts in frames to match the steps: FramesOfTone(30, 6) starts at sample 4800 and lasts 960
// samples, which covers frames 30 to 35.
ToneBurst FramesOfTone(int32_t first, int32_t frames, int32_t period = 16) {
  return ToneBurst{static_cast<size_t>(first * kFrame), static_cast<size_t>(frames * kFrame), 8000,
                   period};
}

// One second of audio with the tone over frames 31 to 48, samples 4960 up to 7840. Only the period
// differs between voices, so a difference in speaker models comes from the pitch alone.
std::vector<int16_t> Voice(int32_t period) {
  return ToneBursts(16000, {FramesOfTone(31, 18, period)});
}

// What a HotwordResult object holds.
struct PhraseView {
  // Phrase() fills these by position, so the order here and there must change together. Flags and
  // times share int64_t because the fake keeps both among its longs.
  int64_t fired, low_confidence;
  float score;
  int64_t start_time, end_time, end_hint;
  float hotword_power, background_power;
  jobject phrase;
};

// A fake world with the Java classes, and the natives called in it. One
// fake exists at a time.
class HotwordJni {
 public:
  // The defaults give a complete world. The binding tests pass a damaged class list, or turn off
  // the data class or its handle field, to see the lookup fail.
  explicit HotwordJni(const std::vector<JavaClass>& classes = IntactClasses(),
                      bool data_class = true, bool data_field = true) {
    if (data_class) {
      // No constructor is registered for the data class, since DataObject makes its instances
      // through the fake itself.
      fake_.AddClass(kDataClass,
                     data_field ? std::vector<FakeField>{{"nativeHotwordData", "J"}}
                                : std::vector<FakeField>{},
                     false);
    }
    for (const JavaClass& c : classes) fake_.AddClass(c.name, c.fields, c.constructor);
  }
  ~HotwordJni() {
    // Runs while fake_ is still alive, as the close calls need its env. Recognizers are not
    // tracked here, so a test must close its own, which also puts that before the closing of the
    // data they were made from.
    for (jlong data : data_) {
      Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeClose(env(), nullptr, data);
    }
  }

  JNIEnv* env() { return fake_.env(); }
  FakeJniEnv& fake() { return fake_; }

  jbyteArray JavaBytes(const Bytes& bytes) {
    return fake_.NewByteArray(std::vector<int8_t>(bytes.begin(), bytes.end()));
  }
  // A Java ZelvarHotwordData on new native data (closed with the world).
  jobject Data(const HotwordModelOptions& options = HotwordModelOptions(), jint channels = 1,
               jint channel = 0, bool drop_coarse = false) {
    // The channel index counts from zero: channels 2 with channel 1 listens to the second sample
    // of each frame. drop_coarse makes data without the coarse stage even if the options describe
    // one.
    const jlong handle = Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeNew(
        env(), nullptr, JavaBytes(osvi_testing::HotwordModel(options)), 16000, channels, channel,
        drop_coarse ? JNI_TRUE : JNI_FALSE);
    EXPECT_NE(handle, 0);
    // Handed to the destructor to close, so tests never close the data themselves.
    data_.push_back(handle);
    return DataObject(handle);
  }
  // Wraps a handle without taking ownership of it. Passing 0 stands for a Java object whose native
  // data is already gone, which creation must refuse.
  jobject DataObject(jlong handle) {
    jobject object = fake_.NewInstance(kDataClass);
    FakeJniEnv::Object(object)->longs["nativeHotwordData"] = handle;
    return object;
  }

  jlong New(jobject data) {
    // nativeNew is overloaded in Java, so JNI appends the mangled argument types to the symbol: _2
    // is a semicolon and _3 an opening bracket. The ending _2_3_3B of the other overload therefore
    // reads as the data object followed by a byte[][].
    return Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNew__Lcom_zelvar_speech_osvi_ZelvarHotwordData_2(
        env(), nullptr, data);
  }
  jlong New(jobject data, jobjectArray models) {
    osvi_testing::StderrCapture quiet;  // refused models print a line
    return Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNew__Lcom_zelvar_speech_osvi_ZelvarHotwordData_2_3_3B(
        env(), nullptr, data, models);
  }
  // A Java byte[][]; nullopt elements are null.
  jobjectArray Models(const std::vector<std::optional<Bytes>>& models) {
    // Built straight in the fake rather than through the env, so that making the argument does not
    // go through function-table hooks a test has installed.
    FakeObject* array = fake_.Make(FakeObject::kObjectArray);
    array->class_name = "[B";
    for (const std::optional<Bytes>& m : models) {
      // A null element keeps its place, so the models after it keep their indices; it becomes an
      // empty speaker slot in the recognizer.
      array->elements.push_back(m ? JavaBytes(*m) : nullptr);
    }
    return reinterpret_cast<jobjectArray>(array);
  }
  // Needed for each recognizer a test creates: the fixture's destructor expects no global
  // reference to be left.
  void Close(jlong handle) {
    Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeClose(env(), nullptr, handle);
  }

  jobject Process(jlong handle, jbyteArray audio, jint start, jint length) {
    return Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeProcess(env(), nullptr, handle,
                                                                             audio, start, length);
  }
  // Passes the whole array with a byte offset instead of a cut-down copy, so a first other than 0
  // also exercises startByte. With first at 31 * 160 the call starts at byte 9920 and its length
  // is the rest of the array.
  jobject Process(jlong handle, const std::vector<int16_t>& samples, size_t first = 0) {
    const std::vector<int8_t> bytes = osvi_testing::PcmBytes(samples);
    return Process(handle, fake_.NewByteArray(bytes), static_cast<jint>(2 * first),
                   static_cast<jint>(bytes.size() - 2 * first));
  }
  // What one call of a stream reported.
  struct Call {
    // Counts the bytes of all channels, so two channels give twice the mono figure for the same
    // stretch of time.
    int64_t bytes_consumed;
    int64_t hotword_detected;
    bool operator==(const Call& o) const {
      return bytes_consumed == o.bytes_consumed && hotword_detected == o.hotword_detected;
    }
  };
  // The whole audio in calls of at most `chunk` samples, each starting where
  // the last one's consumption ended.
  std::vector<Call> Stream(jlong handle, const std::vector<int16_t>& samples, size_t chunk) {
    // A non-void function cannot use gtest's ASSERT macros, so failures in the loop are recorded
    // with EXPECT and then end it by a break.
    std::vector<Call> calls;
    jbyteArray audio = fake_.NewByteArray(osvi_testing::PcmBytes(samples));
    // Counts bytes, not samples, because the result reports consumption in bytes; chunk is doubled
    // below for the same reason.
    size_t at = 0;
    while (at < 2 * samples.size()) {
      // A chunk as large as the whole audio offers all that is left on each call and lets the
      // recognizer decide how much to take.
      const size_t length = std::min(2 * chunk, 2 * samples.size() - at);
      jobject result = Process(handle, audio, static_cast<jint>(at), static_cast<jint>(length));
      EXPECT_NE(result, nullptr);
      if (result == nullptr) break;
      calls.push_back({Int(result, "bytesConsumed"), Int(result, "hotwordDetected")});
      EXPECT_GT(calls.back().bytes_consumed, 0);
      // A call that consumed nothing would leave the position where it is and loop forever.
      if (calls.back().bytes_consumed <= 0) break;
      // Advances by what was consumed, not by what was offered: a firing can end a call early, and
      // the rest must be offered again.
      at += static_cast<size_t>(calls.back().bytes_consumed);
    }
    return calls;
  }

  jobject Adapt(jlong handle, jint index) {
    return Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeAdaptSpeakerModel(
        env(), nullptr, handle, index);
  }
  // Builds a model from the audio already heard, so a test calls it after the Process call that
  // fired and before any Reset.
  jbyteArray NewSpeaker(jlong handle) {
    return Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNewSpeakerFromProcessedAudio(
        env(), nullptr, handle);
  }
  void Reset(jlong handle) {
    Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeReset(env(), nullptr, handle);
  }
  void SetEnrollmentMode(jlong handle, bool on) {
    Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeSetEnrollmentMode(
        env(), nullptr, handle, on ? JNI_TRUE : JNI_FALSE);
  }

  // Reads booleans as well as ints and longs, a true flag coming back as 1. The name must be
  // spelled as in IntactClasses.
  static int64_t Int(jobject object, const char* field) {
    return FakeJniEnv::Object(object)->longs[field];
  }
  static float Float(jobject object, const char* field) {
    return FakeJniEnv::Object(object)->floats[field];
  }
  static jobject Field(jobject object, const char* field) {
    return FakeJniEnv::Object(object)->object_fields[field];
  }
  static std::vector<jobject> Phrases(jobject result) {
    return FakeJniEnv::Object(Field(result, "hotwordResults"))->elements;
  }
  static PhraseView Phrase(jobject result, size_t i) {
    // The checked at() stops the test on a missing phrase instead of reading past the end.
    jobject p = Phrases(result).at(i);
    return {Int(p, "hotwordFired"),     Int(p, "hotwordLowConfidence"), Float(p, "hotwordScore"),
            Int(p, "hotwordStartTime"), Int(p, "hotwordEndTime"),       Int(p, "hotwordEndHint"),
            Float(p, "hotwordPower"),   Float(p, "backgroundPower"),    Field(p, "phrase")};
  }
  static std::u16string Text(jobject string) { return FakeJniEnv::Object(string)->text; }
  static std::vector<float> Scores(jobject speaker_result) {
    return FakeJniEnv::Object(Field(speaker_result, "speakerScores"))->float_elements;
  }
  // Java bytes are signed; they are copied out as Bytes so that a model can be compared, or passed
  // back in through Models.
  static Bytes ByteArray(jobject array) {
    const std::vector<int8_t>& bytes = FakeJniEnv::Object(array)->bytes;
    return Bytes(bytes.begin(), bytes.end());
  }

  // Checks the one pending exception and clears it.
  void ExpectRaised(const char* class_name, const std::string& message) {
    EXPECT_TRUE(osvi_testing::TakeRaised(&fake_, class_name, message));
  }
  void ExpectNothingRaised() {
    // Streams the pending exception, so an unexpected one shows its class and message in the
    // failure.
    EXPECT_FALSE(fake_.pending) << fake_.pending_class << ": " << fake_.pending_message;
    // An empty misuse record is asked for as well, so a call that raised nothing can still fail
    // here if the fake noted a wrong use of JNI.
    EXPECT_TRUE(fake_.misuse.empty());
  }

 private:
  FakeJniEnv fake_;
  std::vector<jlong> data_;
};

class HotwordRecognizerJniTest : public testing::Test {
 protected:
  // The body runs before jni_ is destroyed, so the count is read from a live fake, and before the
  // data is closed, so global references held by an unclosed recognizer show up here.
  ~HotwordRecognizerJniTest() override { EXPECT_EQ(jni_.fake().live_global_refs, 0); }
  HotwordJni jni_;
};

// ---- Creation ------------------------------------------------------------------------

TEST_F(HotwordRecognizerJniTest, CreationRefusalsInOrder) {
  // One data set without speaker verification and one with it, so that the support check can be
  // told apart from the check of the model bytes.
  jobject plain = jni_.Data();
  jobject speaker = jni_.Data(osvi_testing::SpeakerHotwordOptions());
  const Bytes garbage = {7, 0, 0, 1, 2, 3};

  // Most refused calls below carry more than one fault, and the message shows which check came
  // first. A null data object with a null model array, for example, must complain about the array.
  EXPECT_EQ(jni_.New(nullptr), 0);
  jni_.ExpectRaised(kNpe, "hotwordData is null.");
  EXPECT_EQ(jni_.New(jni_.DataObject(0)), 0);
  jni_.ExpectRaised(kNpe, "Provided hotwordData appears to have been deleted");

  // The speaker models are tested first, then the data, then whether the
  // data can verify speakers, then the models' bytes.
  EXPECT_EQ(jni_.New(nullptr, nullptr), 0);
  jni_.ExpectRaised(kNpe, "speakerModelBytes must not be null");
  EXPECT_EQ(jni_.New(nullptr, jni_.Models({garbage})), 0);
  jni_.ExpectRaised(kNpe, "hotwordData is null.");
  EXPECT_EQ(jni_.New(jni_.DataObject(0), jni_.Models({garbage})), 0);
  jni_.ExpectRaised(kNpe, "Provided hotwordData appears to have been deleted");
  // The only slot is null, so there are no model bytes to object to, yet data without verification
  // is still refused.
  EXPECT_EQ(jni_.New(plain, jni_.Models({std::nullopt})), 0);
  jni_.ExpectRaised(kUoe, "Provided hotwordData does not support speaker verification");
  // The null slot is accepted and the bytes behind it are refused, so the error belongs to the
  // second element.
  EXPECT_EQ(jni_.New(speaker, jni_.Models({std::nullopt, garbage})), 0);
  jni_.ExpectRaised(kIae, "Invalid speaker model provided");
  EXPECT_EQ(jni_.fake().elements_acquired, 0);

  // No models at all is fine on any data.
  for (jobject data : {plain, speaker}) {
    // An empty array differs from a null one: it asks for no speaker models, which even data
    // without verification can satisfy.
    const jlong recognizer = jni_.New(data, jni_.Models({}));
    jni_.ExpectNothingRaised();
    EXPECT_NE(recognizer, 0);
    jni_.Close(recognizer);
  }
}

TEST(HotwordRecognizerJniBindingTest, MissingDataClassOrHandleField) {
  {
    HotwordJni jni(IntactClasses(), /*data_class=*/false);
    // The object has no handle set, so an error naming the class or the field shows that the
    // binding is looked up before the handle's value is judged.
    EXPECT_EQ(jni.New(jni.fake().NewInstance(kDataClass)), 0);
    jni.ExpectRaised(kNoClassDef, kDataClass);
  }
  {
    HotwordJni jni(IntactClasses(), /*data_class=*/true, /*data_field=*/false);
    EXPECT_EQ(jni.New(jni.fake().NewInstance(kDataClass)), 0);
    jni.ExpectRaised(kNoSuchField, "ZelvarHotwordData.nativeHotwordData");
  }
}

// Cuts after the last slash or dollar sign, so a path ending in
// ZelvarHotwordRecognizer$ZelvarHotwordResult gives ZelvarHotwordResult. A name with neither comes
// back whole, as npos + 1 wraps to 0.
std::string Innermost(const std::string& class_name) {
  return class_name.substr(class_name.find_last_of("/$") + 1);
}

// Every field of every bound class missing in turn, each constructor missing
// in turn, and each class missing: the exact error, and nothing left behind.
TEST(HotwordRecognizerJniBindingTest, EveryBindingFailureNamesWhatIsMissing) {
  // speaker_data chooses data with verification, needed where the missing piece is looked up only
  // then.
  struct Case {
    std::vector<JavaClass> classes;
    bool speaker_data;
    const char* exception;
    std::string message;
  };
  std::vector<Case> cases;
  const std::vector<JavaClass> intact = IntactClasses();
  // Spelled out because the messages do not follow one pattern: the second has its outer class in
  // front and the third does not. The entries match IntactClasses by index.
  const std::string constructor_names[] = {"ZelvarHotwordResult",
                                           "ZelvarHotwordResult.HotwordResult", "SpeakerResult",
                                           "AdaptSpeakerModelResult"};
  for (size_t c = 0; c < intact.size(); ++c) {
    for (size_t f = 0; f < intact[c].fields.size(); ++f) {
      // A fresh copy for each case, so exactly one thing is missing and the message can only be
      // about that.
      std::vector<JavaClass> broken = intact;
      broken[c].fields.erase(broken[c].fields.begin() + static_cast<std::ptrdiff_t>(f));
      const FakeField& missing = intact[c].fields[f];
      cases.push_back(
          {broken, false, kNoSuchField,
           Innermost(intact[c].name) + "." + missing.name + " with type " + missing.signature});
    }
    std::vector<JavaClass> without_constructor = intact;
    without_constructor[c].constructor = false;
    // Uses data with verification, because the SpeakerResult constructor is not looked up without
    // it.
    cases.push_back(
        {without_constructor, true, kNoSuchMethod, "void constructor for " + constructor_names[c]});
    std::vector<JavaClass> without_class = intact;
    without_class.erase(without_class.begin() + static_cast<std::ptrdiff_t>(c));
    cases.push_back({without_class, false, kNoClassDef, intact[c].name});
  }
  // A wrong signature is a missing field too.
  std::vector<JavaClass> int_scores = intact;
  // The field speakerScores exists but as int[]. The message must give the wanted type, [F, not
  // the one found.
  int_scores[2].fields[4].signature = "[I";
  cases.push_back({int_scores, true, kNoSuchField, "SpeakerResult.speakerScores with type [F"});

  for (const Case& c : cases) {
    HotwordJni jni(c.classes);
    jobject data =
        jni.Data(c.speaker_data ? osvi_testing::SpeakerHotwordOptions() : HotwordModelOptions());
    // The second attempt must fail in the same way, which shows that a failed lookup is not
    // remembered as a finished one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(jni.New(data), 0) << c.message;
      jni.ExpectRaised(c.exception, c.message);
    }
    // Bindings found before the missing one may already hold global references; they must be
    // released on the failure path.
    EXPECT_EQ(jni.fake().live_global_refs, 0) << c.message;
  }
}

TEST(HotwordRecognizerJniBindingTest, SpeakerResultConstructorOnlyNeededForVerification) {
  std::vector<JavaClass> classes = IntactClasses();
  // Index 2 is the speaker result. Its fields stay in place, so only the constructor is missing.
  classes[2].constructor = false;
  HotwordJni jni(classes);
  const jlong recognizer = jni.New(jni.Data());
  jni.ExpectNothingRaised();
  ASSERT_NE(recognizer, 0);
  // Without verification the field stays null, which is why the missing constructor does no harm.
  EXPECT_EQ(
      HotwordJni::Field(jni.Process(recognizer, std::vector<int16_t>(kIdeal, 0)), "speakerResult"),
      nullptr);
  jni.Close(recognizer);
  EXPECT_EQ(jni.fake().live_global_refs, 0);
}

// The n-th NewObject fails (counting from 1); the others pass.
int g_new_object_calls = 0;
// Zero lets all calls pass, because the counter is raised before the comparison and so starts at
// 1.
int g_failing_new_object = 0;
// Table entries are plain function pointers and cannot carry state, so the original and the
// counters live in globals that each case sets anew.
decltype(JNINativeInterface_::NewObjectV) g_real_new_object = nullptr;

// Replaces the va_list entry, since the C++ JNIEnv wrapper NewObject forwards to NewObjectV. A
// failure raises the exception and also returns null, as a real JVM does.
jobject JNICALL CountedNewObject(JNIEnv* env, jclass clazz, jmethodID constructor, va_list args) {
  if (++g_new_object_calls == g_failing_new_object) {
    osvi_testing::FakeFrom(env)->Raise(kOom, "Java heap space");
    return nullptr;
  }
  return g_real_new_object(env, clazz, constructor, args);
}

TEST(HotwordRecognizerJniBindingTest, AllocationFailuresReleaseEverything) {
  HotwordModelOptions two_phrases = osvi_testing::SpeakerHotwordOptions();
  // A second phrase gives the phrase loop two allocations, so that it can also fail after one
  // phrase object has been made.
  two_phrases.fine.phrases.push_back(two_phrases.fine.phrases[0]);
  struct Case {
    int failing_object;  // NewObject calls: result, speaker result, phrases
    bool fail_arrays;
    bool fail_global_refs;
    bool speaker_data;
    std::string message;
  };
  // With verification the calls run: 1 result, 2 speaker result, 3 and 4 the phrases. Without it
  // call 2 is already the first phrase, which is why the same number expects another message. The
  // array rows show that the scores array is made before the array of phrase results.
  const Case cases[] = {
      {1, false, false, true, "Failed to allocate native ZelvarHotwordResult"},
      {2, false, false, true, "Failed to allocate native SpeakerResult"},
      {3, false, false, true, "Failed to allocate HotwordResult"},
      {4, false, false, true, "Failed to allocate HotwordResult"},
      {2, false, false, false, "Failed to allocate HotwordResult"},
      {0, true, false, true, "Failed to allocate speaker scores buffer"},
      {0, true, false, false, "Failed to allocate array for hotword results"},
      {0, false, true, false, "Failed to allocate global reference"},
  };
  for (const Case& c : cases) {
    HotwordJni jni;
    HotwordModelOptions options = two_phrases;
    // Switches verification off while keeping both phrases, so the rows differ in this one
    // respect.
    options.with_speaker = c.speaker_data;
    // Made before the hook and the flags are in place, so the setup neither fails nor uses up a
    // count.
    jobject data = jni.Data(options);
    g_real_new_object = jni.fake().table.NewObjectV;
    jni.fake().table.NewObjectV = CountedNewObject;
    g_new_object_calls = 0;
    g_failing_new_object = c.failing_object;
    jni.fake().fail_new_array = c.fail_arrays;
    jni.fake().fail_new_global_ref = c.fail_global_refs;
    EXPECT_EQ(jni.New(data), 0) << c.message;
    // The binding code's own message must replace the "Java heap space" text raised by the hook.
    jni.ExpectRaised(kOom, c.message);
    EXPECT_EQ(jni.fake().live_global_refs, 0) << c.message;
  }
}

TEST_F(HotwordRecognizerJniTest, ClosedRecognizer) {
  const std::string closed = "ZelvarHotwordRecognizer has been closed";
  // Handle 0 is what a closed recognizer passes. The audio arguments are valid, so the closed
  // state is the only thing to report.
  EXPECT_EQ(jni_.Process(0, jni_.fake().NewByteArray({0, 0}), 0, 2), nullptr);
  jni_.ExpectRaised(kIse, closed);
  EXPECT_EQ(jni_.Adapt(0, 0), nullptr);
  jni_.ExpectRaised(kIse, closed);
  jni_.Reset(0);
  jni_.ExpectRaised(kIse, closed);
  jni_.SetEnrollmentMode(0, true);
  jni_.ExpectRaised(kIse, closed);
  EXPECT_EQ(jni_.NewSpeaker(0), nullptr);
  // This entry point has its own wording; the text is compared exactly, so it is not shared with
  // the others.
  jni_.ExpectRaised(kIse, "ZelvarHotwordDataState has been closed");
  // Closing is the exception: handle 0 is accepted silently.
  jni_.Close(0);
  jni_.ExpectNothingRaised();
}

TEST_F(HotwordRecognizerJniTest, AudioArgumentsInOrder) {
  // Two channels make a frame 4 bytes, so a length can be a whole number of samples and still not
  // of frames.
  const jlong recognizer = jni_.New(jni_.Data(HotwordModelOptions(), 2, 1));
  ASSERT_NE(recognizer, 0);
  jbyteArray eight = jni_.fake().NewByteArray(std::vector<int8_t>(8, 0));
  struct Case {
    jbyteArray audio;
    jint start, length;
    const char* exception;
    const char* message;
  };
  // The rows follow the order of the checks. Row two has an odd start and an odd length and must
  // report the start. Start -2 with length 2 ends at 0, inside the array, so a negative start
  // needs a check of its own. Lengths 6 and 2 are 3 samples and 1 sample, neither divisible by two
  // channels.
  const Case cases[] = {
      {nullptr, 1, 3, kIae, "audio buffer must not be null"},
      {eight, 1, 3, kIae, "startByte is not 2 byte aligned to sample size"},
      {eight, 2, 3, kIae, "lengthBytes is not a multiple of 2"},
      {eight, 2, 8, kAioobe, "startByte + lengthBytes is over the end of the audioBuffer"},
      {eight, -2, 2, kAioobe, "startByte + lengthBytes is over the end of the audioBuffer"},
      {eight, 2, 6, kIae,
       "Audio does not contain the correct number of samples given the number of channels"},
      {eight, 0, 2, kIae,
       "Audio does not contain the correct number of samples given the number of channels"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jni_.Process(recognizer, c.audio, c.start, c.length), nullptr) << c.message;
    jni_.ExpectRaised(c.exception, c.message);
  }
  // Refused calls never touch the array.
  EXPECT_TRUE(jni_.fake().release_modes.empty());
  // Eight bytes are two frames of two channels, all consumed. The audio is only read, so the
  // elements are released with JNI_ABORT, which skips copying them back.
  jobject result = jni_.Process(recognizer, eight, 0, 8);
  jni_.ExpectNothingRaised();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(HotwordJni::Int(result, "bytesConsumed"), 8);
  EXPECT_EQ(jni_.fake().release_modes, std::vector<jint>{JNI_ABORT});
  // An empty call reads nothing.
  EXPECT_EQ(jni_.Process(recognizer, eight, 8, 0), result);
  EXPECT_EQ(HotwordJni::Int(result, "bytesConsumed"), 0);
  EXPECT_EQ(jni_.fake().release_modes.size(), 1u);
  jni_.Close(recognizer);
}

// ---- Processing ----------------------------------------------------------------------

// A firing fills the same Java objects on every call, with the fine network in
// either format (model type 0, or 1: stored in the engine's format).
TEST_F(HotwordRecognizerJniTest, FiringFillsTheSameObjectsEveryCall) {
  for (uint8_t model_type : {0, 1}) {
    SCOPED_TRACE(model_type);
    HotwordModelOptions options;
    options.fine_network.model_type = model_type;
    const jlong recognizer = jni_.New(jni_.Data(options));
    ASSERT_NE(recognizer, 0);
    const std::vector<int16_t> audio = ToneBursts(16000, {FramesOfTone(30, 6)});

    jobject result = jni_.Process(recognizer, audio);
    jni_.ExpectNothingRaised();
    ASSERT_NE(result, nullptr);
    // The call stops at the step that fired, 9,920 of the 32,000 bytes offered, so the caller has
    // to pass the rest again.
    EXPECT_EQ(HotwordJni::Int(result, "bytesConsumed"), 2 * 31 * kFrame);
    EXPECT_EQ(HotwordJni::Int(result, "speechDetected"), 1);
    EXPECT_EQ(HotwordJni::Int(result, "hotwordDetected"), 1);
    // Null because the default model has no speaker verification.
    EXPECT_EQ(HotwordJni::Field(result, "speakerResult"), nullptr);
    const std::vector<jobject> phrases = HotwordJni::Phrases(result);
    ASSERT_EQ(phrases.size(), 1u);
    PhraseView fired = HotwordJni::Phrase(result, 0);
    EXPECT_EQ(fired.fired, 1);
    EXPECT_EQ(fired.low_confidence, 0);
    EXPECT_EQ(fired.score, 32767 / 32768.0f);
    // Frame 30 at 10 ms a frame is 300 ms; the end lies one step of three frames later.
    EXPECT_EQ(fired.start_time, 300);
    EXPECT_EQ(fired.end_time, 330);
    EXPECT_EQ(fired.end_hint, 0);
    EXPECT_GT(fired.hotword_power, 0.0f);
    EXPECT_EQ(fired.background_power, 0.0f);
    ASSERT_NE(fired.phrase, nullptr);
    EXPECT_EQ(HotwordJni::Text(fired.phrase), u"hey zelvar");

    // The next step hears the tone too; the same objects and string.
    EXPECT_EQ(jni_.Process(recognizer, audio, 31 * kFrame), result);
    EXPECT_EQ(HotwordJni::Int(result, "bytesConsumed"), 2 * 3 * kFrame);
    EXPECT_EQ(HotwordJni::Phrases(result), phrases);
    EXPECT_EQ(HotwordJni::Phrase(result, 0).start_time, 330);
    EXPECT_EQ(HotwordJni::Phrase(result, 0).phrase, fired.phrase);

    // Silence after the burst: scored, nothing fires, the string stays.
    EXPECT_EQ(jni_.Process(recognizer, audio, 40 * kFrame), result);
    EXPECT_EQ(HotwordJni::Int(result, "bytesConsumed"), 2 * (16000 - 40 * kFrame));
    EXPECT_EQ(HotwordJni::Int(result, "hotwordDetected"), 0);
    const PhraseView quiet = HotwordJni::Phrase(result, 0);
    EXPECT_EQ(quiet.fired, 0);
    EXPECT_EQ(quiet.score, 0.0f);
    // The phrase string is made once and then kept. It names the phrase and does not mean that it
    // fired.
    EXPECT_EQ(quiet.phrase, fired.phrase);
    jni_.ExpectNothingRaised();
    jni_.Close(recognizer);
  }
}

TEST_F(HotwordRecognizerJniTest, PhrasesTheCallDidNotScoreReadZero) {
  HotwordModelOptions options = osvi_testing::CoarseHotwordOptions();
  // The second phrase can be scored but never fires, which separates "scored" from "fired" in the
  // checks below.
  osvi_testing::AddPhraseThatNeverFires(&options);
  const std::vector<int16_t> silence(10 * kIdeal, 0);

  // Behind a closed coarse gate the fine stage never runs: no phrase is
  // reported, so no string is made.
  const jlong gated = jni_.New(jni_.Data(options));
  jobject result = jni_.Process(gated, silence);
  ASSERT_NE(result, nullptr);
  for (size_t i = 0; i < 2; ++i) {
    const PhraseView p = HotwordJni::Phrase(result, i);
    // The expected values are all zero, so one sum covers the flags and times and the next one the
    // floats.
    EXPECT_EQ(p.fired + p.low_confidence + p.start_time + p.end_time + p.end_hint, 0);
    EXPECT_EQ(p.score + p.hotword_power + p.background_power, 0.0f);
    EXPECT_EQ(p.phrase, nullptr);
  }
  // Without the coarse stage both phrases are scored on the first step.
  const jlong ungated = jni_.New(jni_.Data(options, 1, 0, /*drop_coarse=*/true));
  result = jni_.Process(ungated, silence);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(HotwordJni::Text(HotwordJni::Phrase(result, 0).phrase), u"hey zelvar");
  EXPECT_EQ(HotwordJni::Text(HotwordJni::Phrase(result, 1).phrase), u"never");
  // A tone fires the first phrase only.
  result = jni_.Process(ungated, ToneBursts(16000, {FramesOfTone(30, 6)}));
  EXPECT_EQ(HotwordJni::Phrase(result, 0).fired, 1);
  EXPECT_EQ(HotwordJni::Phrase(result, 1).fired, 0);
  // A phrase that was scored but did not fire reports no power, even in a call where another
  // phrase fired.
  EXPECT_EQ(HotwordJni::Phrase(result, 1).hotword_power, 0.0f);
  jni_.Close(gated);
  jni_.Close(ungated);
}

TEST_F(HotwordRecognizerJniTest, PhraseBytesBecomeAValidString) {
  HotwordModelOptions options;
  options.fine.phrases[0].text = osvi_testing::OddPhraseText();
  const jlong recognizer = jni_.New(jni_.Data(options));
  jobject result = jni_.Process(recognizer, std::vector<int16_t>(kIdeal, 0));
  ASSERT_NE(result, nullptr);
  // The expected text has the replacement character U+FFFD in it, followed by an intact é, so odd
  // bytes do not cost the rest of the phrase.
  EXPECT_EQ(HotwordJni::Text(HotwordJni::Phrase(result, 0).phrase), u"hey \uFFFD\u00e9");

  jni_.fake().fail_new_array = true;  // NewString fails too
  // Creation allocates arrays too, so with the flag on it fails before any string is wanted. To
  // reach the string failure, the next recognizer is made with the flag off and only then is it
  // turned on.
  const jlong other = jni_.New(jni_.Data(options));
  EXPECT_EQ(other, 0);
  jni_.ExpectRaised(kOom, "Failed to allocate array for hotword results");
  jni_.fake().fail_new_array = false;
  const jlong fresh = jni_.New(jni_.Data(options));
  jni_.fake().fail_new_array = true;
  // Phrase strings are made on the first call that scores the phrase, so an allocation failure can
  // surface in Process, long after creation succeeded.
  EXPECT_EQ(jni_.Process(fresh, std::vector<int16_t>(kIdeal, 0)), nullptr);
  jni_.ExpectRaised(kOom, "Failed to create string for phrase");
  jni_.fake().fail_new_array = false;
  // The next call makes the string.
  result = jni_.Process(fresh, std::vector<int16_t>(kIdeal, 0));
  ASSERT_NE(result, nullptr);
  EXPECT_NE(HotwordJni::Phrase(result, 0).phrase, nullptr);
  jni_.Close(recognizer);
  jni_.Close(fresh);
}

TEST_F(HotwordRecognizerJniTest, ConfiguredChannelIsTheOneHeard) {
  const std::vector<int16_t> tone = ToneBursts(16000, {FramesOfTone(30, 6)});
  const std::vector<int16_t> silence(16000, 0);
  // Channel 0 is silent and channel 1 carries the tone.
  const std::vector<int16_t> audio = Interleave({silence, tone});

  // The tone alone, in calls of one ideal buffer: steps 10 .. 12 hear it.
  const jlong mono = jni_.New(jni_.Data());
  // Calls are held to one ideal buffer because a mono call offered everything would run on until a
  // firing. This way call k covers the same frames as call k of the two-channel streams below.
  const std::vector<HotwordJni::Call> heard = jni_.Stream(mono, tone, kIdeal);
  jni_.Close(mono);
  ASSERT_EQ(heard.size(), 34u);
  for (size_t k = 0; k < heard.size(); ++k) {
    // 16,000 samples make 33 full buffers and a last one of 160 samples, or 320 bytes.
    EXPECT_EQ(heard[k].bytes_consumed, k < 33 ? 2 * kIdeal : 2 * (16000 - 33 * kIdeal)) << k;
    // Call 10 starts at sample 4800, which is frame 30. Call 12 covers frames 36 to 38, just after
    // the tone, and is still expected to fire.
    EXPECT_EQ(heard[k].hotword_detected, k >= 10 && k <= 12 ? 1 : 0) << k;
  }

  for (jint channel : {0, 1}) {
    const jlong recognizer = jni_.New(jni_.Data(HotwordModelOptions(), 2, channel));
    ASSERT_NE(recognizer, 0);
    // Each call is given all the rest and takes one channel buffer of
    // frames, counting the bytes of both channels.
    const std::vector<HotwordJni::Call> calls = jni_.Stream(recognizer, audio, audio.size());
    // The loop below indexes heard by the same k, so the two streams must have the same number of
    // calls.
    ASSERT_EQ(calls.size(), heard.size());
    for (size_t k = 0; k < calls.size(); ++k) {
      EXPECT_EQ(calls[k].bytes_consumed, 2 * heard[k].bytes_consumed) << k;
      EXPECT_EQ(calls[k].hotword_detected, channel == 1 ? heard[k].hotword_detected : 0) << k;
    }
    jni_.Close(recognizer);
  }
}

TEST_F(HotwordRecognizerJniTest, OneCallTakesAtMostOneIdealBufferOfFrames) {
  // Listening to the last of four channels gives frames of 8 bytes, so a full call is 2 * 4 * 480
  // = 3,840 bytes.
  const int64_t channels = 4;
  const jlong recognizer = jni_.New(jni_.Data(HotwordModelOptions(), channels, 3));
  const std::vector<int16_t> silence(10 * kIdeal, 0);
  // The tone fills all 30 frames, so each of the ten calls has a step that fires.
  const std::vector<int16_t> tone = ToneBursts(10 * kIdeal, {FramesOfTone(0, 30)});
  // Silence, then a tone that fires every step: a firing after the first
  // frame still takes the whole ideal buffer.
  for (const std::vector<int16_t>* heard : {&silence, &tone}) {
    const std::vector<int16_t> audio = Interleave({silence, silence, silence, *heard});
    // The loop runs over pointers, so comparing addresses tells which signal is playing without
    // comparing samples.
    const int64_t detected = heard == &tone ? 1 : 0;
    // A mono call would end right at a firing step; with several channels the rest of the buffer
    // is consumed too, so firing does not change the count.
    EXPECT_EQ(jni_.Stream(recognizer, audio, audio.size()),
              std::vector<HotwordJni::Call>(10, {2 * channels * kIdeal, detected}));
  }
  jni_.Close(recognizer);
}

TEST_F(HotwordRecognizerJniTest, EnrollmentModeAndReset) {
  const jlong recognizer = jni_.New(jni_.Data(osvi_testing::LowConfidenceHotwordOptions()));
  // Starts one frame later than the usual burst, so the first step that can include it comes after
  // 34 frames, not 31.
  const std::vector<int16_t> burst = ToneBursts(16000, {FramesOfTone(31, 6)});
  jobject result = jni_.Process(recognizer, burst);
  // Outside enrolment mode the weak score is not reported, so nothing ends the call early and the
  // whole second is consumed.
  EXPECT_EQ(HotwordJni::Int(result, "bytesConsumed"), 2 * 16000);
  EXPECT_EQ(HotwordJni::Int(result, "hotwordDetected"), 0);

  jni_.Reset(recognizer);
  // Must follow the reset, because a reset also switches the mode off.
  jni_.SetEnrollmentMode(recognizer, true);
  result = jni_.Process(recognizer, burst);
  // The call ends after 46 frames, the step numbered 15 from zero, although the tone's last frame
  // is 36: the low-confidence firing is reported some steps after the tone, together with the end
  // hint.
  EXPECT_EQ(HotwordJni::Int(result, "bytesConsumed"), 2 * (3 * 15 + 1) * kFrame);
  EXPECT_EQ(HotwordJni::Int(result, "hotwordDetected"), 1);
  const PhraseView p = HotwordJni::Phrase(result, 0);
  EXPECT_EQ(p.fired, 1);
  EXPECT_EQ(p.low_confidence, 1);
  EXPECT_EQ(p.end_hint, 1);
  // The inner division is between integers: 32767 / 4 is 8191, so the score is 8191 / 32768, a
  // little under 0.25.
  EXPECT_EQ(p.score, (32767 / 4) / 32768.0f);

  // A reset turns enrolment mode off again.
  jni_.Reset(recognizer);
  result = jni_.Process(recognizer, burst);
  EXPECT_EQ(HotwordJni::Int(result, "hotwordDetected"), 0);
  jni_.ExpectNothingRaised();
  jni_.Close(recognizer);
}

// ---- Speaker models -----------------------------------------------------------------

class HotwordSpeakerJniTest : public HotwordRecognizerJniTest {
 protected:
  // A speaker model made from a confident firing of `voice` on a fresh
  // recognizer without models.
  Bytes Enrol(jobject data, int32_t voice) {
    // Made without speaker models, so the result depends only on the audio and the data's
    // verifier. The caller's data stays open and can enrol several voices.
    const jlong recognizer = jni_.New(data);
    jobject result = jni_.Process(recognizer, Voice(voice));
    EXPECT_EQ(HotwordJni::Int(result, "hotwordDetected"), 1);
    // Without enrolled models nothing is scored.
    EXPECT_EQ(HotwordJni::Field(result, "speakerResult"), nullptr);
    jbyteArray model = jni_.NewSpeaker(recognizer);
    jni_.ExpectNothingRaised();
    jni_.Close(recognizer);
    // An empty result stands for a failed enrolment; callers check the size or emptiness before
    // relying on it.
    return model == nullptr ? Bytes() : HotwordJni::ByteArray(model);
  }
};

TEST_F(HotwordSpeakerJniTest, EnrolledModelsScoreTheirVoice) {
  jobject data = jni_.Data(osvi_testing::SpeakerHotwordOptions());
  const Bytes low = Enrol(data, kLowVoice);
  const Bytes high = Enrol(data, kHighVoice);
  ASSERT_EQ(low.size(), static_cast<size_t>(kSpeakerModelBytes));
  EXPECT_NE(low, high);

  // The null in the middle shows that indices are kept: the high voice must be reported as speaker
  // 2, not 1.
  const jlong recognizer = jni_.New(data, jni_.Models({low, std::nullopt, high}));
  jni_.ExpectNothingRaised();
  ASSERT_NE(recognizer, 0);
  for (int32_t voice : {kLowVoice, kHighVoice}) {
    jobject result = jni_.Process(recognizer, Voice(voice));
    ASSERT_NE(result, nullptr);
    jobject speaker = HotwordJni::Field(result, "speakerResult");
    ASSERT_NE(speaker, nullptr);
    const bool is_low = voice == kLowVoice;
    EXPECT_EQ(HotwordJni::Int(speaker, "bestSpeaker"), is_low ? 0 : 2);
    // The empty slot scores 0 and is never the best.
    EXPECT_EQ(HotwordJni::Scores(speaker),
              (std::vector<float>{is_low ? 1.0f : 0.0f, 0.0f, is_low ? 0.0f : 1.0f}));
    EXPECT_EQ(HotwordJni::Int(speaker, "speakerDetected"), 1);
    EXPECT_EQ(HotwordJni::Int(speaker, "shouldAdapt"), 1);
    EXPECT_EQ(HotwordJni::Int(speaker, "authenticated"), 1);
    // Clears what the first voice left behind, so the next scores come from the second voice
    // alone.
    jni_.Reset(recognizer);
  }
  // A call without a firing scores no speaker.
  jobject result = jni_.Process(recognizer, std::vector<int16_t>(kIdeal, 0));
  EXPECT_EQ(HotwordJni::Field(result, "speakerResult"), nullptr);
  jni_.Close(recognizer);
}

TEST_F(HotwordSpeakerJniTest, AdaptationMakesANewResultEachCall) {
  jobject data = jni_.Data(osvi_testing::SpeakerHotwordOptions());
  const Bytes low = Enrol(data, kLowVoice);
  // Slot 0 holds an enrolled model and slot 1 is empty, so the same call can be seen both adapting
  // a model and creating one.
  const jlong recognizer = jni_.New(data, jni_.Models({low, std::nullopt}));
  ASSERT_NE(recognizer, 0);
  jni_.Process(recognizer, Voice(kLowVoice));

  jobject first = jni_.Adapt(recognizer, 0);
  // Adapts from the same firing again. The higher score shows that the first call updated the
  // recognizer's own model and did not just return a copy.
  jobject second = jni_.Adapt(recognizer, 0);
  jobject empty_slot = jni_.Adapt(recognizer, 1);
  jni_.ExpectNothingRaised();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // 1 - 1 / (train_count + 1): two, three and (a first enrolment) one
  // utterances.
  EXPECT_EQ(HotwordJni::Float(first, "modelScore"), 1.0f - 1.0f / 3.0f);
  EXPECT_EQ(HotwordJni::Float(second, "modelScore"), 0.75f);
  EXPECT_EQ(HotwordJni::Float(empty_slot, "modelScore"), 0.5f);
  jobject model = HotwordJni::Field(first, "speakerModel");
  ASSERT_NE(model, nullptr);
  // The byte arrays must be separate too, or the second call would overwrite a model that Java
  // already holds.
  EXPECT_NE(model, HotwordJni::Field(second, "speakerModel"));
  const Bytes adapted = HotwordJni::ByteArray(model);
  ASSERT_EQ(adapted.size(), static_cast<size_t>(kSpeakerModelBytes));
  // The same voice: the activations stay; only the train count differs.
  EXPECT_EQ(Bytes(adapted.begin() + 32, adapted.end()), Bytes(low.begin() + 32, low.end()));
  EXPECT_NE(adapted, low);
  // Written through the elements, released with copy-back.
  EXPECT_EQ(jni_.fake().release_modes.back(), 0);

  // With two slots the valid indices are 0 and 1, so these are the nearest values outside on
  // either side.
  for (jint index : {-1, 2}) {
    EXPECT_EQ(jni_.Adapt(recognizer, index), nullptr);
    jni_.ExpectRaised(kAioobe, "Invalid speaker model index");
  }
  jni_.Close(recognizer);
}

TEST_F(HotwordSpeakerJniTest, NewSpeakerKeepsModelZero) {
  jobject data = jni_.Data(osvi_testing::SpeakerHotwordOptions());
  const Bytes low = Enrol(data, kLowVoice);
  const jlong recognizer = jni_.New(data, jni_.Models({low}));
  jobject result = jni_.Process(recognizer, Voice(kLowVoice));
  // Copied out of the fake as plain floats, because later calls may rewrite the Java object they
  // came from.
  const std::vector<float> before = HotwordJni::Scores(HotwordJni::Field(result, "speakerResult"));
  EXPECT_EQ(before, std::vector<float>{1.0f});

  jni_.Reset(recognizer);
  jni_.Process(recognizer, Voice(kHighVoice));
  // Asked for while a model is already enrolled: the new one must go back to the caller without
  // taking over slot 0.
  jbyteArray high = jni_.NewSpeaker(recognizer);
  ASSERT_NE(high, nullptr);
  EXPECT_NE(HotwordJni::ByteArray(high), low);

  jni_.Reset(recognizer);
  result = jni_.Process(recognizer, Voice(kLowVoice));
  // Had slot 0 been replaced by the high voice, the low voice would no longer reach its earlier
  // score.
  EXPECT_EQ(HotwordJni::Scores(HotwordJni::Field(result, "speakerResult")), before);
  jni_.ExpectNothingRaised();
  jni_.Close(recognizer);
}

// Local references made by the two loops whose length the caller or the
// model sets (speaker-model elements, phrase strings) and not yet deleted.
std::multiset<jobject> g_loop_locals;
// The highest number alive at once. An empty set at the end would not show a loop that gathers its
// references and deletes them all together.
size_t g_most_loop_locals = 0;
decltype(JNINativeInterface_::GetObjectArrayElement) g_real_get_element = nullptr;
decltype(JNINativeInterface_::NewString) g_real_new_string = nullptr;
decltype(JNINativeInterface_::DeleteLocalRef) g_real_delete_local = nullptr;

void NoteLoopLocal(jobject ref) {
  // Null slots and failed allocations give no reference that would need deleting.
  if (ref == nullptr) return;
  g_loop_locals.insert(ref);
  g_most_loop_locals = std::max(g_most_loop_locals, g_loop_locals.size());
}
jobject JNICALL TrackedGetElement(JNIEnv* env, jobjectArray array, jsize index) {
  jobject element = g_real_get_element(env, array, index);
  NoteLoopLocal(element);
  return element;
}
jstring JNICALL TrackedNewString(JNIEnv* env, const jchar* units, jsize length) {
  jstring text = g_real_new_string(env, units, length);
  NoteLoopLocal(text);
  return text;
}
void JNICALL TrackedDeleteLocal(JNIEnv* env, jobject ref) {
  auto it = g_loop_locals.find(ref);
  // Erases through the iterator to remove a single entry; erasing by value would drop all equal
  // references. References from elsewhere are not in the set and pass straight through.
  if (it != g_loop_locals.end()) g_loop_locals.erase(it);
  g_real_delete_local(env, ref);
}

TEST_F(HotwordSpeakerJniTest, LoopsDeleteTheirLocalReferences) {
  jobject speaker_data = jni_.Data(osvi_testing::SpeakerHotwordOptions());
  jobject phrase_data = jni_.Data(osvi_testing::FortyPhraseHotwordOptions());
  const Bytes low = Enrol(speaker_data, kLowVoice);
  // Forty is above the 16 local references JNI guarantees to a native method, so a loop that kept
  // them could overflow the table on a real JVM.
  std::vector<std::optional<Bytes>> models(40);
  // Even slots get a model and odd ones stay null, so the loop is run through both paths.
  for (size_t i = 0; i < models.size(); i += 2) models[i] = low;

  JNINativeInterface_& table = jni_.fake().table;
  // The originals are saved after both data sets and the enrolled model are made, so only the two
  // loops under test are tracked.
  g_real_get_element = table.GetObjectArrayElement;
  g_real_new_string = table.NewString;
  g_real_delete_local = table.DeleteLocalRef;
  table.GetObjectArrayElement = TrackedGetElement;
  table.NewString = TrackedNewString;
  table.DeleteLocalRef = TrackedDeleteLocal;
  g_loop_locals.clear();
  g_most_loop_locals = 0;

  const jlong with_models = jni_.New(speaker_data, jni_.Models(models));
  ASSERT_NE(with_models, 0);
  const jlong with_phrases = jni_.New(phrase_data);
  jobject result = jni_.Process(with_phrases, ToneBursts(16000, {FramesOfTone(30, 6)}));
  ASSERT_NE(result, nullptr);
  // The last of the forty phrases has its text, so the string loop ran to its end.
  EXPECT_EQ(HotwordJni::Text(HotwordJni::Phrase(result, 39).phrase), u"phrase 39");
  jni_.ExpectNothingRaised();
  EXPECT_TRUE(g_loop_locals.empty());
  // A peak of one means each reference was deleted before the next was made, in both loops.
  EXPECT_EQ(g_most_loop_locals, 1u);
  jni_.Close(with_models);
  jni_.Close(with_phrases);
}

TEST_F(HotwordSpeakerJniTest, ModelsOfOtherVerifiersAreRefused) {
  HotwordModelOptions other_options = osvi_testing::SpeakerHotwordOptions();
  // Only the verifier's id differs from the data used below, so the refusal cannot come from the
  // size or the layout of the model.
  other_options.verifier.id = 78;
  const Bytes foreign = Enrol(jni_.Data(other_options), kLowVoice);
  ASSERT_FALSE(foreign.empty());
  jobject data = jni_.Data(osvi_testing::SpeakerHotwordOptions());
  EXPECT_EQ(jni_.New(data, jni_.Models({foreign})), 0);
  jni_.ExpectRaised(kIae, "Invalid speaker model provided");
}

TEST_F(HotwordSpeakerJniTest, DataWithoutVerification) {
  const jlong recognizer = jni_.New(jni_.Data());
  // No audio has been processed yet, so missing support is reported ahead of a missing firing.
  EXPECT_EQ(jni_.NewSpeaker(recognizer), nullptr);
  jni_.ExpectRaised(kUoe, "Speaker verification is not supported with the given data");
  // Without speaker slots any index is out of range, so adaptation reports the index, not the
  // missing support.
  EXPECT_EQ(jni_.Adapt(recognizer, 0), nullptr);
  jni_.ExpectRaised(kAioobe, "Invalid speaker model index");
  jni_.Close(recognizer);
}

}  // namespace
