// EchoCancellingInputStream's native methods against the fake JNIEnv, so that
// they run under the sanitizers and on ARM too.
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/api/testing/fake_jni_env.h"
#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/api/testing/pcm_bytes.h"
#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"
#include "testing/stderr_capture.h"

namespace {

using osvi_testing::FakeField;
using osvi_testing::FakeJniEnv;
using osvi_testing::PcmBytes;
using osvi_testing::Record;

// The slash-separated form that JNI uses for class names; the error messages use the simple name
// instead.
constexpr const char* kClass = "com/zelvar/speech/osvi/EchoCancellingInputStream";
constexpr const char* kIae = "java/lang/IllegalArgumentException";
constexpr const char* kAioobe = "java/lang/ArrayIndexOutOfBoundsException";
constexpr const char* kIse = "java/lang/IllegalStateException";
constexpr const char* kOom = "java/lang/OutOfMemoryError";
constexpr const char* kNsfe = "java/lang/NoSuchFieldError";
constexpr const char* kClosed = "EchoCancellingInputStream has been closed";

// Index 0 is the one field the native code does not look up, and MissingFieldsAreNamed relies on
// that position. The other four must match the names and types bound by nativeNew.
const std::vector<FakeField> kFields = {{"nativeHandle", "J"},
                                        {"referenceInputBufferWritePos", "I"},
                                        {"mixedInputBufferWritePos", "I"},
                                        {"latched", "Z"},
                                        {"alignmentIndex", "I"}};

// Two iterators in braces select the range constructor, which converts byte by byte: 0xFF becomes
// -1, as a Java byte would hold it.
std::vector<int8_t> Signed(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Calls the native entry points directly with a fake environment, one class and one stream object.
// Each test closes the handles it creates.
class EchoStreamJniTest : public testing::Test {
 protected:
  EchoStreamJniTest() {
    clazz_ = reinterpret_cast<jclass>(fake_.AddClass(kClass, kFields, false));
    object_ = fake_.NewInstance(kClass);
  }
  // Runs after every test of the fixture, so misuse of JNI recorded by the fake fails a test whose
  // own expectations all held.
  ~EchoStreamJniTest() override { EXPECT_TRUE(fake_.misuse.empty()); }

  JNIEnv* env() { return fake_.env(); }
  jlong New(const std::vector<int8_t>& config, jint rate = 16000) {
    return Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeNew(
        env(), clazz_, reinterpret_cast<jbyteArray>(fake_.NewByteArray(config)), rate);
  }
  jint Process(jlong handle, jbyteArray mixed, jint mixed_bytes, jbyteArray reference,
               jint reference_bytes, jbyteArray output, jint offset, jint size) {
    return Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeProcess(
        env(), object_, handle, mixed, mixed_bytes, reference, reference_bytes, output, offset, size);
  }
  jint Flush(jlong handle, jbyteArray output, jint offset, jint size) {
    return Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeFlush(env(), clazz_, handle,
                                                                           output, offset, size);
  }
  void Close(jlong handle) {
    Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeClose(env(), clazz_, handle);
  }
  // Reads a field of object_ after Process has set it. Ints and booleans both come back as
  // int64_t, so `latched` is compared with 0 or 1.
  int64_t Field(const char* name) { return FakeJniEnv::Object(object_)->longs[name]; }
  // Returns a reference to the array's live contents, so it shows what the native code committed.
  std::vector<int8_t>& Bytes(jbyteArray a) { return FakeJniEnv::Object(a)->bytes; }
  jbyteArray Array(size_t n) { return fake_.NewByteArray(std::vector<int8_t>(n)); }

  void ExpectRaised(const char* class_name, const std::string& message) {
    EXPECT_TRUE(osvi_testing::TakeRaised(&fake_, class_name, message));
  }

  FakeJniEnv fake_;
  jclass clazz_;
  // Stands in for the Java stream: Process passes it as `this`, and Field reads the results from
  // it.
  jobject object_;
};

TEST_F(EchoStreamJniTest, CreationFailuresInOrder) {
  // Takes in what the refused builds print to stderr, which this test does not compare.
  osvi_testing::StderrCapture quiet;
  EXPECT_EQ(Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeNew(env(), clazz_, nullptr, 16000), 0);
  ExpectRaised(kIae, "echoCancellerConfig cannot be null");
  EXPECT_EQ(New(Signed(Record().Inline(2, Record().U8(3, 2)).ToBytes())), 0);
  ExpectRaised(kIae, "Failed to parse echo canceller config");
  EXPECT_EQ(New({1}), 0);  // a count with no entry
  ExpectRaised(kIae, "Failed to parse echo canceller config");
  // The rate has no argument check of its own. Zero and negative rates, down to INT_MIN, must be
  // turned down by the data step and therefore raise OutOfMemoryError.
  for (jint rate : {0, -16000, INT_MIN}) {
    EXPECT_EQ(New({0}, rate), 0);
    ExpectRaised(kOom, "Failed to allocate EchoCancellerData");
  }
  // Here the rate is the usual 16000 and the configuration can be read, but its value is refused
  // at the same data step.
  EXPECT_EQ(New(Signed(Record().Inline(1, Record().I32(1, 3000)).ToBytes())), 0);
  ExpectRaised(kOom, "Failed to allocate EchoCancellerData");
  // After this run of failed creations no global reference may be left over.
  EXPECT_EQ(fake_.live_global_refs, 0);
}

// One byte of max_lag changed in an LPC configuration at 48 kHz once asked
// for over 20 GB of correlations; the stream is refused before anything is
// built, at the step that builds its data.
TEST_F(EchoStreamJniTest, AStreamAboveTheMemoryCapIsRefused) {
  // Just the byte at index 61 differs from the record that builds successfully at the end of this
  // test.
  const std::vector<uint8_t> record =
      osvi_testing::WithByteChange(osvi::SmallLpcEchoCancellerRecord(), {61, 0x14});
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(New(Signed(record), 48000), 0);
  ExpectRaised(kOom, "Failed to allocate EchoCancellerData");
  // The size does not fit in 32 bits and is about 320 times the cap of 64 MiB, so the exact text
  // also shows that the sum did not wrap.
  EXPECT_EQ(capture.Take(),
            "Echo canceller would hold 21475317576 bytes, above the cap of 67108864.\n");
  // The unchanged record must build at the same 48 kHz, which pins the refusal on the changed byte
  // and not on the rate.
  const jlong handle = New(Signed(osvi::SmallLpcEchoCancellerRecord()), 48000);
  EXPECT_NE(handle, 0);
  Close(handle);
}

// One fake exists at a time: each class variant gets its own.
TEST(EchoStreamJniBindingTest, MissingFieldsAreNamed) {
  // Starts at 1 to skip nativeHandle, whose absence nativeNew would not notice.
  for (size_t missing = 1; missing < kFields.size(); ++missing) {
    FakeJniEnv fake;
    std::vector<FakeField> fields = kFields;
    // Removing one field at a time makes the expected message unique to it, since the lookup
    // succeeds for every field before it.
    fields.erase(fields.begin() + missing);
    jclass clazz = reinterpret_cast<jclass>(fake.AddClass(kClass, fields, false));
    EXPECT_EQ(Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeNew(
                  fake.env(), clazz, fake.NewByteArray({0}), 16000),
              0);
    EXPECT_TRUE(osvi_testing::TakeRaised(&fake, kNsfe,
                                         std::string("EchoCancellingInputStream.") +
                                             kFields[missing].name + " with type " +
                                             kFields[missing].signature));
  }
}

TEST_F(EchoStreamJniTest, EmptyConfigurationArrayGivesTheDefaults) {
  // No bytes at all and a single zero count must mean the same thing. The empty array also takes
  // the path in NewHolderWithConfig that skips the copy.
  for (const std::vector<int8_t>& config : {std::vector<int8_t>{}, std::vector<int8_t>{0}}) {
    const jlong handle = New(config);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeGetIdealOutputSize(
                  env(), clazz_, handle),
              2048);
    Close(handle);
  }
}

TEST_F(EchoStreamJniTest, ProcessChecksInOrder) {
  const jlong handle = New({0});
  ASSERT_NE(handle, 0);
  jbyteArray mixed = Array(100), reference = Array(100), output = Array(100);
  // Each row is valid up to the argument under test and mostly wrong after it, so the message
  // shows which check came first. In the first row everything is wrong and the closed handle wins.
  // The row with INT_MAX - 1 twice would sum to -4 in 32 bits and seem to fit in 100 bytes.
  const struct {
    jlong handle;
    jbyteArray mixed;
    jint mixed_bytes;
    jbyteArray reference;
    jint reference_bytes;
    jbyteArray output;
    jint offset, size;
    const char* exception;
    const char* message;
  } cases[] = {
      {0, nullptr, 1, nullptr, 1, nullptr, 1, 1, kIse, kClosed},
      {handle, nullptr, 1, nullptr, 1, nullptr, 1, 1, kIae, "mixedInput can not be null"},
      {handle, mixed, 1, nullptr, 1, nullptr, 1, 1, kIae, "referenceInput cannot be null"},
      {handle, mixed, 1, reference, 1, nullptr, 1, 1, kIae, "mixedBytesRead is not a multiple of 2"},
      {handle, mixed, -1, reference, 1, nullptr, 1, 1, kIae, "mixedBytesRead is not a multiple of 2"},
      {handle, mixed, 2, reference, 1, nullptr, 1, 1, kIae, "referenceBytesRead is not a multiple of 2"},
      {handle, mixed, 2, reference, 2, nullptr, 1, 1, kIae, "output cannot be null"},
      {handle, mixed, 2, reference, 2, output, 1, 1, kIae, "outputByteOffset is not a multiple of 2"},
      {handle, mixed, 2, reference, 2, output, 2, 1, kIae, "outputSizeBytes is not a multiple of 2"},
      {handle, mixed, 2, reference, 2, output, 2, 100, kAioobe,
       "outputByteOffset + outputSizeBytes is outside the output array"},
      {handle, mixed, 2, reference, 2, output, -2, 2, kAioobe,
       "outputByteOffset + outputSizeBytes is outside the output array"},
      {handle, mixed, 2, reference, 2, output, INT_MAX - 1, INT_MAX - 1, kAioobe,
       "outputByteOffset + outputSizeBytes is outside the output array"},
      {handle, mixed, 102, reference, 2, output, 0, 100, kAioobe,
       "mixedBytesRead is outside the mixedInput array"},
      {handle, mixed, -2, reference, 2, output, 0, 100, kAioobe,
       "mixedBytesRead is outside the mixedInput array"},
      {handle, mixed, 2, reference, 102, output, 0, 100, kAioobe,
       "referenceBytesRead is outside the referenceInput array"},
      {handle, mixed, 2, mixed, 2, output, 0, 100, kIae,
       "mixedInput, referenceInput and output must be distinct arrays"},
      {handle, mixed, 2, reference, 2, reference, 0, 100, kIae,
       "mixedInput, referenceInput and output must be distinct arrays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Process(c.handle, c.mixed, c.mixed_bytes, c.reference, c.reference_bytes, c.output,
                      c.offset, c.size),
              0);
    ExpectRaised(c.exception, c.message);
    // A refused call must not have borrowed any array, so nothing needs releasing and no contents
    // change.
    EXPECT_EQ(fake_.elements_acquired, 0);
  }
  Close(handle);
}

