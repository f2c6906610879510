// ZelvarEndpointerData's and ZelvarEndpointer's native methods against the
// fake JNIEnv, so that they run under the sanitizers, valgrind and on ARM.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/api/testing/fake_jni_env.h"
#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"
#include "speech/osvi/api/testing/pcm_bytes.h"
#include "speech/osvi/data/testing/record_writer.h"

namespace {

using osvi_testing::Bytes;
using osvi_testing::EnergyModelOptions;
using osvi_testing::FakeField;
using osvi_testing::FakeJniEnv;
using osvi_testing::PcmBytes;

// Drives the native entry points as Java would, with a fake JNIEnv supplying classes, arrays and
// exceptions. The fixture's helpers load a generated model, put its handle into a fake data object
// and create an endpointer on that. Tests then compare the result fields, the pending exception or
// the array releases. An expected exception has to be taken with ExpectRaised before the next
// native call, because calls made while one is pending are recorded as misuse. Handles are closed
// by hand in each test.
constexpr const char* kDataClass = "com/zelvar/speech/osvi/ZelvarEndpointerData";
constexpr const char* kEndpointerClass = "com/zelvar/speech/osvi/ZelvarEndpointer";
constexpr const char* kResultClass =
    "com/zelvar/speech/osvi/ZelvarEndpointer$ZelvarEndpointerResult";
constexpr const char* kIae = "java/lang/IllegalArgumentException";
constexpr const char* kNpe = "java/lang/NullPointerException";
constexpr const char* kIse = "java/lang/IllegalStateException";
constexpr const char* kAioobe = "java/lang/ArrayIndexOutOfBoundsException";
constexpr const char* kNoSuchField = "java/lang/NoSuchFieldError";
constexpr const char* kNoClassDef = "java/lang/NoClassDefFoundError";
constexpr const char* kNoSuchMethod = "java/lang/NoSuchMethodError";
constexpr const char* kOom = "java/lang/OutOfMemoryError";
constexpr int kFrameBytes = 320;  // 10 ms at 16 kHz

// The complete field set the binding looks for. Tests that need a failed look-up pass a different
// list or leave out the class.
const std::vector<FakeField> kResultFields = {
    {"bytesConsumed", "I"}, {"eventTimestampMs", "J"}, {"endpointerEvent", "I"}};

// Java bytes are signed, so values above 127 turn negative with the same bits: 0xFF becomes -1.
std::vector<int8_t> Signed(const Bytes& bytes) {
  return std::vector<int8_t>(bytes.begin(), bytes.end());
}

class EndpointerJniTest : public testing::Test {
 protected:
  // Runs after each test body while fake_ still exists, so an endpointer left open or a failed
  // creation that kept its result object fails the test.
  ~EndpointerJniTest() override { EXPECT_EQ(fake_.live_global_refs, 0); }

  JNIEnv* env() { return fake_.env(); }

  // Each flag removes one thing the binding needs, so a test can make creation fail at a chosen
  // point. With the defaults creation succeeds.
  void AddJavaClasses(bool data_class = true, bool data_field = true, bool result_class = true,
                      std::vector<FakeField> result_fields = kResultFields,
                      bool result_constructor = true) {
    if (data_class) {
      fake_.AddClass(kDataClass,
                     data_field ? std::vector<FakeField>{{"nativeEndpointerData", "J"}}
                                : std::vector<FakeField>{},
                     false);
    }
    if (result_class) fake_.AddClass(kResultClass, result_fields, result_constructor);
  }

