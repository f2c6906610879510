// ZelvarHotwordData's native methods against the fake JNIEnv, so that they
// run under the sanitizers and on ARM.
#include "speech/osvi/api/zelvar_hotword_data_jni.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/api/testing/fake_jni_env.h"
#include "speech/osvi/api/testing/hotword_jni_test_models.h"
#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/api/jni_helpers.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace {

using osvi_testing::Bytes;
using osvi_testing::FakeJniEnv;
using osvi_testing::HotwordModelOptions;

constexpr const char* kIae = "java/lang/IllegalArgumentException";
constexpr const char* kNpe = "java/lang/NullPointerException";
constexpr const char* kUoe = "java/lang/UnsupportedOperationException";
constexpr const char* kParseError = "Error parsing hotword data buffer";
// The default model: 160-sample frames, 3 frames a step.
constexpr int32_t kIdealSamples = 480;

// A serialised untrained speaker model of 8 activations for verifier `id`.
Bytes UntrainedSpeakerModel(int64_t id) {
  // The id is the only part that varies between calls, so two models from here differ only in the
  // verifier they were made for. SpeakerVerificationQueries relies on that when it compares 77
  // with 78.
  osvi_testing::Record model;
  model.Header(0)
      .I64(1, id)
      .I16(2, 1)
      .I32(3, 0)
      .I32(4, 8)
      .PaddedBlob(5, Bytes(8, 0), 8, 1)
      .U8(6, 0);
  return model.ToBytes();
}

// Each test gets a fresh fake environment. The native functions are called directly by their
// exported names with a null class argument, and an exception stays pending in the fake until
// ExpectRaised takes it.
class HotwordDataJniTest : public testing::Test {
 protected:
  // Runs after each test body while fake_ still exists, so a global reference that a native call
  // made and nobody released fails the test that leaked it.
  ~HotwordDataJniTest() override { EXPECT_EQ(fake_.live_global_refs, 0); }

  JNIEnv* env() { return fake_.env(); }

  // Java bytes are signed: 0xff is stored as -1 with the same bits.
  jbyteArray JavaBytes(const Bytes& bytes) {
    return fake_.NewByteArray(std::vector<int8_t>(bytes.begin(), bytes.end()));
  }
  // Returns 0 when the native side refuses, with the exception left pending for ExpectRaised. What
  // the readers print is swallowed here, so a test that checks the printed text has to call
  // nativeNew itself.
  jlong NewData(const Bytes& model, jint channels = 1, jint channel = 0, bool drop = false) {
    osvi_testing::StderrCapture quiet;  // the readers' lines for unusable models
    return Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeNew(
        env(), nullptr, JavaBytes(model), 16000, channels, channel, drop ? JNI_TRUE : JNI_FALSE);
  }
  void CloseData(jlong handle) {
    Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeClose(env(), nullptr, handle);
  }
  jint IdealBytes(jlong handle) {
    return Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIdealBufferBytes(env(), nullptr,
                                                                                handle);
  }
  jboolean Compatible(jlong handle, jbyteArray model) {
    osvi_testing::StderrCapture quiet;
    return Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIsSpeakerModelCompatible(
        env(), nullptr, handle, model);
  }

  // Takes the exception as well as checking it: ClosedHandleIsNotValid raises several in a row and
  // ends by expecting nothing pending.
  void ExpectRaised(const char* class_name, const std::string& message) {
    EXPECT_TRUE(osvi_testing::TakeRaised(&fake_, class_name, message));
  }
  // Beyond a pending exception this also fails on any misuse the fake has noted, so a call that
  // gave the right answer in the wrong way does not pass.
  void ExpectNothingRaised() {
    EXPECT_FALSE(fake_.pending) << fake_.pending_class << ": " << fake_.pending_message;
    EXPECT_TRUE(fake_.misuse.empty());
  }

  FakeJniEnv fake_;
};

// Several cases break more than one rule at once, and the message shows which check came first.
// With null bytes, 0 channels and channel 5, the null is reported; with -3 channels and channel
// -1, the channel count is. Channel 1 of 1 fails because channels count from 0.
TEST_F(HotwordDataJniTest, CreationArgumentsInOrder) {
  const Bytes model = osvi_testing::HotwordModel();
  struct Case {
    bool null_bytes;
    jint channels;
    jint channel;
    const char* message;
  };
  const Case cases[] = {
      {true, 0, 5, "hotwordDataBytes must not be null"},
      {false, 0, 5, "numChannels must be positive"},
      {false, -3, -1, "numChannels must be positive"},
      {false, 2, 2, "channelToUse must be less than numChannels"},
      {false, 1, 1, "channelToUse must be less than numChannels"},
      {false, 2, -1, "channelToUse must not be negative"},
  };
  for (const Case& c : cases) {
    jbyteArray bytes = c.null_bytes ? nullptr : JavaBytes(model);
    EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeNew(
                  env(), nullptr, bytes, 16000, c.channels, c.channel, JNI_FALSE),
              0)
        << c.message;
    ExpectRaised(kIae, c.message);
    // Refused before the bytes were read.
    EXPECT_TRUE(fake_.region_reads.empty());
  }
}

