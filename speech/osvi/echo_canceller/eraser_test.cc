#include "speech/osvi/echo_canceller/eraser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"

namespace osvi {
namespace {

using osvi_testing::Bytes;
using osvi_testing::Record;

constexpr int32_t kStep = 1024;
constexpr int32_t kWindow = 2048;

// Noise bursts with a speech-like rhythm (200 ms of noise in every 300 ms,
// with a slowly varying level) and a speech-like spectrum: low-passed down to
// nothing at the Nyquist frequency, which the erasers do not keep.
std::vector<int16_t> SpeechLikeNoise(size_t n, uint32_t seed, double level = 6000) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::vector<int16_t> v(n);
  double x1 = 0, x2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool burst = (i % 4800) < 3200;
    const double envelope = burst ? level * (0.6 + 0.4 * std::sin(i * 0.0007)) : level * 0.05;
    const double x0 = envelope * g(rng);
    const double y = (x0 + 2 * x1 + x2) / 2.45;  // unit gain for white noise
    x2 = x1;
    x1 = x0;
    v[i] = static_cast<int16_t>(std::lround(std::max(-32000.0, std::min(32000.0, y))));
  }
  return v;
}

// The reference through a short FIR.
std::vector<int16_t> Echo(const std::vector<int16_t>& reference) {
  const double taps[] = {0.5, 0.25, -0.15, 0.08, 0.04};
  std::vector<int16_t> out(reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    double y = 0.0;
    for (size_t k = 0; k < 5 && k <= i; ++k) y += taps[k] * reference[i - k];
    out[i] = static_cast<int16_t>(std::lround(y));
  }
  return out;
}

std::vector<int16_t> WhiteNoise(size_t n, double level, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, level);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(std::lround(g(rng)));
  return v;
}

double Power(const int16_t* x, size_t n) {
  double p = 0;
  for (size_t i = 0; i < n; ++i) p += static_cast<double>(x[i]) * x[i];
  return p;
}

class EraserTest : public ::testing::Test {
 protected:
  void Build(const Bytes& record = DefaultEchoCancellerRecord(), uint32_t rate = 16000) {
    ASSERT_TRUE(build_.Build(record, rate)) << build_.messages();
  }
  const EraserData* data() { return &build_.data()->eraser_data; }
  EraserState* state() { return &build_.state()->eraser_state; }

  // Pushes every pair through EraserStep in chunks with an output room of
  // `room` per call; returns the output.
  std::vector<int16_t> Run(const std::vector<int16_t>* reference, const std::vector<int16_t>& mixed,
                           int32_t chunk, int32_t room) {
    std::vector<int16_t> out;
    std::vector<int16_t> buffer(room);
    size_t pos = 0;
    while (true) {
      const int32_t count = static_cast<int32_t>(std::min<size_t>(chunk, mixed.size() - pos));
      int32_t consumed = -1;
      const int32_t written =
          EraserStep(reference ? reference->data() + pos : nullptr, mixed.data() + pos, count, data(),
                     state(), buffer.data(), room, &consumed);
      EXPECT_LE(written, room);
      EXPECT_LE(consumed, count);
      out.insert(out.end(), buffer.begin(), buffer.begin() + written);
      pos += consumed;
      if (consumed == 0 && written == 0) break;
    }
    return out;
  }

  std::vector<int16_t> Flush(int32_t room) {
    std::vector<int16_t> buffer(room);
    const int32_t written = EraserFlush(data(), state(), buffer.data(), room);
    EXPECT_LE(written, room);
    buffer.resize(written);
    return buffer;
  }

  EchoCancellerBuild build_;
};

Bytes LpcRecord(const Record& subband = Record()) {
  return EchoCancellerRecord(Record(), Record().U8(3, kLpcEraser).Union(4, Record().Inline(2, subband)));
}