  // Returns 0 with an exception pending when the load fails. The caller closes any other handle
  // with CloseData.
  jlong NewData(const Bytes& model, jint rate = 16000) {
    return Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeNew(
        env(), nullptr, fake_.NewByteArray(Signed(model)), rate);
  }
  void CloseData(jlong handle) {
    Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeClose(env(), nullptr, handle);
  }
  // A Java ZelvarEndpointerData object whose handle field holds `handle`.
  jobject DataObject(jlong handle) {
    // Makes the instance directly, since the fake data class has no constructor. A handle of 0
    // imitates data that was already closed.
    jobject object = fake_.NewInstance(kDataClass);
    FakeJniEnv::Object(object)->longs["nativeEndpointerData"] = handle;
    return object;
  }
  jlong NewEndpointer(jobject data) {
    return Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeNew(env(), nullptr, data);
  }
  void CloseEndpointer(jlong handle) {
    Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeClose(env(), nullptr, handle);
  }
  jobject Process(jlong handle, jbyteArray audio, jint start, jint length) {
    return Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeProcess(env(), nullptr, handle, audio,
                                                                      start, length);
  }
  jobject Process(jlong handle, const std::vector<int8_t>& audio) {
    return Process(handle, fake_.NewByteArray(audio), 0, static_cast<jint>(audio.size()));
  }

  // All three members are 64 bits wide because the fake keeps int and long fields in the same map.
  struct Result {
    int64_t bytes_consumed;
    int64_t event_timestamp_ms;
    int64_t endpointer_event;
    bool operator==(const Result& o) const {
      return bytes_consumed == o.bytes_consumed && event_timestamp_ms == o.event_timestamp_ms &&
             endpointer_event == o.endpointer_event;
    }
  };
  // Looking up a field that was never written inserts 0, so a fresh result object reads 0, 0, 0.
  static Result Read(jobject result) {
    auto& longs = FakeJniEnv::Object(result)->longs;
    return {longs["bytesConsumed"], longs["eventTimestampMs"], longs["endpointerEvent"]};
  }

  // Also fails if a JNI call was made while an exception was pending. The exception is cleared
  // whether or not it matches.
  void ExpectRaised(const char* class_name, const std::string& message) {
    EXPECT_TRUE(osvi_testing::TakeRaised(&fake_, class_name, message));
  }
  // Only looks, and clears nothing: an unexpected exception stays pending for the calls that
  // follow.
  void ExpectNothingRaised() {
    EXPECT_FALSE(fake_.pending) << fake_.pending_class << ": " << fake_.pending_message;
    EXPECT_TRUE(fake_.misuse.empty());
  }

  FakeJniEnv fake_;
};

TEST_F(EndpointerJniTest, DataLoadsAndAnswersQueries) {
  Bytes model = osvi_testing::EnergyEndpointerModel();
  osvi_testing::AppendModelId(&model, "energy");
  const jlong handle = NewData(model);
  ExpectNothingRaised();
  ASSERT_NE(handle, 0);
  // One frame of 160 samples at two bytes each makes 320.
  EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeIdealBufferBytes(env(), nullptr,
                                                                                    handle),
            kFrameBytes);
  jstring id = Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeGetEndpointerModelId(
      env(), nullptr, handle);
  ASSERT_NE(id, nullptr);
  // The text ends at the checksum's terminating zero byte.
  const std::u16string text = FakeJniEnv::Object(id)->text;
  // Six characters of "energy" and 22 of checksum make 28, which shows that the terminating zero
  // is not part of the string.
  ASSERT_EQ(text.size(), 6u + 22u);
  EXPECT_EQ(text.substr(0, 6), u"energy");
  CloseData(handle);

  // Without an appended id the query returns null and raises nothing.
  const jlong without_id = NewData(osvi_testing::EnergyEndpointerModel());
  ASSERT_NE(without_id, 0);
  EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeGetEndpointerModelId(
                env(), nullptr, without_id),
            nullptr);
  ExpectNothingRaised();
  CloseData(without_id);
}

