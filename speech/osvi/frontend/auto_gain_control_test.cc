/*
 * Checks the gain control against a reference model that handles one sample at a time, against
 * hand-computed rows for the end-of-chunk update, and through small scenarios for delay, seeding,
 * limiting and chunk timing. The fixture builds front-end data and state, pushes samples through
 * AutoGainControlProcess into a ring and drains it after each call. Control state carries over
 * from one Run to the next, so a test that needs a fresh start calls Build again. Gains are fixed
 * point with 512 as unity; 1 << 24 is 32768 * 512, where a gained sample reaches full scale.
 */
#include "speech/osvi/frontend/auto_gain_control.h"

#include <math.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"
#include "speech/osvi/math/integer_sqrt.h"

namespace osvi {
namespace {

using osvi_testing::DefaultFrontendConfig;

// The control written out per sample with 64-bit integers and a deque as
// the delay line.
class ReferenceControl {
 public:
  explicit ReferenceControl(const AutoGainControlData& d) : d_(d) {
    // Starting with buffer_samples zeros makes each push and pop return the sample from that many
    // steps ago, so the first outputs are silence. When disabled the line stays empty, and Process
    // returns before touching it.
    delay_.assign(d.enabled ? d.buffer_samples : 0, 0);
  }

  // The order matters: chunk update, clip check on the newest sample, ramp, then output. When a
  // ramp falls on this sample, a target lowered just before it already affects the delayed sample
  // being written.
  int16_t Process(int16_t s) {
    if (!d_.enabled) return s;
    delay_.push_back(s);
    const int64_t c = delay_.front();
    delay_.pop_front();
    // Widened before negation, so -32768 gives 32768.
    const int64_t level = s < 0 ? -static_cast<int64_t>(s) : s;
    if (level > chunk_max_) chunk_max_ = level;
    ++chunk_index_;
    ++counter_;
    const bool ramp = counter_ == d_.ramp_step_samples;
    if (ramp && chunk_index_ == d_.num_samples_in_chunk) {
      UpdateChunk();
      chunk_index_ = 0;
      chunk_max_ = 0;
    }
    // Level 32768 at unity gives exactly 1 << 24 and does not trip this. Level 20000 at gain 1000
    // does: the target drops to at most 4 * 838 / 5 = 670, a fifth below the clipping gain.
    if (level * gain_ > (1 << 24)) {
      emergency_ = true;
      target_ = std::min<int64_t>(target_, 4 * ((1 << 24) / level) / 5);
    }
    if (ramp) {
      counter_ = 0;
      // At 16 kHz each ramp closes 160 / 1600, a tenth, of the gap, or half of it in an emergency.
      // The division truncates toward zero, so a normal gap under 10 leaves the gain where it is.
      const int64_t k = emergency_ ? 5 : 1;
      gain_ += k * d_.ramp_step_samples * (target_ - gain_) / d_.num_samples_in_chunk;
    }
    int64_t out = gain_ * c;
    // C++ division truncates toward zero, so negatives are adjusted: -1 becomes -((1 + 511) / 512)
    // = -1, as an arithmetic shift right by 9 would give.
    out = out >= 0 ? out / 512 : -((-out + 511) / 512);  // floor division
    return static_cast<int16_t>(std::max<int64_t>(-32768, std::min<int64_t>(32767, out)));
  }

