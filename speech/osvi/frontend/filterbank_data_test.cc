/*
 * Checks the mel filter bank builder against a second, plainer construction of the same tables,
 * and against properties that hold whatever the numbers are. A bank test makes its configuration
 * with Bank, builds it through the fixture's Populate into data_, then runs ExpectInvariants and
 * ExpectEqualsReference. Both helpers read data_, so a successful Populate has to come first. The
 * refusal test compares the text on standard error instead, and the scale test calls FreqToMel
 * directly.
 */
#include "speech/osvi/frontend/filterbank_data.h"

#include <math.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

// The limits come in low, high order here, while the record declares upper_band_limit first; they
// are therefore assigned by name.
FilterbankConfig Bank(int32_t channels, float lower, float upper) {
  FilterbankConfig config = {};
  config.bits_NOT_USED = 12;
  config.channels = channels;
  config.lower_band_limit = lower;
  config.upper_band_limit = upper;
  config.output_scale = 1;
  return config;
}

// The bank written out step by step, with unit alignments.
struct ReferenceBank {
  std::vector<int16_t> frequency_starts, weight_starts, widths, weights, unweights;
  int32_t start_index = 0, end_index = 0;
};

// Works in double and rounds once to float. The tables are compared for exact equality, and
// another rounding could move a bin lying on a channel's centre into the next channel.
float Mel(float hz) { return static_cast<float>(1127.0 * log(1.0 + static_cast<double>(hz) / 700.0)); }

ReferenceBank BuildReference(int32_t spectrum_size, uint32_t rate, const FilterbankConfig& c) {
  ReferenceBank r;
  const int32_t n = c.channels;
  const float mel_low = Mel(c.lower_band_limit);
  const float mel_high = Mel(c.upper_band_limit);
  const float spacing = (mel_high - mel_low) / (n + 1);
  std::vector<float> centre(n + 1);
  // The centres are equal mel steps above mel_low, and the last one falls on the upper limit up to
  // rounding. With n = 1 and a band from 400 to 1600 mel, the spacing is 600 and the centres are
  // 1000 and 1600.
  for (int32_t i = 0; i <= n; ++i) centre[i] = mel_low + spacing * (i + 1);
  const float hz_per_bin = static_cast<float>(static_cast<double>(rate) / 2 /
                                              (static_cast<float>(spectrum_size) - 1));
  // Adding 1.5 before truncating picks a bin more than half a bin above the lower limit: 125 Hz at
  // 31.25 Hz per bin gives 4 + 1.5, so bin 5. Even a limit of 0 gives bin 1, which leaves a start
  // of 0 free to mark empty channels.
  r.start_index = static_cast<int32_t>(static_cast<double>(c.lower_band_limit / hz_per_bin) + 1.5);
  std::vector<int32_t> start(n + 1), width(n + 1);
  int32_t k = r.start_index;
  // k runs on from channel to channel, so the ranges join without gap or overlap. A bin exactly on
  // a centre stays in the channel that ends there, and a channel with no bin up to its centre gets
  // width 0.
  for (int32_t i = 0; i <= n; ++i) {
    start[i] = k;
    while (Mel(static_cast<float>(k) * hz_per_bin) <= centre[i]) ++k;
    width[i] = k - start[i];
  }
  r.frequency_starts.assign(n + 1, 0);
  r.weight_starts.assign(n + 1, 0);
  r.widths.assign(n + 1, 0);
  int32_t next = 0;
  bool shared = false;
  for (int32_t i = 0; i <= n; ++i) {
    // Empty channels share one zero entry at index 0, reserved when the first of them turns up.
    // The channels before it move up by one, and later ones already start past it. Widths 2, 0, 3
    // give weight starts 1, 0, 3 and six weights in total.
    if (width[i] == 0) {
      r.widths[i] = 1;
      if (!shared) {
        shared = true;
        for (int32_t j = 0; j < i; ++j) r.weight_starts[j] += 1;
        next += 1;
      }
    } else {
      r.frequency_starts[i] = static_cast<int16_t>(start[i]);
      r.weight_starts[i] = static_cast<int16_t>(next);
      r.widths[i] = static_cast<int16_t>(width[i]);
      next += width[i];
    }
  }
  r.weights.assign(next, 0);
  r.unweights.assign(next, 0);
  for (int32_t i = 0; i <= n; ++i) {
    const float left = i == 0 ? mel_low : centre[i - 1];
    // The local width is still 0 for an empty channel, although r.widths holds 1, so nothing is
    // written over the shared zero entry.
    for (int32_t b = start[i]; b < start[i] + width[i]; ++b) {
      const float v = (centre[i] - Mel(static_cast<float>(b) * hz_per_bin)) / (centre[i] - left);
      const int32_t at = r.weight_starts[i] + b - r.frequency_starts[i];
      // v falls from just under 1 after the left edge to 0 at the centre. Both products truncate:
      // v = 0.3 gives 1228 and 2867, together 4095, while v = 0.25 gives 1024 and 3072, together
      // 4096.
      r.weights[at] = static_cast<int16_t>(truncf(v * 4096));
      r.unweights[at] = static_cast<int16_t>(truncf(static_cast<float>((1.0 - v) * 4096.0)));
    }
    if (start[i] + width[i] > r.end_index) r.end_index = start[i] + width[i];
  }
  return r;
}