TEST_F(EndpointerJniTest, DataFailures) {
  EXPECT_EQ(
      Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeNew(env(), nullptr, nullptr, 16000),
      0);
  ExpectRaised(kIae, "endpointerDataBytes must not be null");

  struct Case {
    Bytes model;
    jint rate;
  };
  // An empty array, three bytes that are no model, and a good model at an unusable rate: 44100 /
  // 100 gives 441 samples, an odd number. All three end in the same message.
  const Case unusable[] = {
      {{}, 16000},
      {{3, 0x25, 0x25}, 16000},
      // Good bytes at a rate whose 10 ms frames have an odd step.
      {osvi_testing::EnergyEndpointerModel(), 44100},
  };
  for (const Case& c : unusable) {
    EXPECT_EQ(NewData(c.model, c.rate), 0);
    ExpectRaised(kIae, "Error parsing endpointer data buffer");
  }
  Bytes corrupted = osvi_testing::EnergyEndpointerModel();
  osvi_testing::AppendModelId(&corrupted, "energy");
  // Flips one bit in the part AppendModelId added. The energy model itself is unchanged, so it is
  // the damaged id block that makes the load fail.
  corrupted[corrupted.size() - 3] ^= 1;
  EXPECT_EQ(NewData(corrupted), 0);
  ExpectRaised(kIae, "Error parsing endpointer data buffer");

  // Queries on handle 0 raise NullPointerException, whereas closing handle 0 further down is
  // silent.
  EXPECT_EQ(
      Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeIdealBufferBytes(env(), nullptr, 0),
      0);
  ExpectRaised(kNpe, "ZelvarEndpointerData is not valid");
  EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeGetEndpointerModelId(env(),
                                                                                        nullptr, 0),
            nullptr);
  ExpectRaised(kNpe, "ZelvarEndpointerData is not valid");
  CloseData(0);
  ExpectNothingRaised();
}

// A step of 2^30 samples would be 2^31 bytes, past what the int of
// nativeIdealBufferBytes holds: such a model is refused at creation, and
// one frame fewer is reported exactly.
TEST_F(EndpointerJniTest, IdealBufferBeyondAnIntIsRefusedAtCreation) {
  const jlong fits = NewData(
      osvi_testing::EnergyEndpointerModel(osvi_testing::LongStepEnergyOptions(32767)),
      osvi_testing::kLongStepSampleRate);
  ExpectNothingRaised();
  ASSERT_NE(fits, 0);
  // 2 * 32767 * 32768 is 2147418112, just under the int maximum of 2147483647, so the expected
  // value itself does not overflow.
  EXPECT_EQ(
      Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeIdealBufferBytes(env(), nullptr, fits),
      2 * 32767 * 32768);
  CloseData(fits);
  // With 32768 frames the size is 2147483648 bytes, one more than an int can hold. The failure
  // comes at load, so no handle exists that could report a wrapped size.
  EXPECT_EQ(NewData(osvi_testing::EnergyEndpointerModel(osvi_testing::LongStepEnergyOptions(32768)),
                    osvi_testing::kLongStepSampleRate),
            0);
  ExpectRaised(kIae, "Error parsing endpointer data buffer");
}

TEST_F(EndpointerJniTest, EndpointerCreationFailuresInOrder) {
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  ASSERT_NE(data, 0);

  // The null check comes before any class look-up, so this raises the expected exception although
  // no Java classes were added.
  EXPECT_EQ(NewEndpointer(nullptr), 0);
  ExpectRaised(kNpe, "endpointerData is null.");

  // No data class: the VM's NoClassDefFoundError gives way to ours.
  jobject orphan = fake_.NewInstance(kDataClass);
  // The instance exists but its class cannot be found. Creation stops there, before any handle is
  // read, so the loaded data plays no part.
  EXPECT_EQ(NewEndpointer(orphan), 0);
  ExpectRaised(kNoSuchField, "Unable to get class for ZelvarEndpointerData");
  CloseData(data);
}

TEST_F(EndpointerJniTest, DataClassWithoutHandleField) {
  AddJavaClasses(/*data_class=*/true, /*data_field=*/false);
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  // The class is found this time, but its field is not. A plain instance is enough, because the
  // look-up fails before the handle would be read.
  EXPECT_EQ(NewEndpointer(fake_.NewInstance(kDataClass)), 0);
  ExpectRaised(kNoSuchField, "Unable to get field id for nativeEndpointerData");
  CloseData(data);
}