TEST_F(EchoStreamJniTest, FlushAndIdealSizeChecks) {
  const jlong handle = New({0});
  // Ten bytes: offset 2 with size 10 ends at 12 and is refused, though each number alone would
  // fit.
  jbyteArray output = Array(10);
  EXPECT_EQ(Flush(0, output, 0, 10), 0);
  ExpectRaised(kIse, kClosed);
  EXPECT_EQ(Flush(handle, nullptr, 0, 10), 0);
  ExpectRaised(kIae, "output cannot be null");
  EXPECT_EQ(Flush(handle, output, 1, 10), 0);
  ExpectRaised(kIae, "outputByteOffset is not a multiple of 2");
  EXPECT_EQ(Flush(handle, output, 0, 9), 0);
  ExpectRaised(kIae, "outputSizeBytes is not a multiple of 2");
  EXPECT_EQ(Flush(handle, output, 2, 10), 0);
  ExpectRaised(kAioobe, "outputByteOffset + outputSizeBytes is outside the output array");
  EXPECT_EQ(Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeGetIdealOutputSize(env(), clazz_, 0), 0);
  ExpectRaised(kIse, kClosed);
  Close(0);
  // Close(0) must stay silent, unlike Flush and the ideal size query on the same handle above.
  EXPECT_FALSE(fake_.pending);
  Close(handle);
}

