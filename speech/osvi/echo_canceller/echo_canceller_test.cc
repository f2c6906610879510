#include "speech/osvi/echo_canceller/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/echo_canceller/aligner.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"

namespace osvi {
namespace {

using osvi_testing::Bytes;
using osvi_testing::Record;

constexpr int32_t kRing = 20224;  // 1200 ms of reference + 64 ms of history at 16 kHz

// Low-passed noise in 200 ms bursts every 300 ms.
std::vector<int16_t> SpeechLikeNoise(size_t n, uint32_t seed, double level = 6000) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::vector<int16_t> v(n);
  double x1 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double envelope = (i % 4800) < 3200 ? level : level * 0.05;
    const double x0 = envelope * g(rng);
    v[i] = static_cast<int16_t>(std::lround(std::max(-32000.0, std::min(32000.0, (x0 + x1) / 1.41))));
    x1 = x0;
  }
  return v;
}

// Feeds the stream as the Java class's user does: whatever a call leaves
// unconsumed is offered again, ahead of new samples.
class StreamDriver {
 public:
  explicit StreamDriver(EchoCancellerBuild* build) : build_(build) {}

  // Adds the samples and runs one process call with `room`; returns its
  // output count.
  int32_t Process(const int16_t* reference, size_t reference_n, const int16_t* mixed,
                  size_t mixed_n, int32_t room) {
    reference_.insert(reference_.end(), reference, reference + reference_n);
    mixed_.insert(mixed_.end(), mixed, mixed + mixed_n);
    std::vector<int16_t> out(std::max(room, 1));
    int32_t rc = -1, mc = -1;
    const int32_t written = EchoCancellerProcess(
        reference_.data(), static_cast<int32_t>(reference_.size()), mixed_.data(),
        static_cast<int32_t>(mixed_.size()), build_->data(), build_->state(), &rc, &mc,
        out.data(), room);
    EXPECT_GE(rc, 0);
    EXPECT_GE(mc, 0);
    EXPECT_LE(written, room);
    reference_.erase(reference_.begin(), reference_.begin() + rc);
    mixed_.erase(mixed_.begin(), mixed_.begin() + mc);
    output_.insert(output_.end(), out.begin(), out.begin() + written);
    last_consumed_ = rc + mc;
    return written;
  }

  int32_t Flush(int32_t room) {
    std::vector<int16_t> out(std::max(room, 1));
    const int32_t written = EchoCancellerFlush(build_->data(), build_->state(), out.data(), room);
    output_.insert(output_.end(), out.begin(), out.begin() + written);
    return written;
  }

  const std::vector<int16_t>& output() const { return output_; }
  size_t mixed_pending() const { return mixed_.size(); }
  size_t reference_pending() const { return reference_.size(); }
  int32_t last_consumed() const { return last_consumed_; }

 private:
  EchoCancellerBuild* build_;
  std::vector<int16_t> reference_, mixed_, output_;
  int32_t last_consumed_ = 0;
};

Bytes NeverLatches() { return EchoCancellerRecord(Record().F32(5, 2.0f), Record()); }

TEST(EchoCancellerTest, BeforeLatchingTheMixedSignalPassesDelayedByTheRing) {
  EchoCancellerBuild build;
  ASSERT_TRUE(build.Build(NeverLatches(), 16000));
  StreamDriver driver(&build);
  const std::vector<int16_t> reference = SpeechLikeNoise(60000, 1);
  const std::vector<int16_t> mixed = SpeechLikeNoise(60000, 2);
  osvi_testing::StderrCapture quiet;
  for (size_t pos = 0; pos < mixed.size(); pos += 800) {
    driver.Process(reference.data() + pos, 800, mixed.data() + pos, 800, 4096);
    const size_t taken = pos + 800 - driver.mixed_pending();
    // Nothing comes out until the ring is full; then what leaves is the
    // oldest mixed sample.
    EXPECT_EQ(driver.output().size(), taken > kRing ? taken - kRing : 0) << pos;
  }
  ASSERT_GT(driver.output().size(), 30000u);
  EXPECT_TRUE(std::equal(driver.output().begin(), driver.output().end(), mixed.begin()));
  // Flush before latching hands out the buffered mixed samples raw.
  const size_t before = driver.output().size();
  EXPECT_EQ(driver.Flush(100000), kRing);
  EXPECT_EQ(driver.output().size(), before + kRing);
  EXPECT_TRUE(std::equal(driver.output().begin(), driver.output().end(), mixed.begin()));
  EXPECT_EQ(driver.Flush(100), 0);
}