 private:
  // Reduces a difference to signed 16 bits. Levels reach 32768, and that difference wraps to
  // -32768; the result is only ever squared, so the sign does no harm.
  static int64_t Diff16(int64_t d) {
    int64_t v = d & 0xffff;
    return v >= 32768 ? v - 65536 : v;
  }
  // Keeps two thirds of the old variance and adds a third of the squared deviation. Dividing
  // before doubling fixes the rounding: 1000000 with d = -100 gives 666666 + 3333 = 669999.
  static int64_t NewVariance(int64_t var, int64_t d) {
    const int64_t d16 = Diff16(d);
    return var / 3 * 2 + d16 * d16 / 3;
  }
  // Reads the finished chunk's peak from chunk_max_, so Process may clear that only afterwards.
  void UpdateChunk() {
    const int64_t l = chunk_max_;
    // Both means start at the peak and both deviations equal it, which makes the bands overlap
    // until later chunks separate them.
    if (!init_ && l * 200 > 32768) {
      s_ = n_ = l;
      sv_ = nv_ = l * l;
      init_ = true;
    }
    // A silent chunk leaves the estimates, the target and the emergency flag as they were.
    if (l == 0) return;
    if (s_ < l) {
      // The variance goes first because it measures the deviation from the mean before that mean
      // moves halfway to the peak.
      sv_ = NewVariance(sv_, l - s_);
      s_ = (s_ + l) * 256 / 512;
    } else if (l < n_) {
      nv_ = NewVariance(nv_, l - n_);
      n_ = (n_ + l) * 256 / 512;
    } else if (Diff16(l - s_) * Diff16(l - s_) / sv_ < Diff16(l - n_) * Diff16(l - n_) / nv_) {
      // Between the two means, the one with the smaller squared distance relative to its variance
      // moves, by 85/512 or about a sixth of the gap. A tie goes to the noise.
      sv_ = NewVariance(sv_, l - s_);
      s_ = (s_ * 427 + l * 85) / 512;
    } else {
      nv_ = NewVariance(nv_, l - n_);
      n_ = (n_ * 427 + l * 85) / 512;
    }
    // At least 1 is added, so the divisions by sv_ and nv_ above never meet zero, even after
    // NewVariance rounds a tiny variance down to 0. A variance at or above 1 << 28 gets no
    // addition.
    const int64_t floor = std::max<int64_t>(1, (sv_ / 2 + nv_ / 2) / 32);
    if (sv_ < (1 << 28)) sv_ += floor;
    if (nv_ < (1 << 28)) nv_ += floor;
    const int64_t sd_s = Sqrt32(static_cast<uint32_t>(sv_));
    const int64_t sd_n = Sqrt32(static_cast<uint32_t>(nv_));
    // If the one-deviation bands overlap, the target comes from the smaller upper edge times
    // max_snr, capped by the noise gain. Otherwise it puts the signal's upper edge at four fifths
    // of full scale: edge 3167 gives 4 * 5297 / 5 = 4237.
    if (s_ - sd_s < n_ + sd_n) {
      target_ = std::min<int64_t>((1 << 24) / (std::min(n_ + sd_n, s_ + sd_s) * d_.max_snr),
                                  d_.max_noise_gain);
    } else {
      target_ = std::min<int64_t>(4 * ((1 << 24) / (s_ + sd_s)) / 5, d_.max_signal_gain);
    }
    // Unity takes precedence over the level cap. That cannot clip, because even level 32768 times
    // 512 is exactly 1 << 24.
    if (target_ < 512) {
      target_ = 512;
    } else if (l * target_ > (1 << 24)) {
      target_ = (1 << 24) / l;
    }
    // Judged on the gain in use rather than the new target, and assigned outright, so it also
    // clears a flag left by earlier samples.
    emergency_ = gain_ * l > (1 << 24);
  }

  AutoGainControlData d_;
  std::deque<int16_t> delay_;
  int64_t s_ = 0, n_ = 0, sv_ = 1073741, nv_ = 1073741, target_ = 512, gain_ = 512;
  int64_t chunk_max_ = 0;
  uint32_t chunk_index_ = 0, counter_ = 0;
  bool emergency_ = false, init_ = false;
};

class AutoGainControlTest : public ::testing::Test {
 protected:
  // May be called again within a test: data, state and ring are then allocated anew, so no
  // estimate or delayed sample carries over. A failed ASSERT here leaves only Build, not the
  // calling test.
  void Build(bool enabled, uint32_t rate = 16000) {
    FrontendConfig config = DefaultFrontendConfig();
    config.auto_gain_control_config.enabled = enabled ? 1 : 0;
    if (rate == 22050) {
      // An even frame step at this rate.
      config.frame_step_ms = 40;
      config.frame_size_ms = 50;
    }
    const FrontendParams params = {rate};
    data_ = PopulateFrontendData(&config, &params, -1, -1, nullptr, arena_.get());
    ASSERT_NE(data_, nullptr);
    state_ = AllocFrontendState(0, data_, nullptr, arena_.get());
    ASSERT_NE(state_, nullptr);
    // A wide mirrored ring standing in for the framer.
    framer_.capacity = 2 * kFramerSize;
    framer_.preceding = 0;
    ASSERT_TRUE(AllocCircularBuffer(&framer_, arena_.get()));
    ResetCircularBuffer(&framer_);
    framer_.size = kFramerSize;
  }