TEST_F(EchoStreamJniTest, ReturnsMinusOneWhenNothingMovesAndZeroWhenOnlyInputIsTaken) {
  const jlong handle = New({0});
  std::mt19937 rng(1);
  // 500 samples make the 1000 bytes passed below. Both inputs carry the same signal.
  std::vector<int16_t> samples(500);
  for (auto& s : samples) s = static_cast<int16_t>(rng());
  jbyteArray mixed = fake_.NewByteArray(PcmBytes(samples));
  jbyteArray reference = fake_.NewByteArray(PcmBytes(samples));
  jbyteArray output = Array(400);
  // No output room before latching: nothing moves.
  EXPECT_EQ(Process(handle, mixed, 1000, reference, 1000, output, 0, 0), -1);
  // Nothing was consumed, so the full byte counts are written back and the same arrays can be
  // offered again.
  EXPECT_EQ(Field("mixedInputBufferWritePos"), 1000);
  EXPECT_EQ(Field("referenceInputBufferWritePos"), 1000);
  // Input taken, nothing written yet.
  EXPECT_EQ(Process(handle, mixed, 1000, reference, 600, output, 0, 400), 0);
  // All 500 mixed and 300 reference samples were taken, so both positions drop to 0 although the
  // call returned 0.
  EXPECT_EQ(Field("mixedInputBufferWritePos"), 0);
  EXPECT_EQ(Field("referenceInputBufferWritePos"), 0);
  EXPECT_EQ(Field("latched"), 0);
  // With no input offered and nothing ready to write, the result is -1 again, even though samples
  // are held inside.
  EXPECT_EQ(Process(handle, mixed, 0, reference, 0, output, 0, 400), -1);
  // Flush before latching: the 500 mixed samples taken, raw.
  jbyteArray flushed = Array(2000);
  // 1000 bytes are the 500 samples held since the earlier call; the 2000 bytes of room are not the
  // limit.
  EXPECT_EQ(Flush(handle, flushed, 0, 2000), 1000);
  EXPECT_EQ(std::vector<int8_t>(Bytes(flushed).begin(), Bytes(flushed).begin() + 1000), PcmBytes(samples));
  Close(handle);
}