TEST_F(EraserTest, FirstOutputOnceAWindowIsTaken) {
  Build();
  const std::vector<int16_t> mixed = SpeechLikeNoise(4000, 1);
  int32_t total = 0;
  std::vector<int16_t> out(5000);
  for (int32_t call = 0; call < 20; ++call) {
    int32_t consumed = 0;
    const int32_t written =
        EraserStep(nullptr, mixed.data() + total, 100, data(), state(), out.data(), 5000, &consumed);
    EXPECT_EQ(consumed, 100);
    total += consumed;
    EXPECT_EQ(written, 0) << total;
  }
  EXPECT_EQ(state()->initial_samples_written, 1);
  EXPECT_EQ(state()->clean_sample_buffer_used, kStep);
  int32_t consumed = 0;
  // The rings hold 2000; 48 more complete the first window.
  EXPECT_EQ(EraserStep(nullptr, mixed.data() + total, 100, data(), state(), out.data(), 5000, &consumed),
            kStep);
  EXPECT_EQ(consumed, 48);
  EXPECT_EQ(state()->clean_sample_buffer_used, kStep);
}

TEST_F(EraserTest, PendingOutputBlocksInput) {
  Build();
  const std::vector<int16_t> mixed = SpeechLikeNoise(4000, 2);
  std::vector<int16_t> out(10);
  int32_t consumed = 0;
  EXPECT_EQ(EraserStep(nullptr, mixed.data(), 2048, data(), state(), out.data(), 10, &consumed), 10);
  EXPECT_EQ(consumed, 2048);
  for (int32_t call = 1; call < 102; ++call) {
    EXPECT_EQ(EraserStep(nullptr, mixed.data() + 2048, 500, data(), state(), out.data(), 10, &consumed), 10);
    EXPECT_EQ(consumed, 0) << call;
  }
  // 1020 of the hop's 1024 are out; four remain, and input is taken again.
  EXPECT_EQ(EraserStep(nullptr, mixed.data() + 2048, 500, data(), state(), out.data(), 10, &consumed), 4);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(EraserStep(nullptr, mixed.data() + 2048, 500, data(), state(), out.data(), 10, &consumed), 0);
  EXPECT_EQ(consumed, 500);
}

// With a zero reference every projection bin is empty (P = 0): the output is
// the windowed, overlap-added mixed signal, which the Hann window makes the
// input again.
TEST_F(EraserTest, ZeroReferenceGivesTheOverlapAddedInput) {
  Build();
  const std::vector<int16_t> mixed = SpeechLikeNoise(20 * kStep, 3, 9000);
  const std::vector<int16_t> out = Run(nullptr, mixed, 700, 4096);
  ASSERT_EQ(out.size(), 19u * kStep);  // the last hop waits for a frame
  const int16_t* w = data()->window;
  auto windowed = [&](size_t t, int32_t i) { return static_cast<int32_t>(mixed[t]) * w[i] / 4096; };
  for (size_t t = 0; t < out.size(); ++t) {
    const int32_t i = static_cast<int32_t>(t % kStep);
    // The hop before: the start-up's falling window, then the last frame's.
    const int32_t before = t < static_cast<size_t>(kStep) ? windowed(t, i + kStep - 1) : windowed(t, i + kStep);
    const int32_t ola = before + windowed(t, i);
    // Each frame's float round trip may truncate one below its integers.
    ASSERT_NEAR(out[t], ola, 2) << t;
    // The Q12 windows sum to 4096 give or take one, and truncate.
    if (t >= static_cast<size_t>(kStep)) {
      ASSERT_NEAR(out[t], mixed[t], 4) << t;
    }
  }
}