template <typename T>
std::vector<T> Array(const T* p, int32_t n) {
  return std::vector<T>(p, p + n);
}

class FilterbankTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  bool Populate(int32_t spectrum_size, uint32_t rate, const FilterbankConfig& config) {
    // Cleared so that a refused build cannot leave the previous case's tables in view. The arena
    // itself is released in TearDown, not between cases.
    data_ = {};
    return PopulateFilterbankData(&arena_, spectrum_size, rate, 1, 1, &config, &data_);
  }

  // A failed ASSERT here returns from this helper alone; the calling test goes on to its next
  // check.
  void ExpectInvariants(int32_t spectrum_size) {
    const int32_t count = data_.num_channels + 1;
    ASSERT_EQ(data_.num_channels_plus_1, count);
    ASSERT_LT(data_.end_index, spectrum_size);
    for (int32_t k = 0; k < data_.num_weights; ++k) {
      ASSERT_GE(data_.weights[k], 0);
      ASSERT_LE(data_.weights[k], 4095);
      ASSERT_GE(data_.unweights[k], 0);
      ASSERT_LE(data_.unweights[k], 4096);
    }
    int32_t next_bin = data_.start_index;
    bool any_empty = false;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t start = data_.channel_frequency_starts[i];
      const int32_t ws = data_.channel_weight_starts[i];
      const int32_t width = data_.channel_widths[i];
      ASSERT_GE(width, 1);
      ASSERT_LE(ws + width, data_.num_weights);
      // Both values must be 0, because a real first channel may also have weight start 0. Its
      // frequency start is at least 1, though.
      if (start == 0 && ws == 0) {
        // An empty channel: the shared block of zero weights.
        any_empty = true;
        ASSERT_EQ(width, 1);
        continue;
      }
      ASSERT_EQ(start, next_bin) << "channel " << i << " leaves a gap";
      next_bin = start + width;
      for (int32_t j = 0; j < width; ++j) {
        // Both halves truncate, so a bin's two weights add to 4095 or 4096.
        const int32_t sum = data_.weights[ws + j] + data_.unweights[ws + j];
        ASSERT_TRUE(sum == 4095 || sum == 4096) << sum;
      }
    }
    // With the gap check above, this shows that the non-empty channels cover start_index up to
    // end_index exactly once.
    ASSERT_EQ(next_bin, data_.end_index);
    if (any_empty) {
      EXPECT_EQ(data_.weights[0], 0);
      EXPECT_EQ(data_.unweights[0], 0);
    }
  }

  void ExpectEqualsReference(int32_t spectrum_size, uint32_t rate, const FilterbankConfig& c) {
    const ReferenceBank r = BuildReference(spectrum_size, rate, c);
    const int32_t count = c.channels + 1;
    EXPECT_EQ(data_.start_index, r.start_index);
    EXPECT_EQ(data_.end_index, r.end_index);
    EXPECT_EQ(Array(data_.channel_frequency_starts, count), r.frequency_starts);
    EXPECT_EQ(Array(data_.channel_weight_starts, count), r.weight_starts);
    EXPECT_EQ(Array(data_.channel_widths, count), r.widths);
    // Vector equality also compares lengths, so this checks num_weights against the reference too.
    EXPECT_EQ(Array(data_.weights, data_.num_weights), r.weights);
    EXPECT_EQ(Array(data_.unweights, data_.num_weights), r.unweights);
  }

  MemoryArena arena_;
  FilterbankData data_ = {};
};

TEST_F(FilterbankTest, FortyChannelsAtSixteenKilohertz) {
  const FilterbankConfig config = Bank(40, 125.0f, 7500.0f);
  ASSERT_TRUE(Populate(257, 16000, config));
  EXPECT_EQ(data_.num_channels, 40);
  EXPECT_EQ(data_.start_index, 5);
  EXPECT_EQ(data_.num_weights, 236);
  // The upper limit of 7500 Hz is bin 240, so the end is 241. The 236 weights equal 241 - 5, which
  // leaves no room for a shared zero entry: no channel is empty here.
  EXPECT_EQ(data_.end_index, 241);
  ExpectInvariants(257);
  ExpectEqualsReference(257, 16000, config);
}