TEST(EchoCancellerTest, NoRoomBeforeLatchingConsumesNothing) {
  EchoCancellerBuild build;
  ASSERT_TRUE(build.Build(DefaultEchoCancellerRecord(), 16000));
  StreamDriver driver(&build);
  const std::vector<int16_t> signal = SpeechLikeNoise(1000, 3);
  EXPECT_EQ(driver.Process(signal.data(), 1000, signal.data(), 1000, 0), 0);
  EXPECT_EQ(driver.last_consumed(), 0);
  EXPECT_EQ(driver.Process(nullptr, 0, nullptr, 0, 100), 0);
  EXPECT_EQ(driver.last_consumed(), 2000);
  EXPECT_EQ(driver.Process(nullptr, 0, nullptr, 0, 100), 0);
  EXPECT_EQ(driver.last_consumed(), 0);
}

// Output rooms too small for what has to leave the mixed ring: the samples
// the aligner took but the ring could not store wait, unconsumed, and are
// stored without passing through the aligner a second time.
TEST(EchoCancellerTest, SmallOutputRoomsLoseAndRepeatNothing) {
  for (int32_t room : {1, 37, 1000}) {
    SCOPED_TRACE(room);
    EchoCancellerBuild build;
    ASSERT_TRUE(build.Build(NeverLatches(), 16000));
    StreamDriver driver(&build);
    const std::vector<int16_t> reference = SpeechLikeNoise(24000, 4);
    const std::vector<int16_t> mixed = SpeechLikeNoise(24000, 5);
    osvi_testing::StderrCapture quiet;
    driver.Process(reference.data(), reference.size(), mixed.data(), 12000, room);
    for (size_t pos = 12000; pos < mixed.size(); pos += 3000) {
      driver.Process(nullptr, 0, mixed.data() + pos, 3000, room);
    }
    for (int call = 0; call < 100000; ++call) {
      if (driver.Process(nullptr, 0, nullptr, 0, room) == 0 && driver.last_consumed() == 0) break;
    }
    const EchoCancellerState* state = build.state();
    const size_t consumed = mixed.size() - driver.mixed_pending();
    EXPECT_EQ(state->aligner_state.mixed_count, consumed + state->aligner_mixed_samples_to_flush);
    const std::vector<int16_t>& out = driver.output();
    EXPECT_EQ(out.size(), consumed - kRing);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), mixed.begin()));
  }
}

struct EchoScene {
  std::vector<int16_t> reference;  // starts `head_start` samples before the mixed signal
  std::vector<int16_t> echo;       // the echo in the mixed signal, by mixed position
  std::vector<int16_t> near_end;
  std::vector<int16_t> mixed;
};

// The reference delayed by `delay` through a short FIR (or a pure copy),
// plus near-end noise; the reference has a head start of `head_start`.
EchoScene MakeScene(size_t n, int32_t head_start, int32_t delay, bool fir, double noise) {
  EchoScene scene;
  scene.reference = SpeechLikeNoise(n + head_start, 6);
  const double copy[] = {1.0};
  const double taps[] = {0.6, 0.25, -0.15, 0.08, 0.04};
  const double* h = fir ? taps : copy;
  const size_t len = fir ? 5 : 1;
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0, noise > 0 ? noise : 1);
  scene.echo.resize(n);
  scene.near_end.resize(n);
  scene.mixed.resize(n);
  for (size_t q = 0; q < n; ++q) {
    double y = 0;
    for (size_t k = 0; k < len; ++k) {
      const int64_t p = static_cast<int64_t>(q) + head_start - delay - static_cast<int64_t>(k);
      if (p >= 0) y += h[k] * scene.reference[p];
    }
    scene.echo[q] = static_cast<int16_t>(std::lround(y));
    scene.near_end[q] = noise > 0 ? static_cast<int16_t>(std::lround(g(rng))) : 0;
    scene.mixed[q] = static_cast<int16_t>(scene.echo[q] + scene.near_end[q]);
  }
  return scene;
}

struct SceneOutcome {
  bool latched;
  int32_t alignment_index;
  uint64_t mixed_at_latch;
  double erle_db;  // over the output after the eraser has settled
};

// Runs a scene through the stream in 20 ms calls, reference and mixed in
// step (the reference first, by its head start).
SceneOutcome RunScene(const EchoScene& scene, int32_t head_start) {
  EchoCancellerBuild build;
  EXPECT_TRUE(build.Build(DefaultEchoCancellerRecord(), 16000));
  StreamDriver driver(&build);
  osvi_testing::StderrCapture quiet;
  driver.Process(scene.reference.data(), head_start, nullptr, 0, 4096);
  SceneOutcome outcome = {false, 0, 0, 0};
  const size_t n = scene.mixed.size();
  for (size_t pos = 0; pos < n; pos += 320) {
    const size_t len = std::min<size_t>(320, n - pos);
    driver.Process(scene.reference.data() + head_start + pos, len, scene.mixed.data() + pos, len, 4096);
    if (!outcome.latched && build.state()->aligner_result.latched) {
      outcome.latched = true;
      outcome.alignment_index = AlignmentIndex(&build.state()->aligner_state, &build.state()->aligner_result);
      outcome.mixed_at_latch = build.state()->aligner_state.mixed_count;
    }
  }
  const std::vector<int16_t>& out = driver.output();
  // The output continues the mixed signal sample for sample; the echo left
  // is the output less the near-end signal.
  const size_t from = 16000 * 4;
  double echo = 0, residual = 0;
  for (size_t i = from; i < out.size(); ++i) {
    echo += static_cast<double>(scene.echo[i]) * scene.echo[i];
    const double r = static_cast<double>(out[i]) - scene.near_end[i];
    residual += r * r;
  }
  outcome.erle_db = 10 * std::log10(echo / std::max(residual, 1.0));
  EXPECT_GT(out.size(), from + 16000u);
  return outcome;
}