// At 48 kHz the 6144-sample window takes an 8192-point FFT: the round trip
// is scaled by the FFT size and keeps every bin, so the input comes back at
// its own level and bandwidth.
TEST_F(EraserTest, WindowShorterThanTheFftGivesTheInput) {
  Build(DefaultEchoCancellerRecord(), 48000);
  const int32_t step = data()->sample_step;
  ASSERT_EQ(step, 3072);
  const std::vector<int16_t> mixed = SpeechLikeNoise(10 * step, 14, 9000);
  const std::vector<int16_t> out = Run(nullptr, mixed, 5000, 8192);
  ASSERT_EQ(out.size(), 9u * step);
  for (size_t t = step; t < out.size(); ++t) ASSERT_NEAR(out[t], mixed[t], 4) << t;
}

// The type-1 eraser: square-root Hann windows on both sides also give the
// input back for a zero reference.
TEST_F(EraserTest, LpcZeroReferenceGivesTheInput) {
  Build(LpcRecord());
  const std::vector<int16_t> mixed = SpeechLikeNoise(12 * kStep, 4, 9000);
  const std::vector<int16_t> out = Run(nullptr, mixed, 1000, 4096);
  ASSERT_EQ(out.size(), 11u * kStep);
  // The Q12 square-root window is off by up to half a unit in 4096 before
  // the float one multiplies it: the error grows with the level.
  for (size_t t = kStep; t < out.size(); ++t) {
    ASSERT_NEAR(out[t], mixed[t], 3 + std::abs(mixed[t]) / 4096.0) << t;
  }
}

// A silent reference bin with predictor order 1 solves on 0 / 0 when the
// first solve comes before any update; the bin keeps its zero coefficient
// and the mixed signal passes, where NaN would have silenced the frame.
TEST_F(EraserTest, LpcOrderOneOnASilentReferencePassesTheMixedSignal) {
  Build(LpcRecord(Record().I16(2, 1).I32(3, 1).Inline(1, Record().I32(1, 0))));
  const std::vector<int16_t> mixed = SpeechLikeNoise(8 * kStep, 5, 9000);
  const std::vector<int16_t> reference(mixed.size(), 0);
  const std::vector<int16_t> out = Run(&reference, mixed, 1000, 4096);
  ASSERT_EQ(out.size(), 7u * kStep);
  // The Q12 square-root window is off by up to half a unit in 4096 before
  // the float one multiplies it: the error grows with the level.
  for (size_t t = kStep; t < out.size(); ++t) {
    ASSERT_NEAR(out[t], mixed[t], 3 + std::abs(mixed[t]) / 4096.0) << t;
  }
}

// NaN statistics (here from a NaN forgetting factor) make NaN frames; their
// samples become 0, as on ARM, not -32768.
TEST_F(EraserTest, NanOutputBecomesSilence) {
  Build(LpcRecord(Record().I32(3, 2).Inline(1, Record().F32(2, NAN))));
  const std::vector<int16_t> mixed = SpeechLikeNoise(6 * kStep, 6, 9000);
  const std::vector<int16_t> reference = SpeechLikeNoise(6 * kStep, 7, 9000);
  const std::vector<int16_t> out = Run(&reference, mixed, 1000, 4096);
  ASSERT_EQ(out.size(), 5u * kStep);
  // The first frame predicts with the zero coefficients of allocation; its
  // update makes them NaN.
  for (size_t t = 2 * kStep; t < out.size(); ++t) ASSERT_EQ(out[t], 0) << t;
}

