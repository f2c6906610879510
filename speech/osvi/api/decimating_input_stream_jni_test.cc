// DecimatingInputStream's native methods against the fake JNIEnv, so that
// they run under the sanitizers and on ARM too.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/api/testing/fake_jni_env.h"
#include "speech/osvi/api/jni_entry_points.h"
#include "speech/osvi/decimation/testing/decimator_reference.h"
#include "speech/osvi/decimation/structs_alloc.h"
#include "testing/lcg.h"
#include "speech/osvi/api/testing/pcm_bytes.h"
#include "testing/stderr_capture.h"

namespace {

using osvi_testing::FakeJniEnv;
using osvi_testing::Lcg;
using osvi_testing::PcmBytes;
using osvi_testing::PcmSamples;
using osvi_testing::Signal;

// JNI writes class names with slashes in place of dots; the fake environment registers classes and
// reports exceptions in this form.
constexpr const char* kClass = "com/zelvar/speech/osvi/DecimatingInputStream";
constexpr const char* kIae = "java/lang/IllegalArgumentException";
constexpr const char* kAioobe = "java/lang/ArrayIndexOutOfBoundsException";
constexpr const char* kIse = "java/lang/IllegalStateException";

// The same seed gives the same signal, so a failure can be repeated. The shift drops the
// generator's eight lowest bits, and the cast keeps the next sixteen as one sample.
Signal Noise(size_t n, uint32_t seed) {
  Lcg rng(seed);
  Signal x(n);
  for (int16_t& v : x) v = static_cast<int16_t>(rng.Next() >> 8);
  return x;
}

// The whole-signal reference of a conversion, by the mode, ratio and
// halvings the decimator derives from the two rates.
Signal Reference(jint input_rate, jint output_rate, const Signal& x) {
  osvi::DecimatorParams p;
  // The 4 has to equal kRatioPrecision in the native code. With another precision the ratio could
  // be approximated differently, and the reference would describe another conversion.
  EXPECT_EQ(osvi::ComputeDecimatorParams(input_rate, output_rate, 4, &p), 1);
  return osvi_testing::ReferenceForMode(p.mode, p.numerator, p.denominator, p.halvings, x);
}

// Stands in for the Java side: a fake environment, the stream's class and one instance. The
// helpers pass these to the native functions, so a test names only rates, arrays and lengths.
// Handles are not closed by the fixture; each test closes its own.
class DecimatingStreamJniTest : public testing::Test {
 protected:
  DecimatingStreamJniTest() {
    // The native code looks up only inputBufferWritePos, whose type must be int. It gets the
    // handle as an argument and does not read nativeHandle.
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
  // The fake keeps the int field among its longs, so a test can also plant a value there to see
  // whether a call writes it.
  int64_t WritePos() { return FakeJniEnv::Object(object_)->longs["inputBufferWritePos"]; }
  // Refers to the array's live contents, so it shows what a call wrote back. It must not be given
  // a null array; ContentsOf covers that case.
  std::vector<int8_t>& Bytes(jbyteArray a) { return FakeJniEnv::Object(a)->bytes; }
  // A copy of the array's bytes; none for a null array.
  std::vector<int8_t> ContentsOf(jbyteArray a) { return a != nullptr ? Bytes(a) : std::vector<int8_t>(); }

  // Takes the exception out of the environment as well as comparing it, so the next call in a test
  // starts with none pending.
  void ExpectRaised(const char* class_name, const std::string& message) {
    EXPECT_TRUE(osvi_testing::TakeRaised(&fake_, class_name, message));
  }

  // The Java side's loop: each chunk of `x` is appended after the bytes left
  // at the front of the input array, and each call gets a room of fewer than
  // `max_room` samples; once all is given, calls with a room of `max_room`
  // run until one writes nothing (outputs may still be pending). Every call
  // must keep to the ranges it was given. Returns what came out.
  Signal StreamThrough(jlong h, const Signal& x, uint32_t seed, jint max_room) {
    // 4096 bytes hold 2048 samples, fewer than the longer signals, so the loop really has to reuse
    // the space at the front.
    constexpr jint kInputBytes = 4096;
    constexpr jint kOffset = 4;
    constexpr int8_t kUntouched = 0x5a;
    Lcg rng(seed);
    jbyteArray in = fake_.NewByteArray(std::vector<int8_t>(kInputBytes, 0));
    // Has 4 bytes before the largest room and 4 after it, so that writes just outside either end
    // can be seen. With a max_room of 140 that makes 288 bytes.
    jbyteArray out = fake_.NewByteArray(std::vector<int8_t>(kOffset + 2 * max_room + 4, 0));
    Signal got;
    size_t pos = 0;
    jint held = 0;
    // The limit turns a stream that never drains into a failure in place of an endless loop.
    for (int round = 0; round < 20000; ++round) {
      // Takes the smallest of what is left of the signal, a random 1 to 700 samples, and the space
      // behind the held bytes. It is 0 once the signal is used up or the array is full.
      const size_t n = std::min<size_t>(
          {x.size() - pos, 1 + rng.Below(700), static_cast<size_t>(kInputBytes - held) / 2});
      const std::vector<int8_t> chunk = PcmBytes(Signal(x.begin() + pos, x.begin() + pos + n));
      // The held bytes lie at the front, where the last call moved them, so appending right behind
      // them keeps the signal in order.
      std::copy(chunk.begin(), chunk.end(), Bytes(in).begin() + held);
      pos += n;
      // Already true for the call that hands over the last chunk, so that call gets the full room
      // as well.
      const bool draining = pos == x.size();
      const jint room = 2 * (draining ? max_room : static_cast<jint>(rng.Below(max_room)));
      const jint given = held + static_cast<jint>(chunk.size());
      // Filled anew before each call; otherwise bytes from an earlier call could pass for a write
      // outside the range.
      std::fill(Bytes(out).begin(), Bytes(out).end(), kUntouched);
      const jint wrote = Process(h, in, given, out, kOffset, room);
      // The native side reports the leftover through the field only, so it has to be read before
      // the next chunk is placed.
      held = static_cast<jint>(WritePos());
      // Stops at once on a bad result, because wrote and held are used below, and in the next
      // round, as positions in the arrays.
      if (fake_.pending || wrote < 0 || wrote > room || wrote % 2 != 0 || held < 0 ||
          held > given || held % 2 != 0) {
        ADD_FAILURE() << "call " << round << " wrote " << wrote << " of " << room
                      << " and left " << held << " of " << given << " bytes; raised "
                      << fake_.pending_message;
        return got;
      }
      const std::vector<int8_t>& bytes = Bytes(out);
      // Counts changed bytes in front of the range and from the end of the written part on. The
      // room that was offered but not used counts as outside too.
      const size_t touched = static_cast<size_t>(std::count_if(
          bytes.begin(), bytes.begin() + kOffset, [](int8_t b) { return b != kUntouched; })) +
                             static_cast<size_t>(std::count_if(bytes.begin() + kOffset + wrote,
                                                               bytes.end(), [](int8_t b) {
                                                                 return b != kUntouched;
                                                               }));
      EXPECT_EQ(touched, 0u) << "bytes written outside the output range";
      const Signal part = PcmSamples(bytes, kOffset, static_cast<size_t>(wrote / 2));
      got.insert(got.end(), part.begin(), part.end());
      // A call that writes nothing proves nothing before the signal is used up: its room may have
      // been 0 or its input too short for an output.
      if (draining && wrote == 0) return got;
    }
    ADD_FAILURE() << "the stream did not drain";
    return got;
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
  // Several rows break more than one rule and expect the message of the first. For instance -16000
  // to -32000 with size 0 breaks all of them and must name the input rate.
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
    // No field was looked up, so the refusal came before any other work of nativeNew.
    EXPECT_TRUE(fake_.field_lookups.empty());
  }
}

// A pass of 2^24 samples at 44100 Hz would hold 64 MiB of pre-filter
// outputs and more is refused, at the step that builds the state.
TEST_F(DecimatingStreamJniTest, AStateAboveTheMemoryCapIsRefused) {
  // Has to exist before New is called, since the two lines it collects are written during that
  // call.
  osvi_testing::StderrCapture capture;
  // The numbers fit 4 bytes for each sample and for 128 more: 4 * (16777089 + 128) = 67108868,
  // which is one sample above the cap.
  EXPECT_EQ(New(44100, 16000, 16777089), 0);
  ExpectRaised("java/lang/OutOfMemoryError", "Failed to allocate native decimator state.");
  EXPECT_EQ(capture.Take(),
            "Decimator would hold 67108868 bytes, above the cap of 67108864.\n"
            "AllocDecimatorState: out of memory for 16777089 samples per pass\n");
  // One sample less gives 4 * (16777088 + 128) = 67108864, exactly the cap, and is accepted. The
  // limit is inclusive.
  const jlong handle = New(44100, 16000, 16777088);
  EXPECT_NE(handle, 0);
  Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeClose(env(), clazz_, handle);
}

// The stub class has the field, but as a long, so the lookup for an int fails. The message still
// names DecimatingInputStream, because the native code uses a fixed text and not the class it was
// given.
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
  // The third column is the expected number of extra samples. It depends on the conversion: 16000
  // to 8000 needs 15, while 24000 to 16000 needs none.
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
  // Follows the check of a raised exception and finds none pending, so closing a closed stream is
  // silent where the other calls raise.
  Close(0);
  EXPECT_FALSE(fake_.pending);
}

// Each refused call raises the first failing test's exception and leaves
// both arrays, the write position and the stream as they were.
TEST_F(DecimatingStreamJniTest, ProcessRefusesArgumentsInOrderAndTouchesNothing) {
  const jlong h = New(16000, 8000);
  ASSERT_NE(h, 0);
  Signal ramp(20);
  // Samples run from -9000 to 10000 in steps of 1000 and fill 40 bytes, the length against which
  // the rows below are measured.
  for (int i = 0; i < 20; ++i) ramp[i] = static_cast<int16_t>(i * 1000 - 9000);
  jbyteArray in = fake_.NewByteArray(PcmBytes(ramp));
  jbyteArray out = fake_.NewByteArray(std::vector<int8_t>(40, 0x5a));
  const std::vector<int8_t> in_before = Bytes(in), out_before = Bytes(out);
  // A value the native code would not produce from 40 bytes, so any write to the field shows.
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
  // Rows follow the order of the tests in the native code, and many break later rules too, so
  // swapping two tests there fails a row. In 32 bits, 2^30 + 2^30 wraps to -2^31 and twice
  // 0x7ffffffe to -4. Both are below 40, so a plain sum would let them through.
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
    // This is a balance that also returns to 0 after a normal call. The empty list of release
    // modes is what shows that no array was opened at all.
    EXPECT_EQ(fake_.elements_acquired, 0);
    EXPECT_TRUE(fake_.release_modes.empty());
    EXPECT_EQ(Bytes(in), in_before);
    EXPECT_EQ(Bytes(out), out_before);
    EXPECT_EQ(WritePos(), 12345);
  }
  // The stream itself is untouched: its first call gives the first outputs.
  EXPECT_EQ(Process(h, in, 40, out, 0, 40), 6);
  // If a refused call had fed samples into the stream, these three outputs would differ from the
  // reference of the ramp alone.
  EXPECT_EQ(PcmSamples(Bytes(out), 0, 3), osvi_testing::Reference16kTo8k(ramp));
  Close(h);
}