  // Runs the control over the samples in chunks of the given sizes (cycled)
  // and returns everything it wrote.
  std::vector<int16_t> Run(const std::vector<int16_t>& samples, std::vector<uint32_t> chunks) {
    // `chunks` must contain a nonzero size, or the loop cannot advance.
    std::vector<int16_t> out;
    size_t pos = 0;
    size_t k = 0;
    while (pos < samples.size()) {
      uint32_t n = chunks[k++ % chunks.size()];
      if (n > samples.size() - pos) n = static_cast<uint32_t>(samples.size() - pos);
      // The control needs free space for the whole block. The ring is drained every round, so its
      // full size is the limit.
      if (n > kFramerSize) n = kFramerSize;
      AutoGainControlProcess(samples.data() + pos, n, &data_->auto_gain_control_data,
                             &state_->auto_gain_control_state, &framer_);
      EXPECT_EQ(CircularBufferCount(&framer_), n);
      std::vector<int16_t> block(n);
      CircularBufferRead(&framer_, n, block.data());
      out.insert(out.end(), block.begin(), block.end());
      pos += n;
    }
    return out;
  }

  std::vector<int16_t> Reference(const std::vector<int16_t>& samples) {
    // A new reference starts from reset values, so its output compares only with the first Run
    // after Build.
    ReferenceControl reference(data_->auto_gain_control_data);
    std::vector<int16_t> out;
    for (int16_t s : samples) out.push_back(reference.Process(s));
    return out;
  }

  AutoGainControlState* agc() { return &state_->auto_gain_control_state; }