TEST_F(EraserTest, OverlapAddSaturates) {
  for (int16_t level : {int16_t{32000}, int16_t{-32000}}) {
    SCOPED_TRACE(level);
    EchoCancellerBuild plain, loud;
    ASSERT_TRUE(plain.Build(DefaultEchoCancellerRecord(), 16000));
    ASSERT_TRUE(loud.Build(DefaultEchoCancellerRecord(), 16000));
    const std::vector<int16_t> mixed(kWindow, static_cast<int16_t>(level));
    std::vector<int16_t> out_plain(kStep), out_loud(kStep);
    int32_t consumed = 0;
    EraserState* a = &plain.state()->eraser_state;
    EraserState* b = &loud.state()->eraser_state;
    EraserStep(nullptr, mixed.data(), kWindow - 1, &plain.data()->eraser_data, a, out_plain.data(), kStep, &consumed);
    EraserStep(nullptr, mixed.data(), kWindow - 1, &loud.data()->eraser_data, b, out_loud.data(), kStep, &consumed);
    const std::vector<int16_t> start_up(a->clean_sample_buffer, a->clean_sample_buffer + kStep);
    for (int32_t i = 0; i < kStep; ++i) b->clean_sample_buffer[i] = level;
    ASSERT_EQ(EraserStep(nullptr, mixed.data(), 1, &plain.data()->eraser_data, a, out_plain.data(), kStep, &consumed), kStep);
    ASSERT_EQ(EraserStep(nullptr, mixed.data(), 1, &loud.data()->eraser_data, b, out_loud.data(), kStep, &consumed), kStep);
    int saturated = 0;
    for (int32_t i = 0; i < kStep; ++i) {
      const int32_t frame_part = out_plain[i] - start_up[i];
      const int32_t sum = level + frame_part;
      ASSERT_EQ(out_loud[i], std::max(-32768, std::min(32767, sum))) << i;
      saturated += sum > 32767 || sum < -32768;
    }
    EXPECT_GT(saturated, 500);
  }
}

TEST_F(EraserTest, FlushDuringTheStartUp) {
  Build();
  const std::vector<int16_t> mixed = SpeechLikeNoise(500, 8, 9000);
  const std::vector<int16_t> out = Run(nullptr, mixed, 500, 100);
  EXPECT_TRUE(out.empty());
  const std::vector<int16_t> flushed = Flush(4096);
  ASSERT_EQ(flushed.size(), 500u);
  const int16_t* w = data()->window;
  for (int32_t i = 0; i < 500; ++i) {
    const int32_t start_up = mixed[i] * w[i + kStep - 1] / 4096;
    const int32_t completion = mixed[i] * w[kStep - 500 + i] / 4096;
    ASSERT_EQ(flushed[i], std::max(-32768, std::min(32767, start_up + completion))) << i;
  }
  EXPECT_EQ(state()->clean_sample_buffer_used, 0);
  EXPECT_EQ(CircularBufferCount(&state()->mixed_sample_buffer), 0u);
  EXPECT_TRUE(Flush(4096).empty());
}

TEST_F(EraserTest, FlushAfterAFrame) {
  Build();
  const std::vector<int16_t> mixed = SpeechLikeNoise(kWindow + 300, 9, 9000);
  const std::vector<int16_t> out = Run(nullptr, mixed, 4000, 4096);
  ASSERT_EQ(out.size(), static_cast<size_t>(kStep));
  std::vector<int16_t> pending(state()->clean_sample_buffer, state()->clean_sample_buffer + kStep);
  const std::vector<int16_t> flushed = Flush(4096);
  ASSERT_EQ(flushed.size(), static_cast<size_t>(kStep + 300));
  const int16_t* w = data()->window;
  for (int32_t i = 0; i < kStep; ++i) {
    ASSERT_EQ(flushed[i], pending[i] + mixed[kStep + i] * w[i] / 4096) << i;
    // Nothing erased: the completed hop is the input again.
    ASSERT_NEAR(flushed[i], mixed[kStep + i], 4) << i;
  }
  for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(flushed[kStep + i], mixed[kWindow + i]) << i;
}