TEST_F(DecimatingStreamJniTest, UnconsumedBytesMoveToTheFront) {
  const jlong h = New(16000, 8000);
  ASSERT_NE(h, 0);
  Signal x(20);
  // 7919 and 20000 have no common factor, so the 20 samples all differ and a tail moved by a wrong
  // distance cannot match.
  for (int i = 0; i < 20; ++i) x[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  jbyteArray in = fake_.NewByteArray(PcmBytes(x));
  jbyteArray out = fake_.NewByteArray(std::vector<int8_t>(64, 0x11));
  // The range begins at byte 10 and allows 50 bytes, but 20 input samples give just 3 outputs,
  // which is 6 bytes.
  EXPECT_EQ(Process(h, in, 40, out, 10, 50), 6);
  // 6 of the 20 samples were consumed; the other 14 take 28 bytes.
  EXPECT_EQ(WritePos(), 28);
  EXPECT_EQ(PcmSamples(Bytes(in), 0, 14), Signal(x.begin() + 6, x.end()));
  EXPECT_EQ(PcmSamples(Bytes(out), 10, 3), osvi_testing::Reference16kTo8k(x));
  // Bytes outside the written samples keep their values.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Bytes(out)[i], 0x11);
  // The first byte after the written part is 10 + 6 = 16, so this also covers room that was
  // offered and not needed.
  for (int i = 16; i < 64; ++i) EXPECT_EQ(Bytes(out)[i], 0x11);
  EXPECT_EQ(fake_.elements_acquired, 0);
  EXPECT_FALSE(fake_.pending);
  Close(h);
}

// With an output length of 0 the call still takes in the samples its history needs. A caller must
// therefore go by the write position even when nothing was written.
TEST_F(DecimatingStreamJniTest, NoRoomStillFillsTheHistories) {
  const jlong h = New(48000, 16000);
  ASSERT_NE(h, 0);
  Signal x(100);
  for (int i = 0; i < 100; ++i) x[i] = static_cast<int16_t>(i * 300 - 15000);
  jbyteArray in = fake_.NewByteArray(PcmBytes(x));
  jbyteArray out = fake_.NewByteArray(std::vector<int8_t>(200, 0));
  EXPECT_EQ(Process(h, in, 200, out, 0, 0), 0);
  const int64_t left = WritePos();
  EXPECT_LT(left, 200);  // some input went into the history
  EXPECT_EQ(left % 2, 0);
  // What remains must be the end of the signal, moved to the front of the array.
  EXPECT_EQ(PcmSamples(Bytes(in), 0, static_cast<size_t>(left / 2)),
            Signal(x.end() - left / 2, x.end()));
  // The rest, offered again with ample room, continues the same stream.
  EXPECT_EQ(Process(h, in, static_cast<jint>(left), out, 0, 200),
            static_cast<jint>(osvi_testing::Reference48kTo16k(x).size() * 2));
  // Equal to the reference of the whole signal, so the samples taken in by the first call were
  // neither lost nor counted twice.
  EXPECT_EQ(PcmSamples(Bytes(out), 0, osvi_testing::Reference48kTo16k(x).size()),
            osvi_testing::Reference48kTo16k(x));
  Close(h);
}

TEST_F(DecimatingStreamJniTest, StreamedThroughTheArraysMatchesTheReference) {
  const jint pairs[][2] = {{44100, 16000}, {22050, 8000}, {24000, 16000}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]));
    // 6000 samples are 12000 bytes, almost three times the input array, so leftovers and new
    // chunks meet many times.
    const Signal x = Noise(6000, 99);
    const jlong h = New(pair[0], pair[1], 256);
    ASSERT_NE(h, 0);
    const Signal got = StreamThrough(h, x, 7, 140);
    // Compared first so that a missing or extra output reads as two numbers before the long list
    // of samples.
    EXPECT_EQ(got.size(), Reference(pair[0], pair[1], x).size());
    EXPECT_EQ(got, Reference(pair[0], pair[1], x));
    Close(h);
  }
}