TEST_F(EndpointerJniTest, ClosedDataAndResultBindingFailures) {
  AddJavaClasses(true, true, /*result_class=*/false);
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  ASSERT_NE(data, 0);
  // The result class is missing as well, yet the closed data is what gets reported, which shows
  // that the handle is read before the result is bound.
  EXPECT_EQ(NewEndpointer(DataObject(0)), 0);
  ExpectRaised(kNpe, "Provided endpointerData appears to have been deleted");

  // With a live handle creation reaches the result class. Here the VM's own error stays, with the
  // class name as its message, unlike the data class whose error is replaced.
  EXPECT_EQ(NewEndpointer(DataObject(data)), 0);
  ExpectRaised(kNoClassDef, kResultClass);
  CloseData(data);
}

// One fake exists at a time, so each case makes its own.
TEST(EndpointerJniBindingTest, MissingResultFieldsNamedInOrder) {
  struct Case {
    std::vector<FakeField> fields;
    std::string message;
  };
  // Each case breaks one field. The second keeps the name eventTimestampMs but declares it int, so
  // the look-up for a long must still fail and name the type it wanted.
  const Case cases[] = {
      {{{"eventTimestampMs", "J"}, {"endpointerEvent", "I"}},
       "ZelvarEndpointerResult.bytesConsumed with type I"},
      {{{"bytesConsumed", "I"}, {"eventTimestampMs", "I"}, {"endpointerEvent", "I"}},
       "ZelvarEndpointerResult.eventTimestampMs with type J"},
      {{{"bytesConsumed", "I"}, {"eventTimestampMs", "J"}},
       "ZelvarEndpointerResult.endpointerEvent with type I"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that it is destroyed before the next case makes another.
    FakeJniEnv fake;
    fake.AddClass(kDataClass, {{"nativeEndpointerData", "J"}}, false);
    fake.AddClass(kResultClass, c.fields, true);
    const jlong data = Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeNew(
        fake.env(), nullptr, fake.NewByteArray(Signed(osvi_testing::EnergyEndpointerModel())),
        16000);
    ASSERT_NE(data, 0);
    jobject data_object = fake.NewInstance(kDataClass);
    FakeJniEnv::Object(data_object)->longs["nativeEndpointerData"] = data;
    EXPECT_EQ(
        Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeNew(fake.env(), nullptr, data_object),
        0);
    EXPECT_TRUE(osvi_testing::TakeRaised(&fake, kNoSuchField, c.message));
    // The fixture's destructor does not run for a plain TEST, so the check for leftover global
    // references is made here.
    EXPECT_EQ(fake.live_global_refs, 0);
    // A failed creation does not take over the data, so its handle still has to be closed.
    Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeClose(fake.env(), nullptr, data);
  }
}

TEST_F(EndpointerJniTest, MissingConstructorLeavesTheVmError) {
  // All the fields are present, so the constructor look-up that follows them is the first step to
  // fail.
  AddJavaClasses(true, true, true, kResultFields, /*result_constructor=*/false);
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  EXPECT_EQ(NewEndpointer(DataObject(data)), 0);
  // The look-up's own error, not one of ours; the state and record are gone
  // (the leak checkers see to that).
  ExpectRaised(kNoSuchMethod, "<init>");
  CloseData(data);
}

TEST_F(EndpointerJniTest, ResultObjectThatCannotBeMade) {
  AddJavaClasses();
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  // First the object itself cannot be made, then below it is made but gets no global reference.
  // Both raise the same message, and the fixture's destructor checks that no reference is left.
  fake_.fail_new_object = true;
  EXPECT_EQ(NewEndpointer(DataObject(data)), 0);
  ExpectRaised(kOom, "Failed to allocate native ZelvarEndpointerResult");
  fake_.fail_new_object = false;
  fake_.fail_new_global_ref = true;
  // The same data handle is used again, so a failed creation must leave the data usable.
  EXPECT_EQ(NewEndpointer(DataObject(data)), 0);
  ExpectRaised(kOom, "Failed to allocate native ZelvarEndpointerResult");
  CloseData(data);
}

TEST_F(EndpointerJniTest, ClosedEndpointer) {
  // The array and range are valid here, so the closed handle is the only thing to complain about.
  EXPECT_EQ(Process(0, fake_.NewByteArray({0, 0}), 0, 2), nullptr);
  ExpectRaised(kIse, "ZelvarEndpointer has been closed");
  Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeReset(env(), nullptr, 0);
  ExpectRaised(kIse, "ZelvarEndpointer has been closed");
  CloseEndpointer(0);
  ExpectNothingRaised();
}

TEST_F(EndpointerJniTest, AudioArgumentsInOrder) {
  AddJavaClasses();
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  const jlong ep = NewEndpointer(DataObject(data));
  ASSERT_NE(ep, 0);
  jbyteArray four = fake_.NewByteArray({0, 0, 0, 0});
  // Several arguments are wrong at once in these calls, and the message shows which check comes
  // first. Here the null array wins over an odd start and an odd length.
  EXPECT_EQ(Process(ep, nullptr, 1, 3), nullptr);
  ExpectRaised(kIae, "audio buffer must not be null");
  // Start and length are both odd, and the start is reported.
  EXPECT_EQ(Process(ep, four, 1, 3), nullptr);
  ExpectRaised(kIae, "startByte is not 2 byte aligned to sample size");
  // The start is even now. The length is odd and 2 + 3 also runs past the four bytes, but the
  // alignment is reported first.
  EXPECT_EQ(Process(ep, four, 2, 3), nullptr);
  ExpectRaised(kIae, "lengthBytes is not a multiple of 2");
  // Both values are even, but 2 + 4 = 6 is beyond the array's 4 bytes.
  EXPECT_EQ(Process(ep, four, 2, 4), nullptr);
  ExpectRaised(kAioobe, "startByte + lengthBytes is over the end of the audioBuffer");
  // The sum is 0, which lies within the array, so a check of the end alone would let this through.
  // The negative start has to be refused separately.
  EXPECT_EQ(Process(ep, four, -2, 2), nullptr);
  ExpectRaised(kAioobe, "startByte + lengthBytes is over the end of the audioBuffer");
  // The refused calls never read the array.
  EXPECT_TRUE(fake_.release_modes.empty());
  jobject result = Process(ep, four, 0, 4);
  ExpectNothingRaised();
  ASSERT_NE(result, nullptr);
  // Four bytes are two samples, far from a full frame, so no step ran and the result object was
  // not written.
  EXPECT_EQ(Read(result), (Result{0, 0, 0}));
  // JNI_ABORT releases the elements without copying them back, which is right for audio that is
  // only read. The single entry belongs to the one accepted call.
  EXPECT_EQ(fake_.release_modes, std::vector<jint>{JNI_ABORT});
  CloseEndpointer(ep);
  CloseData(data);
}

TEST_F(EndpointerJniTest, SilenceToneSilence) {
  AddJavaClasses();
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  const jlong ep = NewEndpointer(DataObject(data));
  ASSERT_NE(ep, 0);
  const std::vector<int8_t> silence = PcmBytes(osvi_testing::Silence(160));
  const std::vector<int8_t> tone = PcmBytes(osvi_testing::Tone(160));
  jobject result = nullptr;
  std::vector<Result> results;
  for (int step = 0; step < 300; ++step) {
    // One 10 ms frame per call: the tone covers steps 100 to 199, that is 1000 ms to 2000 ms.
    result = Process(ep, step >= 100 && step < 200 ? tone : silence);
    ASSERT_NE(result, nullptr);
    // The values have to be copied out at each step, because the next call overwrites the same
    // object.
    results.push_back(Read(result));
  }
  ExpectNothingRaised();
  // The same object every time.
  EXPECT_EQ(Process(ep, silence), result);
  // Neighbouring steps are checked in pairs to pin down the exact call where the event changes.
  // The onset appears at step 110, after ten tone frames, with a timestamp of 800 ms, 200 ms
  // before the tone begins.
  EXPECT_EQ(results[109], (Result{110 * kFrameBytes, 0, 0}));
  EXPECT_EQ(results[110], (Result{111 * kFrameBytes, 800, 1}));
  EXPECT_EQ(results[257], (Result{258 * kFrameBytes, 800, 1}));
  // The end appears at step 258 with a timestamp of 2380 ms, 380 ms after the tone stops. The
  // event and its time then stay the same up to the last step.
  EXPECT_EQ(results[258], (Result{259 * kFrameBytes, 2380, 0}));
  EXPECT_EQ(results[299], (Result{300 * kFrameBytes, 2380, 0}));
  CloseEndpointer(ep);
  CloseData(data);
}

TEST_F(EndpointerJniTest, PartialWindowKeepsTheResultAndCountsLater) {
  AddJavaClasses();
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  const jlong ep = NewEndpointer(DataObject(data));
  ASSERT_NE(ep, 0);
  const std::vector<int8_t> frame = PcmBytes(osvi_testing::Silence(160));
  jobject result = Process(ep, frame);
  EXPECT_EQ(Read(result), (Result{kFrameBytes, 0, 0}));
  // 100 bytes do not complete a frame: the result stays as it was.
  const std::vector<int8_t> part(frame.begin(), frame.begin() + 100);
  // The 50 samples are taken and counted internally, but with no step completed the object still
  // shows 320.
  EXPECT_EQ(Read(Process(ep, part)), (Result{kFrameBytes, 0, 0}));
  // The next call completes it and reports the bytes of both calls; it takes
  // only what the frame still needs.
  jbyteArray two_frames = fake_.NewByteArray(PcmBytes(osvi_testing::Silence(320)));
  // The frame lacks 320 - 100 = 220 bytes, so only those are taken from the 640 offered. The total
  // is 320 + 100 + 220 = 640.
  EXPECT_EQ(Read(Process(ep, two_frames, 0, 640)), (Result{2 * kFrameBytes, 0, 0}));

  // An empty range reads nothing from the array.
  const size_t releases = fake_.release_modes.size();
  // A zero length on an empty array passes the argument checks. No step completes, so the earlier
  // values remain.
  EXPECT_EQ(Read(Process(ep, fake_.NewByteArray({}), 0, 0)), (Result{2 * kFrameBytes, 0, 0}));
  EXPECT_EQ(fake_.release_modes.size(), releases);
  ExpectNothingRaised();

  // A reset reads 0, 0, 0 at once and counts from 0 again.
  Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeReset(env(), nullptr, ep);
  ExpectNothingRaised();
  // Reads the object obtained before the reset, with no process call in between.
  EXPECT_EQ(Read(result), (Result{0, 0, 0}));
  EXPECT_EQ(Read(Process(ep, frame)), (Result{kFrameBytes, 0, 0}));
  CloseEndpointer(ep);
  CloseData(data);
}

TEST_F(EndpointerJniTest, ResetAfterSpeech) {
  AddJavaClasses();
  const jlong data = NewData(osvi_testing::EnergyEndpointerModel());
  const jlong ep = NewEndpointer(DataObject(data));
  ASSERT_NE(ep, 0);
  const std::vector<int8_t> tone = PcmBytes(osvi_testing::Tone(160));
  jobject result = nullptr;
  // Twenty steps are more than the twelve an onset needs, so speech is under way when the reset
  // comes.
  for (int step = 0; step < 20; ++step) result = Process(ep, tone);
  EXPECT_EQ(Read(result).endpointer_event, 1);
  Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeReset(env(), nullptr, ep);
  EXPECT_EQ(Read(result), (Result{0, 0, 0}));
  // As from a fresh start: ten speech decisions after frame 0 make an
  // onset, confirmed at the next step with speech from frame 0.
  for (int step = 0; step < 11; ++step) EXPECT_EQ(Read(Process(ep, tone)).endpointer_event, 0);
  // The count is 12 * 320 = 3840 bytes. Had the reset kept the earlier total, the 20 * 320 = 6400
  // bytes from before it would be included.
  EXPECT_EQ(Read(Process(ep, tone)), (Result{12 * kFrameBytes, 0, 1}));
  CloseEndpointer(ep);
  CloseData(data);
}

}  // namespace