// A flush while a frame's output is still waiting (a process call with a
// small room, then flush) gives exactly what a large room would have given.
TEST_F(EraserTest, FlushWithPendingOutput) {
  const std::vector<int16_t> mixed = SpeechLikeNoise(kWindow, 10, 9000);
  const std::vector<int16_t> reference = SpeechLikeNoise(kWindow, 11, 9000);
  std::vector<int16_t> expected;
  {
    EchoCancellerBuild roomy;
    ASSERT_TRUE(roomy.Build(DefaultEchoCancellerRecord(), 16000));
    std::vector<int16_t> out(8192);
    int32_t consumed = 0;
    int32_t n = EraserStep(reference.data(), mixed.data(), kWindow, &roomy.data()->eraser_data,
                           &roomy.state()->eraser_state, out.data(), 8192, &consumed);
    n += EraserFlush(&roomy.data()->eraser_data, &roomy.state()->eraser_state, out.data() + n, 8192 - n);
    expected.assign(out.begin(), out.begin() + n);
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(kWindow));
  for (int32_t room : {1, 100, 1023, 1024}) {
    SCOPED_TRACE(room);
    EchoCancellerBuild tight;
    ASSERT_TRUE(tight.Build(DefaultEchoCancellerRecord(), 16000));
    std::vector<int16_t> out(8192);
    int32_t consumed = 0;
    int32_t n = EraserStep(reference.data(), mixed.data(), kWindow, &tight.data()->eraser_data,
                           &tight.state()->eraser_state, out.data(), room, &consumed);
    ASSERT_EQ(n, room);
    // Flushes of every size, down to one sample at a time.
    while (true) {
      const int32_t got = EraserFlush(&tight.data()->eraser_data, &tight.state()->eraser_state,
                                      out.data() + n, room);
      if (got == 0) break;
      n += got;
    }
    ASSERT_EQ(n, kWindow);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + n), expected);
  }
}

// A synthetic echo (the reference through a short FIR plus near-end noise),
// already aligned: both erasers remove most of it once converged. The echo
// left is the output less the near-end noise.
TEST_F(EraserTest, RemovesAnAlignedEcho) {
  const struct {
    const char* name;
    Bytes record;
    double noise_level;
    double min_db;  // regression bounds below measured runs (65, 75, 33, 40 dB)
  } cases[] = {
      {"projection", DefaultEchoCancellerRecord(), 0.0, 55.0},
      {"lpc", LpcRecord(), 0.0, 65.0},
      {"projection with noise", DefaultEchoCancellerRecord(), 100.0, 25.0},
      {"lpc with noise", LpcRecord(), 100.0, 30.0},
  };
  const size_t n = 16000 * 12;
  const std::vector<int16_t> reference = SpeechLikeNoise(n, 12);
  const std::vector<int16_t> echo = Echo(reference);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> near_end = WhiteNoise(n, c.noise_level, 13);
    std::vector<int16_t> mixed(n);
    for (size_t i = 0; i < n; ++i) mixed[i] = static_cast<int16_t>(echo[i] + near_end[i]);
    EchoCancellerBuild build;
    ASSERT_TRUE(build.Build(c.record, 16000));
    std::vector<int16_t> out;
    std::vector<int16_t> buffer(4096);
    size_t pos = 0;
    while (pos < n) {
      int32_t consumed = 0;
      const int32_t written = EraserStep(reference.data() + pos, mixed.data() + pos,
                                         static_cast<int32_t>(std::min<size_t>(1000, n - pos)),
                                         &build.data()->eraser_data, &build.state()->eraser_state,
                                         buffer.data(), 4096, &consumed);
      out.insert(out.end(), buffer.begin(), buffer.begin() + written);
      pos += consumed;
    }
    const size_t from = 16000 * 4;  // after convergence
    std::vector<int16_t> residual(out.size() - from);
    for (size_t i = from; i < out.size(); ++i) residual[i - from] = static_cast<int16_t>(out[i] - near_end[i]);
    const double db = 10 * std::log10(Power(echo.data() + from, residual.size()) /
                                      Power(residual.data(), residual.size()));
    std::printf("%s eraser: echo reduced by %.1f dB\n", c.name, db);
    EXPECT_GT(db, c.min_db);
  }
}

}  // namespace
}  // namespace osvi
