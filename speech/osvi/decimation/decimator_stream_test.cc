#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/decimation/decimator.h"
#include "speech/osvi/decimation/testing/decimator_reference.h"
#include "speech/osvi/decimation/structs_alloc.h"
#include "testing/lcg.h"

namespace osvi {
namespace {

using osvi_testing::Lcg;
using osvi_testing::Signal;

// Noise, full-scale square waves that drive every filter into its clamps,
// the extreme values themselves, a slow ramp and silence.
Signal TestSignal(size_t n) {
  Signal x(n);
  Lcg rng(12345);
  for (size_t i = 0; i < n; ++i) {
    const size_t section = (i / 1500) % 6;
    int32_t v = 0;
    switch (section) {
      case 0: v = static_cast<int32_t>(rng.Below(65536)) - 32768; break;
      case 1: v = ((i / 7) % 2) ? 32767 : -32768; break;
      case 2: v = ((i / 3) % 2) ? -32768 : 32767; break;
      case 3: v = static_cast<int32_t>(i % 1500) * 40 - 30000; break;
      case 4: v = 0; break;
      case 5: v = ((i / 23) % 2) ? 32767 : -32768; break;
    }
    x[i] = static_cast<int16_t>(v);
  }
  return x;
}

// A decimator driven the way the stream's native method drives it: the
// caller's buffer holds the unconsumed input followed by each new chunk,
// and one call decimates into the given room until nothing moves.
class Stream {
 public:
  Stream(int32_t input_rate, int32_t output_rate, int32_t ideal_buffer_size) {
    InitHeapArena(&arena_);
    DecimatorParams p;
    ok_ = ComputeDecimatorParams(input_rate, output_rate, 4, &p) == 1 &&
          PopulateDecimatorData(&p, &data_, &arena_) != nullptr &&
          AllocDecimatorState(ideal_buffer_size, &data_, &state_, &arena_) != nullptr;
  }
  ~Stream() { FreeArena(&arena_); }
  bool ok() const { return ok_; }
  const DecimatorState& state() const { return state_; }

  // Returns the samples produced.
  uint32_t Call(uint32_t room) {
    std::vector<int16_t> out(room + 1);
    uint32_t consumed = 0, produced = 0;
    for (;;) {
      uint32_t c = 0, p = 0;
      DecimatorProcess(held_.data() + consumed, static_cast<uint32_t>(held_.size()) - consumed,
                       &data_, &state_, &c, out.data() + produced, room - produced, &p);
      EXPECT_LE(c, held_.size() - consumed);
      EXPECT_LE(p, room - produced);
      if (c == 0 && p == 0) break;
      consumed += c;
      produced += p;
    }
    held_.erase(held_.begin(), held_.begin() + consumed);
    output_.insert(output_.end(), out.begin(), out.begin() + produced);
    return produced;
  }

  void Feed(const int16_t* samples, size_t n, uint32_t room) {
    held_.insert(held_.end(), samples, samples + n);
    Call(room);
  }

  // Calls with ample room until nothing more comes out.
  void Drain() {
    while (Call(static_cast<uint32_t>(held_.size()) + 64) > 0) {
    }
  }

  const Signal& output() const { return output_; }
  size_t held() const { return held_.size(); }