// The unconsumed bytes move to the front of each input and the fields say
// how many remain. Here the mixed ring fills: of a 1600-sample step only
// the 1024 free slots and the 50 that the output makes room for are stored.
TEST_F(EchoStreamJniTest, UnconsumedInputMovesToTheFront) {
  const jlong handle = New({0});
  std::vector<int16_t> samples(30000);
  // The values wrap at 16 bits, but multiplying by 7 keeps all 30000 distinct, so data shifted by
  // even one sample would fail the comparisons below.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7);
  jbyteArray mixed = fake_.NewByteArray(PcmBytes(samples));
  jbyteArray reference = fake_.NewByteArray(PcmBytes(std::vector<int16_t>(samples.begin(), samples.begin() + 20000)));
  jbyteArray output = Array(100);
  osvi_testing::StderrCapture quiet;
  // The return value is in bytes: 50 samples fill the 100-byte output.
  EXPECT_EQ(Process(handle, mixed, 60000, reference, 40000, output, 0, 100), 100);
  EXPECT_EQ(Field("latched"), 0);
  // The reference went in as 12 steps of 1600 samples, 19200 of its 20000, which leaves 800.
  EXPECT_EQ(Field("referenceInputBufferWritePos"), 2 * 800);
  // The mixed side took the same 19200 samples plus 1024 and 50 of the next step, 20274 in all,
  // leaving 9726. The two inputs may thus be left with different amounts.
  EXPECT_EQ(Field("mixedInputBufferWritePos"), 2 * (30000 - 20274));
  const std::vector<int8_t> all = PcmBytes(samples);
  // Byte 38400 is sample 19200, the first reference sample not consumed.
  EXPECT_EQ(std::vector<int8_t>(Bytes(reference).begin(), Bytes(reference).begin() + 1600),
            std::vector<int8_t>(all.begin() + 38400, all.begin() + 40000));
  EXPECT_EQ(std::vector<int8_t>(Bytes(mixed).begin(), Bytes(mixed).begin() + 2 * 9726),
            std::vector<int8_t>(all.begin() + 2 * 20274, all.end()));
  // Before latching the output is the mixed signal unchanged, from its first sample.
  EXPECT_EQ(Bytes(output), std::vector<int8_t>(all.begin(), all.begin() + 100));
  Close(handle);
}

// A process call with a small output room after latching, then a flush:
// the eraser's pending output comes out in full (and stays within its
// buffers, which the sanitizers watch).
TEST_F(EchoStreamJniTest, FlushWithPendingOutputAfterLatching) {
  // Threshold 0 latches at the first evaluation.
  const jlong handle = New(Signed(Record().Inline(1, Record().F32(5, 0.0f)).ToBytes()));
  std::mt19937 rng(2);
  std::vector<int16_t> samples(30000);
  // The cast to a signed type comes before the subtraction, which would otherwise wrap for
  // remainders under 1000. The samples lie between -1000 and 1000.
  for (auto& s : samples) s = static_cast<int16_t>(static_cast<int32_t>(rng() % 2001) - 1000);
  jbyteArray mixed = fake_.NewByteArray(PcmBytes(samples));
  jbyteArray reference = fake_.NewByteArray(PcmBytes(samples));
  jbyteArray output = Array(64);
  // The return is 0 although this call latches: input was taken but no output was written yet.
  EXPECT_EQ(Process(handle, mixed, 28800, reference, 40000, output, 0, 64), 0);
  EXPECT_EQ(Field("latched"), 1);
  // Offers again just what the first call left at the front of each array, using the byte counts
  // it stored in the fields, as a caller must between calls.
  EXPECT_EQ(Process(handle, mixed, static_cast<jint>(Field("mixedInputBufferWritePos")), reference,
                    static_cast<jint>(Field("referenceInputBufferWritePos")), output, 0, 64),
            64);
  jbyteArray flushed = Array(100000);
  // The 28800 mixed bytes are 14400 samples. 64 bytes came out of the second call, so the flush
  // owes the other 28736, and the totals in and out agree.
  EXPECT_EQ(Flush(handle, flushed, 0, 100000), 2 * 14400 - 64);
  Close(handle);
}

}  // namespace