// A model whose recognizers would pass the caps is refused when it loads,
// as bytes it cannot use: here one step of the coarse catch-up over 16359
// frames of history with a fine network of 16384 inputs.
TEST_F(HotwordDataJniTest, AModelAboveTheWorkCapIsRefused) {
  // These options land just past the cap: 268451342 - 268435456 = 15886 operations too many. A
  // change in how the work is counted therefore shows up here, either in the message or as a model
  // that loads.
  osvi_testing::HotwordModelOptions options;
  options.fine_network.inputs = 16384;
  options.rewind_frames = 16359;
  // nativeNew is called directly because NewData would discard the line this test compares.
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeNew(
                env(), nullptr, JavaBytes(osvi_testing::HotwordModel(options)), 16000, 1, 0,
                JNI_FALSE),
            0);
  ExpectRaised(kIae, kParseError);
  EXPECT_EQ(capture.Take(),
            "Hotword recognizer would take 268451342 operations in one step, above the cap of "
            "268435456.\n");
}

TEST_F(HotwordDataJniTest, UnusableModelBytes) {
  // The last case damages a byte near the end of a model that carries an id. By the layout
  // ModelIdText reads, 22 checksum characters and a zero, size() - 3 falls inside the checksum, so
  // the network data are intact and the refusal comes from the id alone.
  Bytes with_id = osvi_testing::HotwordModel();
  osvi_testing::AppendModelId(&with_id, "hotword");
  const Bytes unusable[] = {
      {},
      {3, 0x73, 0x73},
      osvi_testing::Prefix(osvi_testing::HotwordModel(), 40),
      osvi_testing::CorruptByte(with_id, with_id.size() - 3),
  };
  for (const Bytes& model : unusable) {
    EXPECT_EQ(NewData(model), 0);
    ExpectRaised(kIae, kParseError);
  }
}

// 2 x channels x 480 must fit an int, or every byte count a recognizer
// reports could wrap.
TEST_F(HotwordDataJniTest, IdealBufferBytesOfAllChannelsFitAnInt) {
  const Bytes model = osvi_testing::HotwordModel();
  // INT32_MAX / 960 = 2236962, and 2236962 x 960 = 2147483520 still fits with 127 to spare. One
  // more channel gives 2147484480, which does not.
  const jint most = INT32_MAX / (2 * kIdealSamples);
  struct Case {
    jint channels;
    jint ideal_bytes;
  };
  const Case fitting[] = {
      {1, 2 * kIdealSamples}, {4, 8 * kIdealSamples}, {most, most * 2 * kIdealSamples}};
  for (const Case& c : fitting) {
    // The last channel is chosen, the highest index that creation accepts for this count.
    const jlong data = NewData(model, c.channels, c.channels - 1);
    ExpectNothingRaised();
    ASSERT_NE(data, 0) << c.channels;
    EXPECT_EQ(IdealBytes(data), c.ideal_bytes);
    CloseData(data);
  }
  // INT32_MAX also tests the check itself: 960 x INT32_MAX computed in 32 bits would wrap to -960
  // and look small enough.
  for (jint channels : {most + 1, INT32_MAX}) {
    EXPECT_EQ(NewData(model, channels, 0), 0);
    ExpectRaised(kIae, "numChannels is too large: the ideal buffer size does not fit in an int");
  }
}

// Handle 0 is what a closed object passes. The queries raise and return their zero value, while
// closing 0 is silent, so closing twice from Java is harmless when the handle was zeroed.
TEST_F(HotwordDataJniTest, ClosedHandleIsNotValid) {
  const std::string message = "ZelvarHotwordData is not valid";
  EXPECT_EQ(
      Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeGetHotwordModelId(env(), nullptr, 0),
      nullptr);
  ExpectRaised(kNpe, message);
  EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIsSpeakerVerificationEnabled(
                env(), nullptr, 0),
            JNI_FALSE);
  ExpectRaised(kNpe, message);
  // The null model would be an IllegalArgumentException on a live handle; here the handle is
  // checked first.
  EXPECT_EQ(Compatible(0, nullptr), JNI_FALSE);
  ExpectRaised(kNpe, message);
  EXPECT_EQ(
      Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeMaxNumImpostorAttemptsForVoiceUnlock(
          env(), nullptr, 0),
      0);
  ExpectRaised(kNpe, message);
  EXPECT_EQ(IdealBytes(0), 0);
  ExpectRaised(kNpe, message);
  CloseData(0);
  ExpectNothingRaised();
}

