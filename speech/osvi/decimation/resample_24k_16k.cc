#include "speech/osvi/decimation/resample_24k_16k.h"

#include "speech/osvi/decimation/history_filter.h"
#include "speech/osvi/decimation/sample_clamp.h"

namespace osvi {
namespace {

// Output pair k: phase A over x[3k - 8 .. 3k], phase B over x[3k - 7 ..
// 3k + 2]. The window position is that of phase A, so phase B reads one
// sample in and only phase B moves on by three.
class TwoPhaseKernel {
 public:
  explicit TwoPhaseKernel(bool next_is_phase_a) : phase_a_(next_is_phase_a) {}

  uint32_t Span() const { return phase_a_ ? 9 : 11; }

  int16_t Compute(const int16_t* w) const {
    int32_t sum;
    if (phase_a_) {
      sum = 16 * (w[0] + w[8]) - 4 * (w[1] + w[7]) - 32 * (w[2] + w[6]) + 71 * (w[3] + w[5]) +
            168 * w[4];
    } else {
      const int16_t* x = w + 1;
      sum = 8 * (x[0] + x[9]) + 6 * (x[1] + x[8]) - 18 * (x[2] + x[7]) + 20 * (x[3] + x[6]) +
            119 * (x[4] + x[5]);
    }
    return ClampToInt16(sum / 256);
  }

  uint32_t Advance() {
    const bool was_a = phase_a_;
    phase_a_ = !was_a;
    return was_a ? 0 : 3;
  }

  bool next_is_phase_a() const { return phase_a_; }

 private:
  bool phase_a_;
};

}  // namespace

void Resample24kTo16k(const int16_t* input, uint32_t input_count, Resampler24kState* state,
                      int16_t* output, uint32_t output_room, uint32_t* consumed,
                      uint32_t* produced) {
  TwoPhaseKernel kernel(state->next_is_phase_a != 0);
  RunHistoryFilter(kernel, state->history, &state->history_count, kResampler24kHistoryCapacity,
                   input, input_count, output, output_room, consumed, produced);
  state->next_is_phase_a = kernel.next_is_phase_a() ? 1 : 0;
}

}  // namespace osvi