// The reference's head start L over the mixed signal and the echo's delay D
// give alignmentIndex L - D. With L - D inside the first evaluation's search
// range the aligner latches there; with D > L the peak enters the range only
// as the mixed bits move on, and it latches later.
TEST(EchoCancellerTest, EndToEndSyntheticEcho) {
  const struct {
    const char* name;
    int32_t head_start, delay;
    bool fir;
    double noise;
    uint64_t mixed_at_latch;
    double min_erle_db;
  } cases[] = {
      {"first evaluation, pure copy", 4000, 1000, false, 0, 14400, 20},
      {"first evaluation, fir and noise", 4000, 1000, true, 30, 14400, 20},
      {"later evaluation, pure copy", 1000, 3000, false, 0, 14400 + 2 * 1600, 20},
      {"later evaluation, fir and noise", 1000, 3000, true, 30, 14400 + 2 * 1600, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EchoScene scene = MakeScene(16000 * 12, c.head_start, c.delay, c.fir, c.noise);
    const SceneOutcome outcome = RunScene(scene, c.head_start);
    ASSERT_TRUE(outcome.latched);
    EXPECT_EQ(outcome.alignment_index, c.head_start - c.delay);
    EXPECT_EQ(outcome.mixed_at_latch, c.mixed_at_latch);
    std::printf("%s: echo return loss enhancement %.1f dB\n", c.name, outcome.erle_db);
    EXPECT_GT(outcome.erle_db, c.min_erle_db);
  }
}

// The call in which the aligner latches ends there; the eraser starts with
// the next call.
TEST(EchoCancellerTest, TheLatchingCallEndsAfterStoringItsSamples) {
  const EchoScene scene = MakeScene(40000, 4000, 1000, false, 0);
  EchoCancellerBuild build;
  ASSERT_TRUE(build.Build(DefaultEchoCancellerRecord(), 16000));
  StreamDriver driver(&build);
  EXPECT_EQ(driver.Process(scene.reference.data(), 4000 + 30000, scene.mixed.data(), 30000, 4096), 0);
  EXPECT_EQ(build.state()->aligner_result.latched, 1);
  EXPECT_EQ(build.state()->aligner_state.mixed_count, 14400u);
  EXPECT_EQ(driver.mixed_pending(), 30000u - 14400);
  EXPECT_EQ(driver.reference_pending(), 34000u - 19200);
  // The reference ring now holds exactly the lag's worth more than the mixed
  // ring: pairing starts at the right offset.
  const EchoCancellerState* state = build.state();
  EXPECT_EQ(CircularBufferCount(&state->reference_buffer),
            static_cast<uint32_t>(state->aligner_result.estimated_lag) +
                CircularBufferCount(&state->mixed_buffer));
  EXPECT_GT(driver.Process(nullptr, 0, nullptr, 0, 4096), 0);
}

// Flush after latching: the eraser's pending output, then the mixed samples
// not yet erased, in order.
TEST(EchoCancellerTest, FlushAfterLatchingKeepsTheOrder) {
  const EchoScene scene = MakeScene(40000, 4000, 1000, false, 0);
  EchoCancellerBuild build;
  ASSERT_TRUE(build.Build(DefaultEchoCancellerRecord(), 16000));
  StreamDriver driver(&build);
  driver.Process(scene.reference.data(), 4000 + 30000, scene.mixed.data(), 30000, 4096);
  driver.Process(nullptr, 0, nullptr, 0, 1500);
  const size_t erased = driver.output().size();
  ASSERT_GT(erased, 0u);
  const size_t pending = CircularBufferCount(&build.state()->mixed_buffer);
  const int32_t flushed = driver.Flush(100000);
  // Everything the stream took comes out once: 14400 mixed samples so far.
  EXPECT_EQ(erased + flushed, 14400u);
  const std::vector<int16_t>& out = driver.output();
  EXPECT_TRUE(std::equal(out.end() - pending, out.end(), scene.mixed.begin() + 14400 - pending));
}

TEST(EchoCancellerTest, IdealOutputSizeIsOneHop) {
  EchoCancellerBuild build;
  ASSERT_TRUE(build.Build(DefaultEchoCancellerRecord(), 16000));
  EXPECT_EQ(EchoCancellerIdealOutputSize(build.data()), 1024);
}

}  // namespace
}  // namespace osvi
