/*
 * Builds the fixed-point tables of a mel filterbank: for each channel a first bin, a width and a
 * position in shared weight arrays. Channel centres are spaced evenly in mel, and a single walk
 * over the spectrum gives each channel the bins up to its centre. Placement then aligns and pads
 * those ranges, which fixes the size of the weight arrays, so they are allocated and filled last.
 * Working values live in heap scratch that is released on success and failure alike, while the
 * tables stay in the arena.
 */
#include "speech/osvi/frontend/filterbank_data.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "speech/osvi/math/int_arith.h"

namespace osvi {

namespace {

// Starts, widths and weight indices are stored as int16.
constexpr int64_t kMaxTableIndex = INT16_MAX;

// Per-channel working values of the build, kept off the arena.
struct FilterbankScratch {
  float* centre;          // mel value at each channel's centre
  int32_t* actual_start;  // first bin of each channel
  int32_t* actual_width;  // bins of each channel
};

// May fail with some arrays allocated; the caller frees all three either way, which works because
// the pointers start as null.
bool AllocScratch(int32_t count, FilterbankScratch* scratch) {
  const size_t n = static_cast<size_t>(count);
  scratch->centre = static_cast<float*>(malloc(n * sizeof(float)));
  scratch->actual_start = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  scratch->actual_width = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  return scratch->centre && scratch->actual_start && scratch->actual_width;
}

void FreeScratch(FilterbankScratch* scratch) {
  free(scratch->centre);
  free(scratch->actual_start);
  free(scratch->actual_width);
}

bool CheckConfig(const FilterbankConfig* config, int32_t spectrum_size, uint32_t sample_rate,
                 int32_t value_alignment) {
  // The tables have channels + 1 entries, and that count must fit in 16 bits too.
  if (config->channels < 1 || config->channels >= kMaxTableIndex) {
    fprintf(stderr, "Filterbank channels %d is not in 1 .. %d.\n", config->channels,
            static_cast<int>(kMaxTableIndex - 1));
    return false;
  }
  const float lower = config->lower_band_limit;
  const float upper = config->upper_band_limit;
  if (!isfinite(lower) || lower < 0.0f) {
    fprintf(stderr, "Filterbank lower_band_limit must be finite and not negative.\n");
    return false;
  }
  // Also keeps the bin walk below short: the bins' mel values pass every
  // channel centre by the Nyquist frequency.
  if (!isfinite(upper) || static_cast<double>(upper) > sample_rate / 2.0) {
    fprintf(stderr, "Filterbank upper_band_limit must be finite and at most half the sample rate.\n");
    return false;
  }
  // Two bins are the minimum because the bin spacing divides by spectrum_size - 1, and an
  // alignment below 1 would break the padding division.
  if (spectrum_size < 2 || spectrum_size > kMaxTableIndex || value_alignment < 1) {
    fprintf(stderr, "Filterbank tables do not fit 16-bit indices.\n");
    return false;
  }
  return true;
}

// Table positions of the channels (step "place the weights"); fails when an
// index would not fit in 16 bits.
bool PlaceChannels(const FilterbankScratch& scratch, int32_t index_alignment,
                   int32_t value_alignment, FilterbankData* data) {
  const int32_t count = data->num_channels_plus_1;
  // Starts are rounded down to multiples of half the index alignment: alignment 4 gives 2, and
  // anything below 4 gives 1.
  const int64_t g = index_alignment < 2 ? 1 : index_alignment / 2;
  const int64_t a = value_alignment;
  int64_t next_weight = 0;
  bool have_empty_block = false;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t start = scratch.actual_start[i];
    const int64_t width = scratch.actual_width[i];
    if (width == 0) {
      data->channel_frequency_starts[i] = 0;
      data->channel_weight_starts[i] = 0;
      data->channel_widths[i] = static_cast<int16_t>(a);
      if (!have_empty_block) {
        // One block of zero weights at the front serves every empty channel.
        have_empty_block = true;
        // The block goes in front of the weights already placed, so the earlier channels shift by
        // its size. Later channels need no shift, since next_weight already includes it.
        for (int32_t j = 0; j < i; ++j) {
          data->channel_weight_starts[j] = static_cast<int16_t>(data->channel_weight_starts[j] + a);
        }
        next_weight += a;
      }
    } else {
      const int64_t aligned_start = (start / g) * g;
      // Padding covers the bins added by rounding the start down, then fills to a multiple of a.
      // With g = 2, a = 4, start 5 and width 6, the start becomes 4 and the 7 bins from there are
      // padded to 8.
      const int64_t padded_width = a * ((width + start - aligned_start - 1) / a + 1);
      // Checked before the casts below, which would otherwise wrap.
      if (padded_width > kMaxTableIndex || next_weight > kMaxTableIndex) {
        fprintf(stderr, "Filterbank tables do not fit 16-bit indices.\n");
        return false;
      }
      data->channel_frequency_starts[i] = static_cast<int16_t>(aligned_start);
      data->channel_weight_starts[i] = static_cast<int16_t>(next_weight);
      data->channel_widths[i] = static_cast<int16_t>(padded_width);
      next_weight += padded_width;
    }
    if (next_weight > kMaxTableIndex) {
      fprintf(stderr, "Filterbank tables do not fit 16-bit indices.\n");
      return false;
    }
  }
  data->num_weights = static_cast<int32_t>(next_weight);
  return true;
}

bool BuildFilterbank(MemoryArena* arena, int32_t spectrum_size, uint32_t sample_rate,
                     int32_t index_alignment, int32_t value_alignment,
                     const FilterbankConfig* config, FilterbankScratch* scratch,
                     FilterbankData* data) {
  const int32_t n = config->channels;
  const int32_t count = n + 1;
  if (!AllocArrayOf(0, count, 1, 16, &data->channel_frequency_starts, arena) ||
      !AllocArrayOf(0, count, 1, 16, &data->channel_weight_starts, arena) ||
      !AllocArrayOf(0, count, 1, 16, &data->channel_widths, arena) ||
      !AllocScratch(count, scratch)) {
    fprintf(stderr, "Failed to alloc FilterbankData channel arrays.\n");
    return false;
  }

  const float mel_low = FreqToMel(config->lower_band_limit);
  const float mel_high = FreqToMel(config->upper_band_limit);
  // Dividing by count, one more than the configured channels, puts the last centre at the upper
  // band limit, apart from rounding.
  const float spacing = (mel_high - mel_low) / static_cast<float>(count);
  for (int32_t i = 0; i < count; ++i) {
    scratch->centre[i] = mel_low + spacing * static_cast<float>(i + 1);
  }

  // The bins span 0 Hz to half the sample rate inclusive: 257 bins at 16000 Hz are 31.25 Hz apart.
  const float hz_per_bin = static_cast<float>(static_cast<double>(sample_rate) / 2 /
                                              (static_cast<float>(spectrum_size) - 1));
  // Even a lower limit of 0 gives 1.5 here, so bin 0 is never used.
  data->start_index = SaturatingToInt32(
      static_cast<double>(config->lower_band_limit / hz_per_bin) + 1.5);
  data->end_index = 0;
  auto bin_mel = [hz_per_bin](int32_t k) { return FreqToMel(static_cast<float>(k) * hz_per_bin); };

  // Walk the bins: each channel takes the bins up to its centre. The walk
  // stops at the spectrum's end; a bank that gets there fails below anyway.
  int32_t bin = data->start_index;
  for (int32_t i = 0; i < count; ++i) {
    // `bin` carries over between channels, so their ranges are contiguous and never overlap. A
    // channel whose centre lies below the next bin gets width 0.
    scratch->actual_start[i] = bin;
    while (bin < spectrum_size && bin_mel(bin) <= scratch->centre[i]) ++bin;
    scratch->actual_width[i] = bin - scratch->actual_start[i];
  }

  if (!PlaceChannels(*scratch, index_alignment, value_alignment, data)) return false;
  // Has to follow PlaceChannels, which sets num_weights.
  if (!AllocArrayOf(0, data->num_weights, 1, 16, &data->weights, arena) ||
      !AllocArrayOf(0, data->num_weights, 1, 16, &data->unweights, arena)) {
    fprintf(stderr, "Failed to alloc FilterbankData weights.\n");
    return false;
  }

  for (int32_t i = 0; i < count; ++i) {
    const int32_t s = scratch->actual_start[i];
    const int32_t w = scratch->actual_width[i];
    const float left = i == 0 ? mel_low : scratch->centre[i - 1];
    const float centre = scratch->centre[i];
    // Lets the loop index by absolute bin. With weight start 8 and frequency start 4, base is 4
    // and bin 5 lands at index 9, one past the slot of padding bin 4.
    const int32_t base = data->channel_weight_starts[i] - data->channel_frequency_starts[i];
    for (int32_t k = s; k < s + w; ++k) {
      // v falls from 1 at the previous centre to 0 at this one. A quarter of the way along, v is
      // 0.75, stored as 3072 in weights and 1024 in unweights.
      const float v = (centre - bin_mel(k)) / (centre - left);
      // Both values are truncated, so a pair can sum to 4095 instead of 4096: v = 0.3 gives 1228
      // and 2867.
      data->weights[base + k] = SaturatingToInt16(trunc(v * 4096.0f));
      data->unweights[base + k] =
          SaturatingToInt16(trunc(static_cast<float>((1.0 - v) * 4096.0)));
    }
    // end_index is exclusive, one past the last bin taken.
    if (s + w > data->end_index) data->end_index = s + w;
  }

  // Equality fails as well, so the spectrum's last bin can never belong to a channel.
  if (data->end_index >= spectrum_size) {
    fprintf(stderr, "Filterbank end_index is above spectrum size.\n");
    return false;
  }
  return true;
}

}  // namespace

// Computed in double and narrowed at the end; 0 Hz maps to 0 and 700 Hz to about 781.
float FreqToMel(float hz) {
  return static_cast<float>(1127.0 * log(1.0 + static_cast<double>(hz) / 700.0));
}

// On failure `data` may be partly filled and must not be used.
bool PopulateFilterbankData(MemoryArena* arena, int32_t spectrum_size, uint32_t sample_rate,
                            int32_t index_alignment, int32_t value_alignment,
                            const FilterbankConfig* config, FilterbankData* data) {
  if (!CheckConfig(config, spectrum_size, sample_rate, value_alignment)) return false;
  data->num_channels = config->channels;
  // Set before the build because PlaceChannels takes its loop count from here.
  data->num_channels_plus_1 = config->channels + 1;
  FilterbankScratch scratch = {nullptr, nullptr, nullptr};
  const bool ok = BuildFilterbank(arena, spectrum_size, sample_rate, index_alignment,
                                  value_alignment, config, &scratch, data);
  FreeScratch(&scratch);
  return ok;
}

}  // namespace osvi