  static constexpr uint32_t kFramerSize = 4000;
  osvi_testing::ScopedArena arena_;
  const FrontendData* data_ = nullptr;
  FrontendState* state_ = nullptr;
  CircularBuffer framer_ = {};
};

TEST_F(AutoGainControlTest, DisabledPassesSamplesThroughWithoutDelay) {
  Build(false);
  const std::vector<int16_t> samples = osvi_testing::SyntheticSignal(20000);
  EXPECT_EQ(Run(samples, {1, 999, 160, 3000}), samples);
}

TEST_F(AutoGainControlTest, EnabledDelaysByTheLookAheadAndAppliesTheGain) {
  Build(true);
  // Loud and steady: the target stays at unity gain (the control never
  // attenuates), so sample n leaves unchanged at n + 1600.
  std::vector<int16_t> samples(8000);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Alternating signs with magnitudes from 15000 to 20000 exercise the shift on both signs and
    // stay below full scale at unity.
    samples[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * (15000 + static_cast<int>(i * 37) % 5001));
  }
  const std::vector<int16_t> out = Run(samples, {1600});
  for (size_t i = 0; i < 1600; ++i) ASSERT_EQ(out[i], 0) << i;
  for (size_t i = 1600; i < out.size(); ++i) {
    ASSERT_EQ(out[i], (512 * samples[i - 1600]) >> 9) << i;
  }
  EXPECT_EQ(agc()->gain_current, 512);
  EXPECT_EQ(agc()->init_done, 1);
}

TEST_F(AutoGainControlTest, MatchesThePerSampleFormulasOnSpeechLikeAudio) {
  Build(true);
  const std::vector<int16_t> samples = osvi_testing::SyntheticSignal(16000 * 6);
  const std::vector<int16_t> expected = Reference(samples);
  EXPECT_EQ(Run(samples, {160}), expected);
  // The gain moved: the test exercises more than a delay line.
  EXPECT_NE(agc()->gain_current, 512);
  EXPECT_EQ(agc()->init_done, 1);
}

TEST_F(AutoGainControlTest, AnySplitOfTheInputGivesTheSameOutput) {
  const std::vector<int16_t> samples = osvi_testing::SyntheticSignal(16000 * 3, 7);
  Build(true);
  const std::vector<int16_t> whole = Run(samples, {kFramerSize});
  // Sizes next to 1600 and 4000 make block edges drift across chunk and ramp boundaries, while {1}
  // puts an edge at every sample.
  const std::vector<std::vector<uint32_t>> splits = {{1}, {7, 1601, 3}, {1599}, {3999, 2}};
  for (const std::vector<uint32_t>& split : splits) {
    Build(true);
    EXPECT_EQ(Run(samples, split), whole);
  }
}

TEST_F(AutoGainControlTest, LoudChunksSeedTheEstimatesQuietOnesDoNot) {
  // The seeding test is peak * 200 > 32768: 164 gives 32800 and passes, 163 gives 32600 and does
  // not.
  for (int16_t peak : {164, 163}) {
    Build(true);
    std::vector<int16_t> samples(1600, 0);
    samples[800] = peak;
    Run(samples, {1600});
    EXPECT_EQ(agc()->init_done, peak == 164 ? 1 : 0) << peak;
    // Without seeding the estimates still move: 163 is above the initial signal mean of 0, which
    // rises halfway, to 81.
    EXPECT_EQ(agc()->signal_mean, peak == 164 ? 164 : 81) << peak;
    EXPECT_EQ(agc()->chunk_index, 0u);
  }
}

TEST_F(AutoGainControlTest, FullScaleSampleTriggersTheEmergencyLimit) {
  Build(true);
  // At unity 32767 would stay under the limit, since 32767 * 512 = 16776704 is less than 16777216.
  // Twice that gain trips the check.
  agc()->gain_current = 1024;
  const std::vector<int16_t> samples = {32767};
  Run(samples, {1});
  EXPECT_EQ(agc()->use_emergency_gain_decay, 1);
  // 16777216 / 32767 gives 512, and 4 * 512 / 5 gives 409. This may lie below unity because the
  // floor at 512 belongs to the chunk update, which a single sample does not reach.
  EXPECT_EQ(agc()->gain_target, 409u);
}

TEST_F(AutoGainControlTest, ChunkEndsOnlyOnRampSteps) {
  // 16 kHz: chunk 1600, ramp 160: the update runs every 1600 samples.
  Build(true);
  std::vector<int16_t> samples(1599, 1000);
  Run(samples, {1599});
  EXPECT_EQ(agc()->chunk_index, 1599u);
  EXPECT_EQ(agc()->chunk_max_level, 1000);
  // State persists between Run calls, so this is sample 1600 and closes the chunk.
  Run({1000}, {1});
  EXPECT_EQ(agc()->chunk_index, 0u);
  EXPECT_EQ(agc()->chunk_max_level, 0);
  EXPECT_EQ(agc()->init_done, 1);
  Run(std::vector<int16_t>(1600, 5), {1600});
  EXPECT_EQ(agc()->chunk_index, 0u);

  // 22050 Hz: chunk 2205 is no multiple of the 220-sample ramp, so the
  // chunk never ends and the estimates never move.
  Build(true, 22050);
  EXPECT_EQ(data_->auto_gain_control_data.num_samples_in_chunk, 2205u);
  EXPECT_EQ(data_->auto_gain_control_data.ramp_step_samples, 220u);
  Run(std::vector<int16_t>(22050, 3000), {2205});
  EXPECT_EQ(agc()->chunk_index, 22050u);
  EXPECT_EQ(agc()->init_done, 0);
  EXPECT_EQ(agc()->signal_mean, 0);
}

// State and parameters before one update, then the values expected after it. `level` is the
// chunk's peak, and gain_current matters only for the emergency flag.
struct ChunkCase {
  const char* what;
  int32_t s, n;
  uint32_t sv, nv;
  int32_t init_done, gain_current;
  uint32_t target;
  int32_t emergency;
  uint16_t level;
  int16_t max_snr;
  // expected
  int32_t new_s, new_n;
  uint32_t new_sv, new_nv, new_target;
  int32_t new_init_done, new_emergency;
};

// For example, in "between, nearer the signal" the level 2900 moves the signal mean to (3000 * 427
// + 2900 * 85) / 512 = 2983. Its variance becomes 669999, then both variances gain (334999 +
// 500000) / 32 = 26093.
TEST_F(AutoGainControlTest, ChunkUpdateTable) {
  // Worked by hand from the update rules, with the 16 kHz defaults (gain
  // caps 15360 signal, 5120 noise).
  const ChunkCase cases[] = {
      {"signal rises", 1000, 200, 10000, 10000, 1, 512, 512, 0, 3000, 10,
       2000, 200, 1361092, 31093, 4237, 1, 0},
      {"noise falls", 5000, 2000, 1000000, 1000000, 1, 512, 512, 0, 1000, 10,
       5000, 1500, 1031249, 1031248, 2230, 1, 0},
      {"between, nearer the signal", 3000, 1000, 1000000, 1000000, 1, 512, 512, 0, 2900, 10,
       2983, 1000, 696092, 1026093, 3516, 1, 0},
      {"between, nearer the noise", 3000, 1000, 1000000, 1000000, 1, 512, 512, 0, 1100, 10,
       3000, 1016, 1026093, 696092, 3344, 1, 0},
      {"variance at 2^28 is not floored", 5000, 2000, 300000000, 1000000, 1, 512, 512, 0, 1000, 10,
       5000, 1500, 300000000, 5703123, 512, 1, 0},
      {"loud: the gain never drops below unity", 20000, 100, 1000000, 10000, 1, 2000, 512, 0,
       30000, 10, 25000, 100, 34531405, 541406, 512, 1, 1},
      {"capped by the signal gain", 800, 0, 100, 100, 1, 512, 512, 0, 850, 10,
       825, 0, 914, 115, 15360, 1, 0},
      {"capped by the level", 5000, 100, 36000000, 100, 1, 512, 512, 0, 4000, 1,
       4833, 100, 24713542, 380309, 4194, 1, 0},
      {"seeding, capped by the noise gain", 0, 0, 1073741, 1073741, 0, 512, 512, 0, 164, 10,
       164, 164, 27596, 18630, 5120, 1, 0},
      {"too quiet to seed", 0, 0, 1073741, 1073741, 0, 512, 512, 0, 163, 10,
       81, 0, 752782, 1101841, 1767, 0, 0},
      {"silence changes nothing", 7, 3, 99, 98, 1, 512, 700, 1, 0, 10,
       7, 3, 99, 98, 700, 1, 1},
  };
  Build(true);
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Working on copies keeps the rows independent, and state fields missing from the table keep
    // their values from Build.
    AutoGainControlData data = data_->auto_gain_control_data;
    data.max_snr = c.max_snr;
    AutoGainControlState state = *agc();
    state.signal_mean = c.s;
    state.noise_mean = c.n;
    state.signal_variance = c.sv;
    state.noise_variance = c.nv;
    state.init_done = c.init_done;
    state.gain_current = c.gain_current;
    state.gain_target = c.target;
    state.use_emergency_gain_decay = c.emergency;
    state.chunk_max_level = c.level;
    AutoGainControlUpdateChunk(&data, &state);
    EXPECT_EQ(state.signal_mean, c.new_s);
    EXPECT_EQ(state.noise_mean, c.new_n);
    EXPECT_EQ(state.signal_variance, c.new_sv);
    EXPECT_EQ(state.noise_variance, c.new_nv);
    EXPECT_EQ(state.gain_target, c.new_target);
    EXPECT_EQ(state.init_done, c.new_init_done);
    EXPECT_EQ(state.use_emergency_gain_decay, c.new_emergency);
  }
}

}  // namespace
}  // namespace osvi