TEST_F(HotwordDataJniTest, ModelIdText) {
  // A model without an id is no error: the result is null and nothing is raised.
  const jlong without = NewData(osvi_testing::HotwordModel());
  ASSERT_NE(without, 0);
  EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeGetHotwordModelId(env(), nullptr,
                                                                                  without),
            nullptr);
  ExpectNothingRaised();
  CloseData(without);

  // Bytes that are not UTF-8 come out as U+FFFD; the text ends at the
  // checksum's terminating zero.
  HotwordModelOptions options;
  options.with_model_id = true;
  // 0xff can never occur in UTF-8 and becomes one U+FFFD, while 0xc3 0xa9 is well formed and
  // decodes to U+00E9.
  options.model_id_text = "id-\xff-\xc3\xa9";
  const Bytes model = osvi_testing::HotwordModel(options);
  const jlong data = NewData(model);
  ASSERT_NE(data, 0);
  jstring id =
      Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeGetHotwordModelId(env(), nullptr, data);
  ExpectNothingRaised();
  ASSERT_NE(id, nullptr);
  std::u16string expected = u"id-\uFFFD-\u00e9";
  // The 22 checksum characters lie at size() - 23 up to size() - 2; the zero at size() - 1 ends
  // the text and is left out.
  for (size_t i = model.size() - 23; i < model.size() - 1; ++i) expected += model[i];
  EXPECT_EQ(FakeJniEnv::Object(id)->text, expected);
  CloseData(data);
}

TEST_F(HotwordDataJniTest, SpeakerVerificationQueries) {
  const jlong plain = NewData(osvi_testing::HotwordModel());
  ASSERT_NE(plain, 0);
  EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIsSpeakerVerificationEnabled(
                env(), nullptr, plain),
            JNI_FALSE);
  const std::string no_verification = "ZelvarHotwordData does not contain speaker verification";
  // Without verification the query is refused before the argument is looked at.
  EXPECT_EQ(Compatible(plain, nullptr), JNI_FALSE);
  ExpectRaised(kUoe, no_verification);
  EXPECT_EQ(
      Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeMaxNumImpostorAttemptsForVoiceUnlock(
          env(), nullptr, plain),
      0);
  ExpectRaised(kUoe, no_verification);
  CloseData(plain);

  HotwordModelOptions options = osvi_testing::SpeakerHotwordOptions();
  options.verifier.max_voice_unlock_impostor_attempts = -1;  // read back as 255
  const jlong data = NewData(osvi_testing::HotwordModel(options));
  ASSERT_NE(data, 0);
  EXPECT_EQ(Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIsSpeakerVerificationEnabled(
                env(), nullptr, data),
            JNI_TRUE);
  EXPECT_EQ(
      Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeMaxNumImpostorAttemptsForVoiceUnlock(
          env(), nullptr, data),
      255);
  EXPECT_EQ(Compatible(data, nullptr), JNI_FALSE);
  ExpectRaised(kIae, "speakerModel must not be null");

  // Four models are passed below but only three releases are expected, since the empty array has
  // no elements to borrow. The mode must be JNI_ABORT because the bytes are only read.
  const size_t acquired_before = fake_.release_modes.size();
  EXPECT_EQ(Compatible(data, JavaBytes(UntrainedSpeakerModel(77))), JNI_TRUE);
  EXPECT_EQ(Compatible(data, JavaBytes(UntrainedSpeakerModel(78))), JNI_FALSE);
  // Bytes that do not parse as a speaker model count as incompatible, like a model for another
  // verifier, and raise nothing.
  EXPECT_EQ(Compatible(data, JavaBytes({1, 2, 3})), JNI_FALSE);
  EXPECT_EQ(Compatible(data, JavaBytes({})), JNI_FALSE);
  ExpectNothingRaised();
  // Read without copy-back; the empty array is not touched at all.
  EXPECT_EQ(fake_.release_modes, std::vector<jint>(acquired_before + 3, JNI_ABORT));
  // This counts elements still out, so it must be back at 0 after the three borrows.
  EXPECT_EQ(fake_.elements_acquired, 0);

  // The VM's own error has to reach Java unchanged, not be turned into a plain "incompatible"
  // answer.
  fake_.fail_array_elements = true;
  EXPECT_EQ(Compatible(data, JavaBytes(UntrainedSpeakerModel(77))), JNI_FALSE);
  ExpectRaised("java/lang/OutOfMemoryError", "Java heap space");
  CloseData(data);
}

TEST_F(HotwordDataJniTest, SwitchDropsTheCoarseStage) {
  const Bytes model = osvi_testing::HotwordModel(osvi_testing::CoarseHotwordOptions());
  for (bool drop : {false, true}) {
    const jlong data = NewData(model, 1, 0, drop);
    ASSERT_NE(data, 0);
    // The handle is opened with the same RecordFromHandle that the recognizer uses, because the
    // dropped stage is checked in the loaded model itself. Dropping must also reset the padding,
    // from 2 frames to 0.
    const osvi::HotwordDataRecord* record = osvi::RecordFromHandle<osvi::HotwordDataRecord>(data);
    EXPECT_EQ(record->holder->osvi_hotword_data->coarse_hotword_data == nullptr, drop);
    EXPECT_EQ(record->holder->osvi_hotword_data->config.coarse_pad_frames, drop ? 0 : 2);
    CloseData(data);
  }
}

}  // namespace