// Rates are outside input: every pair of a grid over 1 .. 200000 Hz (with a
// few rates of 0 and below) makes a stream that decimates exactly like the
// reference, or is refused with the exception of the first failing test.
TEST_F(DecimatingStreamJniTest, EveryRatePairOfAGridStreamsOrIsRefused) {
  std::vector<jint> rates = {INT_MIN, -44100, -1, 0};
  // Steps of a fifth cover the range evenly by ratio. Cutting to whole numbers repeats the low
  // rates: 1, 1.2, 1.44 and 1.728 all become 1.
  for (double r = 1; r <= 200000; r *= 1.2) rates.push_back(static_cast<jint>(r));
  for (jint r : {7, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200,
                 96000, 176400, 192000, 199999, 200000}) {
    rates.push_back(r);
  }
  std::sort(rates.begin(), rates.end());
  // unique removes only equal neighbours, so it depends on the sort above.
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  const jint ideal_sizes[] = {1, 2, 7, 64, 257};
  const Signal x = Noise(700, 5);
  int streams = 0;
  size_t index = 0;
  for (jint in : rates) {
    for (jint out : rates) {
      // The index advances for refused pairs too, so the five sizes spread over the grid. Having
      // been raised here, it later serves as the seed that gives each stream its own chunk sizes.
      const jint ideal = ideal_sizes[index++ % 5];
      SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out) + " buffer " +
                   std::to_string(ideal));
      // Repeats the order of the native checks. The buffer size needs no branch, because the sizes
      // used are all at least 1.
      const char* refusal = in <= 0     ? "inputSampleRate must be positive"
                            : out >= in ? "outputSampleRate must be less than inputSampleRate"
                            : out <= 0  ? "outputSampleRate must be positive"
                                        : nullptr;
      const jlong h = New(in, out, ideal);
      if (refusal != nullptr) {
        EXPECT_EQ(h, 0);
        ExpectRaised(kIae, refusal);
        continue;
      }
      // Ends the test at the first pair that fails, as StreamThrough cannot work with a handle of
      // 0.
      ASSERT_NE(h, 0);
      ASSERT_FALSE(fake_.pending) << fake_.pending_message;
      ++streams;
      const Signal got = StreamThrough(h, x, static_cast<uint32_t>(index), 40);
      ASSERT_EQ(got, Reference(in, out, x));
      Close(h);
    }
  }
  // Guards the test itself: if the grid shrank or most pairs were refused, the loop would pass
  // while comparing little.
  EXPECT_GT(streams, 2000);
}