 private:
  MemoryArena arena_;
  DecimatorData data_{};
  DecimatorState state_{};
  bool ok_ = false;
  std::vector<int16_t> held_;
  Signal output_;
};

struct StreamCase {
  int32_t input_rate;
  int32_t output_rate;
  int32_t ideal_buffer_size;
};

std::string CaseName(const testing::TestParamInfo<StreamCase>& info) {
  return std::to_string(info.param.input_rate) + "_to_" + std::to_string(info.param.output_rate) +
         "_buffer_" + std::to_string(info.param.ideal_buffer_size);
}

Signal Reference(const StreamCase& c, const Signal& x) {
  DecimatorParams p;
  EXPECT_EQ(ComputeDecimatorParams(c.input_rate, c.output_rate, 4, &p), 1);
  return osvi_testing::ReferenceForMode(p.mode, p.numerator, p.denominator, p.halvings, x);
}

class DecimatorStreamTest : public testing::TestWithParam<StreamCase> {};

// The chunked stream equals the whole-signal reference sample for sample,
// whatever the pieces and the room of each call.
TEST_P(DecimatorStreamTest, MatchesReferenceWhateverTheChunks) {
  const StreamCase& c = GetParam();
  const Signal x = TestSignal(9000);
  const Signal expected = Reference(c, x);
  ASSERT_GT(expected.size(), 100u);
  // The fixture reaches the clamps on both sides.
  EXPECT_NE(std::find(expected.begin(), expected.end(), 32767), expected.end());
  EXPECT_TRUE(std::find(expected.begin(), expected.end(), -32767) != expected.end() ||
              std::find(expected.begin(), expected.end(), -32768) != expected.end());

  enum Pattern { kWhole, kSingles, kRandom, kRoomOfOne, kStarved };
  for (Pattern pattern : {kWhole, kSingles, kRandom, kRoomOfOne, kStarved}) {
    SCOPED_TRACE("pattern " + std::to_string(pattern));
    Stream s(c.input_rate, c.output_rate, c.ideal_buffer_size);
    ASSERT_TRUE(s.ok());
    Lcg rng(77 + pattern);
    size_t pos = 0;
    while (pos < x.size()) {
      size_t n = 1;
      uint32_t room = 0;
      switch (pattern) {
        case kWhole: n = x.size(); room = static_cast<uint32_t>(x.size()); break;
        case kSingles: n = 1; room = 64; break;
        case kRandom: n = 1 + rng.Below(700); room = rng.Below(300); break;
        case kRoomOfOne: n = 1 + rng.Below(40); room = 1; break;
        // Calls without room between chunks that bring more input.
        case kStarved: n = 1 + rng.Below(90); room = rng.Below(4) == 0 ? 50 : 0; break;
      }
      n = std::min(n, x.size() - pos);
      s.Feed(x.data() + pos, n, room);
      pos += n;
    }
    s.Drain();
    ASSERT_EQ(s.output().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(s.output()[i], expected[i]) << "output " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllModes, DecimatorStreamTest,
    testing::Values(StreamCase{16000, 8000, 160}, StreamCase{24000, 16000, 160},
                    StreamCase{44100, 16000, 160}, StreamCase{44100, 16000, 1},
                    StreamCase{44100, 16000, 7}, StreamCase{48000, 16000, 160},
                    StreamCase{32000, 16000, 160}, StreamCase{32000, 16000, 1},
                    StreamCase{22050, 8000, 160}, StreamCase{22050, 8000, 3},
                    StreamCase{48000, 44100, 256}, StreamCase{16000, 11025, 100},
                    StreamCase{96000, 16000, 480}, StreamCase{96000, 16000, 2},
                    StreamCase{44100, 22050, 441}, StreamCase{8000, 1000, 50},
                    StreamCase{44100, 8000, 160}, StreamCase{11025, 8000, 64},
                    // Buffers smaller than the first stage's history: its
                    // windows must come out without waiting for more input.
                    StreamCase{22050, 8000, 1}, StreamCase{48000, 8000, 2},
                    StreamCase{192000, 16000, 1}),
    CaseName);

// A buffer larger than a 16-bit count can hold is filled and drained in one
// pass without losing a sample.
TEST(DecimatorStreamLargeBufferTest, Resampler44kBufferBeyond65535) {
  Signal x = TestSignal(100000);
  Stream s(44100, 16000, 70000);
  ASSERT_TRUE(s.ok());
  s.Feed(x.data(), x.size(), 200000);
  EXPECT_EQ(s.held(), 0u);
  s.Drain();
  const Signal expected = osvi_testing::Reference44kTo16k(x);
  ASSERT_EQ(s.output().size(), expected.size());
  EXPECT_TRUE(s.output() == expected);
}

TEST(DecimatorStreamLargeBufferTest, CascadeStagingBeyond65535) {
  Signal x = TestSignal(150000);
  Stream s(96000, 16000, 80000);
  ASSERT_TRUE(s.ok());
  s.Feed(x.data(), x.size(), 10);  // most of the first pass stays pending
  s.Drain();
  DecimatorParams p;
  ASSERT_EQ(ComputeDecimatorParams(96000, 16000, 4, &p), 1);
  EXPECT_TRUE(s.output() == osvi_testing::ReferenceCascade(x, p.numerator, p.denominator,
                                                           p.halvings));
}

struct Decimator {
  explicit Decimator(int32_t input_rate, int32_t output_rate, int32_t ideal = 160) {
    InitHeapArena(&arena);
    DecimatorParams p;
    EXPECT_EQ(ComputeDecimatorParams(input_rate, output_rate, 4, &p), 1);
    EXPECT_NE(PopulateDecimatorData(&p, &data, &arena), nullptr);
    EXPECT_NE(AllocDecimatorState(ideal, &data, &state, &arena), nullptr);
  }
  ~Decimator() { FreeArena(&arena); }
  void Process(const Signal& in, uint32_t room) {
    output.assign(room, 0);
    DecimatorProcess(in.data(), static_cast<uint32_t>(in.size()), &data, &state, &consumed,
                     output.data(), room, &produced);
  }
  MemoryArena arena;
  DecimatorData data{};
  DecimatorState state{};
  uint32_t consumed = 0, produced = 0;
  Signal output;
};

TEST(Decimator16kTo8kTest, FifteenSamplesGiveOneOutput) {
  Signal x(15);
  for (int i = 0; i < 15; ++i) x[i] = static_cast<int16_t>(1000 * (i + 1));
  Decimator d(16000, 8000);
  d.Process(x, 10);
  EXPECT_EQ(d.produced, 1u);
  EXPECT_EQ(d.consumed, 2u);
  EXPECT_EQ(d.output[0], osvi_testing::Reference16kTo8k(x)[0]);

  x.pop_back();
  d.Process(x, 10);
  EXPECT_EQ(d.produced, 0u);
  EXPECT_EQ(d.consumed, 0u);
}

TEST(Decimator16kTo8kTest, RoomLimitsWhatIsConsumed) {
  Signal x(20, 100);
  Decimator d(16000, 8000);
  d.Process(x, 10);
  EXPECT_EQ(d.produced, 3u);  // ((20 - 15) >> 1) + 1
  EXPECT_EQ(d.consumed, 6u);
  d.Process(x, 2);
  EXPECT_EQ(d.produced, 2u);
  EXPECT_EQ(d.consumed, 4u);
  d.Process(x, 0);
  EXPECT_EQ(d.produced, 0u);
  EXPECT_EQ(d.consumed, 0u);
}

TEST(Decimator24kTo16kTest, FirstOutputsReadTheLeadingZeros) {
  const Signal x = {1000, -2000, 3000, 7, 7, 7};
  Decimator d(24000, 16000);
  d.Process(x, 2);
  ASSERT_EQ(d.produced, 2u);
  EXPECT_EQ(d.output[0], 16 * 1000 / 256);
  EXPECT_EQ(d.output[1], (-18 * 1000 + 6 * -2000 + 8 * 3000) / 256);
}

// Unlike the other filters, this one clamps at -32768 below.
TEST(Decimator24kTo16kTest, ClampsToTheFullInt16Range) {
  // Phase A of pair 3 reads x[1 .. 9]: full scale against each tap's sign.
  const int taps_a[9] = {16, -4, -32, 71, 168, 71, -32, -4, 16};
  for (int sign : {1, -1}) {
    Signal x(12, 0);
    for (int j = 0; j < 9; ++j) x[1 + j] = (taps_a[j] * sign > 0) ? 32767 : -32768;
    Decimator d(24000, 16000);
    d.Process(x, 100);
    ASSERT_GE(d.produced, 7u);
    EXPECT_EQ(d.output[6], sign > 0 ? 32767 : -32768);
    const Signal expected = osvi_testing::Reference24kTo16k(x);
    EXPECT_EQ(Signal(d.output.begin(), d.output.begin() + d.produced), expected);
  }
}

// The phases of the first outputs and how far the read position moves
// after each, seen through the buffer's fill: nothing new comes in.
TEST(Decimator44kTo16kTest, PhasesAndAdvances) {
  Decimator d(44100, 16000, 64);
  Signal x(30, 5);
  d.Process(x, 0);
  ASSERT_EQ(d.consumed, 30u);
  ASSERT_EQ(d.state.resampler_44k->buffer_count, 32u);
  const uint32_t phases[] = {121, 82, 43, 4, 125, 86};
  const uint32_t advances[] = {2, 3, 3, 3, 2, 3};
  for (int k = 0; k < 6; ++k) {
    const uint32_t before = d.state.resampler_44k->buffer_count;
    d.Process(Signal(), 1);
    ASSERT_EQ(d.produced, 1u);
    EXPECT_EQ(d.state.resampler_44k->phase, phases[k]);
    EXPECT_EQ(before - d.state.resampler_44k->buffer_count, advances[k]);
  }
  std::vector<int> ref_phases, ref_advances;
  osvi_testing::Reference44kTo16k(x, &ref_phases, &ref_advances);
  EXPECT_EQ(std::vector<int>(ref_phases.begin(), ref_phases.begin() + 6),
            (std::vector<int>{0, 121, 82, 43, 4, 125}));
  EXPECT_EQ(std::vector<int>(ref_advances.begin(), ref_advances.begin() + 6),
            (std::vector<int>{2, 3, 3, 3, 2, 3}));
}

// The sum thresholds: exactly at each one the output is the last value
// before the clamp.
TEST(Decimator44kTo16kTest, SaturationThresholds) {
  // A constant input settles the pre-filter at 64 * 16 / 9 times the input,
  // and each FIR row sums to 144: the sums run about 16384 times the input.
  for (int16_t level : {32767, -32768}) {
    Signal x(400, level);
    Decimator d(44100, 16000);
    d.Process(x, 200);
    const Signal expected = osvi_testing::Reference44kTo16k(x);
    ASSERT_GE(d.produced, 100u);
    ASSERT_EQ(Signal(d.output.begin(), d.output.begin() + d.produced),
              Signal(expected.begin(), expected.begin() + d.produced));
    const int16_t settled = d.output[d.produced - 1];
    EXPECT_EQ(settled, level > 0 ? 32767 : -32767);
  }
}

TEST(DecimatorCascadeTest, RoomOfOneDeliversPendingOutputs) {
  const Signal x = TestSignal(3000);
  Decimator d(22050, 8000, 160);
  Signal out;
  uint32_t pos = 0;
  for (;;) {
    Signal rest(x.begin() + pos, x.end());
    d.Process(rest, 1);
    if (d.consumed == 0 && d.produced == 0) break;
    if (d.produced == 1) out.push_back(d.output[0]);
    // Pending outputs come out without consuming anything.
    if (d.state.pending_count > 0) {
      EXPECT_EQ(d.produced, 1u);
    }
    pos += d.consumed;
  }
  DecimatorParams p;
  ASSERT_EQ(ComputeDecimatorParams(22050, 8000, 4, &p), 1);
  const Signal expected = osvi_testing::ReferenceCascade(Signal(x.begin(), x.begin() + pos),
                                                         p.numerator, p.denominator, p.halvings);
  EXPECT_EQ(out, expected);
}

TEST(DecimatorCascadeTest, FirstStageTakesWhatItsStagingRoomAllows) {
  Decimator d(32000, 16000, 10);
  d.Process(Signal(1000, 1), 1000);
  // One halving writes straight to the ample output: no staging bound.
  EXPECT_EQ(d.produced, 497u);
  EXPECT_EQ(d.consumed, 1000u);

  Decimator e(32000, 16000, 10);
  e.Process(Signal(1000, 1), 5);
  // Ten outputs into staging, five delivered; the history keeps 14 more.
  EXPECT_EQ(e.produced, 5u);
  EXPECT_EQ(e.state.pending_count, 5u);
  EXPECT_EQ(e.consumed, 2u * 10u + 14u);
}

}  // namespace
}  // namespace osvi
