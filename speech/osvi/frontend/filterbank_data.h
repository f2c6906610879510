// The mel filter bank of the front end: overlapping triangles over the power
// spectrum, stored as Q12 weights for the rising half (weights) and the
// falling half (unweights) of neighbouring channels.
#ifndef OSVI_FRONTEND_FILTERBANK_DATA_H_
#define OSVI_FRONTEND_FILTERBANK_DATA_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/frontend/frontend_config.h"

namespace osvi {

// Channel i of num_channels + 1 covers the bins channel_frequency_starts[i]
// .. + channel_widths[i] - 1, whose weights start at
// weights[channel_weight_starts[i]]. A bin's power times its weight belongs
// to channel i - 1's falling half, times its unweight to channel i's rising
// half; the extra last channel only closes the triangle of channel n - 1.
struct FilterbankData {
  int32_t num_channels;
  int32_t num_channels_plus_1;
  int16_t* channel_frequency_starts;  // num_channels + 1 entries
  int16_t* channel_weight_starts;     // num_channels + 1 entries
  int16_t* channel_widths;            // num_channels + 1 entries
  int32_t num_weights;
  int16_t* weights;    // Q12, num_weights entries
  int16_t* unweights;  // Q12, num_weights entries
  int32_t start_index;  // first bin used
  int32_t end_index;    // one past the last bin used, below the spectrum size
};

// Builds the bank for `spectrum_size` bins (FFT size / 2 + 1) at
// `sample_rate`. The front end passes 1 for both alignments. Fails with a
// line on standard error when the configured bank cannot be built or used:
// fewer than one channel, band limits that are not finite, negative or
// above half the sample rate, tables that would not fit in 16-bit indices,
// a bank that reaches the last bin, or an arena failure.
bool PopulateFilterbankData(MemoryArena* arena, int32_t spectrum_size, uint32_t sample_rate,
                            int32_t index_alignment, int32_t value_alignment,
                            const FilterbankConfig* config, FilterbankData* data);

// The mel scale, 1127 ln(1 + f / 700), computed in double from a float and
// rounded to float.
float FreqToMel(float hz);

}  // namespace osvi

#endif  // OSVI_FRONTEND_FILTERBANK_DATA_H_
