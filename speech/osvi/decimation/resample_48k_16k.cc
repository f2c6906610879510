/*
 * Makes one output from every three inputs by handing a fixed 17-tap kernel to RunHistoryFilter,
 * which carries unread samples from call to call in the state's history.
 */
#include "speech/osvi/decimation/resample_48k_16k.h"

#include "speech/osvi/decimation/history_filter.h"
#include "speech/osvi/decimation/sample_clamp.h"

namespace osvi {
namespace {

// Output k reads x[3k - 14 .. 3k + 2]; the taps are symmetric and three of
// them are zero.
class ThirdBandKernel {
 public:
  uint32_t Span() const { return 17; }

  int16_t Compute(const int16_t* w) const {
    // The tap magnitudes add up to 25878, so the sum stays below 8.5e8 and fits int32. The divisor
    // 16384 scales it back to sample range.
    const int32_t sum = 512 * (w[0] + w[16]) + 512 * (w[1] + w[15]) - 751 * (w[3] + w[13]) -
                        1088 * (w[4] + w[12]) + 2305 * (w[6] + w[10]) + 4837 * (w[7] + w[9]) +
                        5868 * w[8];
    return ClampToSymmetric16(sum / 16384);
  }

  uint32_t Advance() { return 3; }
};

}  // namespace

void Resample48kTo16k(const int16_t* input, uint32_t input_count, Resampler48kState* state,
                      int16_t* output, uint32_t output_room, uint32_t* consumed,
                      uint32_t* produced) {
  ThirdBandKernel kernel;
  RunHistoryFilter(kernel, state->history, &state->history_count, kResampler48kHistoryCapacity,
                   input, input_count, output, output_room, consumed, produced);
}

}  // namespace osvi