TEST_F(FilterbankTest, OtherBanksMatchTheStepByStepBuild) {
  struct Case {
    int32_t spectrum_size;
    uint32_t rate;
    FilterbankConfig config;
  };
  // The single channel still needs two centres, the second closing its triangle. The 11000 Hz bank
  // ends just below half its rate: at about 43.07 Hz per bin its last bin is 255, so end_index is
  // 256, still below 257.
  const Case cases[] = {
      {129, 8000, Bank(23, 100.0f, 3800.0f)},
      {513, 16000, Bank(80, 20.0f, 7900.0f)},
      {257, 16000, Bank(1, 300.0f, 3000.0f)},
      {257, 22050, Bank(32, 0.0f, 11000.0f)},
      {33, 16000, Bank(4, 600.0f, 6000.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.channels);
    ASSERT_TRUE(Populate(c.spectrum_size, c.rate, c.config));
    ExpectInvariants(c.spectrum_size);
    ExpectEqualsReference(c.spectrum_size, c.rate, c.config);
  }
}

TEST_F(FilterbankTest, ChannelsNarrowerThanABinShareOneBlockOfZeroWeights) {
  // 40 channels over 300 Hz, bins of 31.25 Hz: most channels get no bin.
  const FilterbankConfig config = Bank(40, 100.0f, 400.0f);
  ASSERT_TRUE(Populate(257, 16000, config));
  ExpectInvariants(257);
  ExpectEqualsReference(257, 16000, config);
  int32_t empty = 0;
  for (int32_t i = 0; i <= 40; ++i) {
    if (data_.channel_frequency_starts[i] == 0) {
      ++empty;
      EXPECT_EQ(data_.channel_weight_starts[i], 0);
      EXPECT_EQ(data_.channel_widths[i], 1);
    } else {
      // Every real channel's weights come after the shared block.
      EXPECT_GE(data_.channel_weight_starts[i], 1);
    }
  }
  // The band holds bins 4 to 12, nine in all, so at least 32 of the 41 channels must be empty.
  EXPECT_GT(empty, 20);
  EXPECT_EQ(data_.weights[0], 0);
  EXPECT_EQ(data_.unweights[0], 0);
}

TEST_F(FilterbankTest, RefusesBanksItCannotBuildOrUse) {
  struct Case {
    const char* what;
    int32_t spectrum_size;
    FilterbankConfig config;
    std::string message;
  };
  const std::string lower = "Filterbank lower_band_limit must be finite and not negative.\n";
  const std::string upper =
      "Filterbank upper_band_limit must be finite and at most half the sample rate.\n";
  const std::string channels_line = "Filterbank channels %d is not in 1 .. 32766.\n";
  auto channels = [&](int n) {
    char line[80];
    snprintf(line, sizeof(line), channels_line.c_str(), n);
    return std::string(line);
  };
  // The 8000 Hz case passes the limit check, being exactly half the rate, but its last bin is 256
  // and the end no longer lies below 257. The 32769-bin case is refused although 7500 Hz falls at
  // bin 30720; the spectrum's own last bin, 32768, is one above the int16_t maximum.
  const Case cases[] = {
      {"reaches the last bin", 257, Bank(40, 125.0f, 8000.0f),
       "Filterbank end_index is above spectrum size.\n"},
      {"no channels", 257, Bank(0, 125.0f, 7500.0f), channels(0)},
      {"negative channels", 257, Bank(-1, 125.0f, 7500.0f), channels(-1)},
      {"too many channels", 257, Bank(32767, 125.0f, 7500.0f), channels(32767)},
      {"negative lower limit", 257, Bank(40, -1.0f, 7500.0f), lower},
      {"NaN lower limit", 257, Bank(40, NAN, 7500.0f), lower},
      {"infinite lower limit", 257, Bank(40, INFINITY, 7500.0f), lower},
      {"upper limit above Nyquist", 257, Bank(40, 125.0f, 8000.5f), upper},
      {"infinite upper limit", 257, Bank(40, 125.0f, INFINITY), upper},
      {"NaN upper limit", 257, Bank(40, 125.0f, NAN), upper},
      {"bins beyond 16-bit indices", 32769, Bank(40, 125.0f, 7500.0f),
       "Filterbank tables do not fit 16-bit indices.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Capture starts before the build, and a new one per case keeps messages apart. The whole text
    // is compared, so an extra line fails too.
    osvi_testing::StderrCapture capture;
    EXPECT_FALSE(Populate(c.spectrum_size, 16000, c.config));
    EXPECT_EQ(capture.Take(), c.message);
  }
}

TEST(MelTest, Scale) {
  EXPECT_EQ(FreqToMel(0.0f), 0.0f);
  // At 700 Hz the argument of the logarithm is exactly 2.
  EXPECT_EQ(FreqToMel(700.0f), static_cast<float>(1127.0 * log(2.0)));
  EXPECT_NEAR(FreqToMel(1000.0f), 1000.0f, 0.5f);
}

}  // namespace
}  // namespace osvi
