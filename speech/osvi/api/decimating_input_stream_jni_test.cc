// DecimatingInputStream's native methods against the fake JNIEnv, so that
// they run under the sanitizers and on ARM too.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/api/fake_jni_env.h"
#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/decimation/decimator_reference.h"

namespace {

using osvi_testing::FakeJniEnv;
using osvi_testing::Signal;

constexpr const char* kClass = "com/zelvar/speech/osvi/DecimatingInputStream";
constexpr const char* kIae = "java/lang/IllegalArgumentException";
constexpr const char* kAioobe = "java/lang/ArrayIndexOutOfBoundsException";
constexpr const char* kIse = "java/lang/IllegalStateException";

// The fake models no int fields; the stream's one is kept with the longs.
void JNICALL FakeSetIntField(JNIEnv* env, jobject object, jfieldID id, jint value) {
  FakeJniEnv::Object(object)->longs[osvi_testing::FakeFrom(env)->FieldFromId(id)->name] = value;
}

std::vector<int8_t> ToBytes(const Signal& samples) {
  std::vector<int8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint16_t u = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<int8_t>(u & 0xff);
    bytes[2 * i + 1] = static_cast<int8_t>(u >> 8);
  }
  return bytes;
}

Signal ToSamples(const std::vector<int8_t>& bytes, size_t from, size_t count) {
  Signal s(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t lo = static_cast<uint8_t>(bytes[from + 2 * i]);
    const uint8_t hi = static_cast<uint8_t>(bytes[from + 2 * i + 1]);
    s[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return s;
}

class DecimatingStreamJniTest : public testing::Test {
 protected:
  DecimatingStreamJniTest() {
    fake_.table.SetIntField = FakeSetIntField;
    clazz_ = reinterpret_cast<jclass>(
        fake_.AddClass(kClass, {{"nativeHandle", "J"}, {"inputBufferWritePos", "I"}}, false));
    object_ = fake_.NewInstance(kClass);
  }

  JNIEnv* env() { return fake_.env(); }

  jlong New(jint input_rate, jint output_rate, jint ideal = 160) {
    return Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeNew(env(), clazz_, input_rate,
                                                                       output_rate, ideal);
  }
  jint Process(jlong handle, jbyteArray in, jint in_len, jbyteArray out, jint offset, jint len) {
    return Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeProcess(
        env(), object_, handle, in, in_len, out, offset, len);
  }
  void Close(jlong handle) {
    Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeClose(env(), clazz_, handle);
  }
  int64_t WritePos() { return FakeJniEnv::Object(object_)->longs["inputBufferWritePos"]; }
  std::vector<int8_t>& Bytes(jbyteArray a) { return FakeJniEnv::Object(a)->bytes; }

  void ExpectRaised(const char* class_name, const std::string& message) {
    EXPECT_TRUE(fake_.pending);
    EXPECT_EQ(fake_.pending_class, class_name);
    EXPECT_EQ(fake_.pending_message, message);
    EXPECT_TRUE(fake_.misuse.empty()) << fake_.misuse.front();
    fake_.pending = false;
  }

  FakeJniEnv fake_;
  jclass clazz_;
  jobject object_;
};

TEST_F(DecimatingStreamJniTest, NewRefusesArgumentsInOrder) {
  struct Case {
    jint input_rate, output_rate, ideal;
    const char* message;
  };
  const Case cases[] = {
      {0, 8000, 160, "inputSampleRate must be positive"},
      {-16000, -32000, 0, "inputSampleRate must be positive"},
      {16000, 16000, 160, "outputSampleRate must be less than inputSampleRate"},
      {16000, 32000, 0, "outputSampleRate must be less than inputSampleRate"},
      {16000, 0, 160, "outputSampleRate must be positive"},
      {16000, INT_MIN, 0, "outputSampleRate must be positive"},
      {48000, 16000, 0, "idealBufferSize must be greater than 0"},
      {48000, 16000, INT_MIN, "idealBufferSize must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(New(c.input_rate, c.output_rate, c.ideal), 0);
    ExpectRaised(kIae, c.message);
    EXPECT_TRUE(fake_.field_lookups.empty());
  }
}

TEST_F(DecimatingStreamJniTest, MissingFieldIsNamedWithItsType) {
  jclass stub = reinterpret_cast<jclass>(
      fake_.AddClass("com/zelvar/speech/osvi/StubStream", {{"inputBufferWritePos", "J"}}, false));
  EXPECT_EQ(Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeNew(env(), stub, 16000, 8000,
                                                                        160),
            0);
  ExpectRaised("java/lang/NoSuchFieldError",
               "DecimatingInputStream.inputBufferWritePos with type I");
}

TEST_F(DecimatingStreamJniTest, ExtraSamplesPerModeAndClosedHandle) {
  const jint rates[][3] = {{16000, 8000, 15}, {24000, 16000, 0}, {44100, 16000, 6},
                           {48000, 16000, 0}, {22050, 8000, 7}};
  for (const auto& r : rates) {
    const jlong h = New(r[0], r[1]);
    ASSERT_NE(h, 0);
    EXPECT_EQ(Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeGetExtraSamplesNeededInInput(
                  env(), clazz_, h),
              r[2]);
    Close(h);
  }
  EXPECT_EQ(Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeGetExtraSamplesNeededInInput(
                env(), clazz_, 0),
            0);
  ExpectRaised(kIse, "DecimatingInputStream has been closed");
  Close(0);
  EXPECT_FALSE(fake_.pending);
}

// Each refused call raises the first failing test's exception and leaves
// both arrays, the write position and the stream as they were.
TEST_F(DecimatingStreamJniTest, ProcessRefusesArgumentsInOrderAndTouchesNothing) {
  const jlong h = New(16000, 8000);
  ASSERT_NE(h, 0);
  Signal ramp(20);
  for (int i = 0; i < 20; ++i) ramp[i] = static_cast<int16_t>(i * 1000 - 9000);
  jbyteArray in = fake_.NewByteArray(ToBytes(ramp));
  jbyteArray out = fake_.NewByteArray(std::vector<int8_t>(40, 0x5a));
  const std::vector<int8_t> in_before = Bytes(in), out_before = Bytes(out);
  FakeJniEnv::Object(object_)->longs["inputBufferWritePos"] = 12345;

  struct Case {
    jlong handle;
    jbyteArray in;
    jint in_len;
    jbyteArray out;
    jint offset, len;
    const char* class_name;
    const char* message;
  };
  const char* kRange = "outputLength + outputOffset is greater than the length of the output";
  const Case cases[] = {
      {0, nullptr, 3, nullptr, 1, 1, kIse, "DecimatingInputStream has been closed"},
      {h, nullptr, 3, nullptr, 1, 1, kIae, "input buffer can not be null"},
      {h, in, 3, nullptr, 1, 1, kIae, "inputLength is not a multiple of 2"},
      {h, in, -1, out, 0, 40, kIae, "inputLength is not a multiple of 2"},
      {h, in, -2, nullptr, 1, 1, kAioobe, "inputLength is negative"},
      {h, in, INT_MIN, out, 0, 40, kAioobe, "inputLength is negative"},
      {h, in, 42, nullptr, 1, 1, kAioobe, "inputLength is greater than the length of the input"},
      {h, in, 40, nullptr, 1, 1, kIae, "output buffer can not be null"},
      {h, in, 40, out, 1, 1, kIae, "outputOffset is not a multiple of 2"},
      {h, in, 40, out, -1, 2, kIae, "outputOffset is not a multiple of 2"},
      {h, in, 40, out, 0, 1, kIae, "outputLength is not a multiple of 2"},
      {h, in, 40, out, -2, -2, kAioobe, "outputOffset is negative"},
      {h, in, 40, out, 0, -2, kAioobe, "outputLength is negative"},
      {h, in, 40, out, 20, 22, kAioobe, kRange},
      {h, in, 40, out, 42, 0, kAioobe, kRange},
      // The int32 sum of these two wraps to a negative number.
      {h, in, 40, out, 1 << 30, 1 << 30, kAioobe, kRange},
      {h, in, 40, out, 0x7ffffffe, 0x7ffffffe, kAioobe, kRange},
      {h, in, 40, in, 0, 2, kIae, "output buffer can not be the input buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " at offset " + std::to_string(c.offset));
    EXPECT_EQ(Process(c.handle, c.in, c.in_len, c.out, c.offset, c.len), 0);
    ExpectRaised(c.class_name, c.message);
    EXPECT_EQ(fake_.elements_acquired, 0);
    EXPECT_TRUE(fake_.release_modes.empty());
    EXPECT_EQ(Bytes(in), in_before);
    EXPECT_EQ(Bytes(out), out_before);
    EXPECT_EQ(WritePos(), 12345);
  }
  // The stream itself is untouched: its first call gives the first outputs.
  EXPECT_EQ(Process(h, in, 40, out, 0, 40), 6);
  EXPECT_EQ(ToSamples(Bytes(out), 0, 3), osvi_testing::Reference16kTo8k(ramp));
  Close(h);
}

TEST_F(DecimatingStreamJniTest, UnconsumedBytesMoveToTheFront) {
  const jlong h = New(16000, 8000);
  ASSERT_NE(h, 0);
  Signal x(20);
  for (int i = 0; i < 20; ++i) x[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  jbyteArray in = fake_.NewByteArray(ToBytes(x));
  jbyteArray out = fake_.NewByteArray(std::vector<int8_t>(64, 0x11));
  EXPECT_EQ(Process(h, in, 40, out, 10, 50), 6);
  EXPECT_EQ(WritePos(), 28);
  EXPECT_EQ(ToSamples(Bytes(in), 0, 14), Signal(x.begin() + 6, x.end()));
  EXPECT_EQ(ToSamples(Bytes(out), 10, 3), osvi_testing::Reference16kTo8k(x));
  // Bytes outside the written samples keep their values.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Bytes(out)[i], 0x11);
  for (int i = 16; i < 64; ++i) EXPECT_EQ(Bytes(out)[i], 0x11);
  EXPECT_EQ(fake_.elements_acquired, 0);
  EXPECT_FALSE(fake_.pending);
  Close(h);
}

TEST_F(DecimatingStreamJniTest, NoRoomStillFillsTheHistories) {
  const jlong h = New(48000, 16000);
  ASSERT_NE(h, 0);
  Signal x(100);
  for (int i = 0; i < 100; ++i) x[i] = static_cast<int16_t>(i * 300 - 15000);
  jbyteArray in = fake_.NewByteArray(ToBytes(x));
  jbyteArray out = fake_.NewByteArray(std::vector<int8_t>(200, 0));
  EXPECT_EQ(Process(h, in, 200, out, 0, 0), 0);
  const int64_t left = WritePos();
  EXPECT_LT(left, 200);  // some input went into the history
  EXPECT_EQ(left % 2, 0);
  EXPECT_EQ(ToSamples(Bytes(in), 0, static_cast<size_t>(left / 2)),
            Signal(x.end() - left / 2, x.end()));
  // The rest, offered again with ample room, continues the same stream.
  EXPECT_EQ(Process(h, in, static_cast<jint>(left), out, 0, 200),
            static_cast<jint>(osvi_testing::Reference48kTo16k(x).size() * 2));
  EXPECT_EQ(ToSamples(Bytes(out), 0, osvi_testing::Reference48kTo16k(x).size()),
            osvi_testing::Reference48kTo16k(x));
  Close(h);
}

// The Java side's loop: append new bytes after the unconsumed ones, process
// into a small room, keep what came out.
TEST_F(DecimatingStreamJniTest, StreamedThroughTheArraysMatchesTheReference) {
  const jint pairs[][2] = {{44100, 16000}, {22050, 8000}, {24000, 16000}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]));
    Signal x(6000);
    uint32_t s = 99;
    for (int16_t& v : x) {
      s = s * 1664525u + 1013904223u;
      v = static_cast<int16_t>(s >> 16);
    }
    const jlong h = New(pair[0], pair[1], 256);
    ASSERT_NE(h, 0);
    jbyteArray in = fake_.NewByteArray(std::vector<int8_t>(4096, 0));
    jbyteArray out = fake_.NewByteArray(std::vector<int8_t>(300, 0));
    Signal got;
    size_t pos = 0;
    jint held = 0;
    int rounds = 0;
    // Outputs may still be pending when all input is taken: drain until a
    // call with room writes nothing.
    while (rounds++ < 10000) {
      const size_t n = std::min<size_t>({x.size() - pos, 1 + (pos * 31) % 700,
                                         static_cast<size_t>(4096 - held) / 2});
      const std::vector<int8_t> chunk = ToBytes(Signal(x.begin() + pos, x.begin() + pos + n));
      std::copy(chunk.begin(), chunk.end(), Bytes(in).begin() + held);
      pos += n;
      const jint room = pos < x.size() ? 2 * ((rounds * 17) % 140) : 280;
      const jint wrote = Process(h, in, held + static_cast<jint>(chunk.size()), out, 4, room);
      ASSERT_FALSE(fake_.pending);
      const Signal part = ToSamples(Bytes(out), 4, static_cast<size_t>(wrote / 2));
      got.insert(got.end(), part.begin(), part.end());
      held = static_cast<jint>(WritePos());
      if (pos == x.size() && wrote == 0 && room > 0) break;  // drained
    }
    Signal expected;
    if (pair[0] == 44100) {
      expected = osvi_testing::Reference44kTo16k(x);
    } else if (pair[0] == 24000) {
      expected = osvi_testing::Reference24kTo16k(x);
    } else {
      expected = osvi_testing::ReferenceCascade(x, 441, 320, 1);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
    Close(h);
  }
}

}  // namespace