// Process arguments are outside input too: seeded random lengths, offsets
// and arrays (odd, negative, past the end, near INT32 limits, null, the same
// array twice, closed handles). Each call either raises the exception of
// its first failing test and changes nothing, or runs inside the ranges it
// was given.
TEST_F(DecimatingStreamJniTest, RandomProcessArgumentsRaiseOrStayInTheirRanges) {
  // Four different conversions with very small passes. The streams stay open through all the
  // random calls, so later calls meet histories in many states.
  const jlong streams[] = {New(16000, 8000, 5), New(44100, 16000, 3), New(22050, 8000, 2),
                           New(24000, 16000, 9)};
  for (jlong h : streams) ASSERT_NE(h, 0);
  Lcg rng(2024);
  // Two times in three the result is an even value from 0 to the length; for 80 bytes that is 0, 2
  // and so on up to 80. Otherwise it is one of fifteen edge values, several of them odd, negative
  // or just past the end.
  auto pick = [&](int64_t length) -> jint {
    const int64_t picks[] = {INT32_MIN, INT32_MIN + 1, -2, -1, 0, 1, 2, length - 2, length - 1,
                             length, length + 1, length + 2, int64_t{1} << 30, INT32_MAX - 1,
                             INT32_MAX};
    // Mostly even values inside the array, so that the calls that pass
    // every test are many too.
    if (rng.Below(3) != 0) return static_cast<jint>(2 * rng.Below(static_cast<uint32_t>(length) / 2 + 1));
    return static_cast<jint>(picks[rng.Below(15)]);
  };
  // Lengths run from 0 to the maximum and may be odd, so an array can end in half a sample.
  auto array = [&](uint32_t max_length) -> jbyteArray {
    std::vector<int8_t> bytes(rng.Below(max_length + 1));
    for (int8_t& b : bytes) b = static_cast<int8_t>(rng.Below(256));
    return fake_.NewByteArray(bytes);
  };
  int ran = 0;
  for (int i = 0; i < 6000; ++i) {
    // About one call in twenty uses a closed handle. Null arrays and the same array given twice
    // are about as rare, so that most calls get as far as the length tests.
    const jlong h = rng.Below(20) == 0 ? 0 : streams[rng.Below(4)];
    const jbyteArray in = rng.Below(15) == 0 ? nullptr : array(80);
    const jbyteArray out = rng.Below(15) == 0 ? nullptr : (rng.Below(15) == 0 ? in : array(80));
    const int64_t in_size = static_cast<int64_t>(ContentsOf(in).size());
    const int64_t out_size = static_cast<int64_t>(ContentsOf(out).size());
    // The three values are drawn in this order. Reordering them changes the whole random sequence
    // that follows from the seed.
    const jint in_len = pick(in_size), offset = pick(out_size), out_len = pick(out_size);
    SCOPED_TRACE("call " + std::to_string(i) + ": " + std::to_string(in_len) + " of " +
                 std::to_string(in_size) + ", " + std::to_string(offset) + " + " +
                 std::to_string(out_len) + " of " + std::to_string(out_size));

    // The tests in their order, as the class states them.
    std::pair<const char*, const char*> refusal = {nullptr, nullptr};
    // A separate statement of the native order of tests, so the two have to be changed together.
    // The range test adds in 64 bits, where two jint values cannot overflow.
    if (h == 0) {
      refusal = {kIse, "DecimatingInputStream has been closed"};
    } else if (in == nullptr) {
      refusal = {kIae, "input buffer can not be null"};
    } else if (in_len % 2 != 0) {
      refusal = {kIae, "inputLength is not a multiple of 2"};
    } else if (in_len < 0) {
      refusal = {kAioobe, "inputLength is negative"};
    } else if (in_len > in_size) {
      refusal = {kAioobe, "inputLength is greater than the length of the input"};
    } else if (out == nullptr) {
      refusal = {kIae, "output buffer can not be null"};
    } else if (offset % 2 != 0) {
      refusal = {kIae, "outputOffset is not a multiple of 2"};
    } else if (out_len % 2 != 0) {
      refusal = {kIae, "outputLength is not a multiple of 2"};
    } else if (offset < 0) {
      refusal = {kAioobe, "outputOffset is negative"};
    } else if (out_len < 0) {
      refusal = {kAioobe, "outputLength is negative"};
    } else if (int64_t{offset} + out_len > out_size) {
      refusal = {kAioobe, "outputLength + outputOffset is greater than the length of the output"};
    } else if (in == out) {
      refusal = {kIae, "output buffer can not be the input buffer"};
    }

    const std::vector<int8_t> in_before = ContentsOf(in), out_before = ContentsOf(out);
    // Negative and odd, so a call that runs cannot leave it in place and a refused one cannot hide
    // a write.
    FakeJniEnv::Object(object_)->longs["inputBufferWritePos"] = -7;
    const jint wrote = Process(h, in, in_len, out, offset, out_len);
    EXPECT_EQ(fake_.elements_acquired, 0);
    if (refusal.first != nullptr) {
      EXPECT_EQ(wrote, 0);
      ExpectRaised(refusal.first, refusal.second);
      EXPECT_EQ(ContentsOf(in), in_before);
      EXPECT_EQ(ContentsOf(out), out_before);
      EXPECT_EQ(WritePos(), -7);
      continue;
    }
    ++ran;
    ASSERT_FALSE(fake_.pending) << fake_.pending_message;
    // These bounds must hold before the loops below, which use wrote and left to compute
    // positions.
    ASSERT_TRUE(wrote >= 0 && wrote <= out_len && wrote % 2 == 0) << wrote;
    const int64_t left = WritePos();
    ASSERT_TRUE(left >= 0 && left <= in_len && left % 2 == 0) << left;
    // Output: only [offset, offset + wrote) changed.
    for (int64_t b = 0; b < out_size; ++b) {
      if (b < offset || b >= offset + wrote) {
        ASSERT_EQ(Bytes(out)[b], out_before[b]) << b;
      }
    }
    // Input: the unconsumed tail moved to the front; the rest as it was.
    for (int64_t b = 0; b < in_size; ++b) {
      // With 40 bytes given and 28 left, byte 0 must now hold the old byte 12. Byte 28 and those
      // behind it keep their own old values, since the move does not clear the space it leaves.
      const int8_t expected = b < left ? in_before[in_len - left + b] : in_before[b];
      ASSERT_EQ(Bytes(in)[b], expected) << b;
    }
  }
  // Makes sure that enough calls passed all the tests for the range checks above to mean
  // something.
  EXPECT_GT(ran, 1000);
  for (jlong h : streams) Close(h);
}

}  // namespace
