#include "speech/osvi/decimation/resample_44k_16k.h"

#include <cstring>

#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

constexpr uint32_t kTaps = 6;
// The phase moves on by 121 after a step of 2 and back by 39 after a step
// of 3: 39 steps of 2 in every 160 outputs.
constexpr uint32_t kPhaseStep2 = 121;
constexpr uint32_t kPhaseStep3 = 39;

// Row phase >> 4; each row sums to 144.
constexpr int8_t kRows[10][kTaps] = {
    {19, 33, 37, 34, 20, 1}, {17, 32, 36, 34, 22, 3}, {15, 30, 36, 35, 23, 5},
    {13, 29, 36, 35, 24, 7}, {11, 27, 36, 35, 26, 9}, {9, 26, 35, 36, 27, 11},
    {7, 24, 35, 36, 29, 13}, {5, 23, 35, 36, 30, 15}, {3, 22, 34, 37, 31, 17},
    {1, 20, 34, 37, 33, 19},
};

// Sums beyond these give 32767 and -32767 after the shift by 14.
constexpr int32_t kSumMax = 536854527;
constexpr int32_t kSumMin = -536838144;

// The pre-filter v[n] = v[n-1] + 64 x[n] - 9 v[n-2] / 16 has poles of
// radius 3/4; the sum of its impulse response's magnitudes is below 3.8, so
// |v| stays under 8.0e6 and the FIR's sums (taps summing to 144) under
// 1.2e9: both fit in int32.
uint32_t Prefilter(const int16_t* input, uint32_t count, Resampler44kState* s) {
  int32_t v1 = s->prefilter_prev1;
  int32_t v2 = s->prefilter_prev2;
  int32_t* out = s->buffer + s->buffer_count;
  for (uint32_t n = 0; n < count; ++n) {
    const int32_t v = v1 + 64 * input[n] - (9 * v2) / 16;
    out[n] = v;
    v2 = v1;
    v1 = v;
  }
  s->prefilter_prev1 = v1;
  s->prefilter_prev2 = v2;
  s->buffer_count += count;
  return count;
}

int16_t PolyphaseOutput(const int32_t* u, uint32_t phase) {
  const int8_t* c = kRows[phase >> 4];
  const int32_t sum = c[0] * u[0] + c[1] * u[1] + c[2] * u[2] + c[3] * u[3] + c[4] * u[4] +
                      c[5] * u[5];
  if (sum > kSumMax) return 32767;
  if (sum < kSumMin) return -32767;
  return static_cast<int16_t>(ShiftRightArith32(sum, 14));  // floors negative sums
}

}  // namespace

void Resample44kTo16k(const int16_t* input, uint32_t input_count, Resampler44kState* state,
                      int16_t* output, uint32_t output_room, uint32_t* consumed,
                      uint32_t* produced) {
  uint32_t taken = 0;
  uint32_t made = 0;
  for (;;) {
    const uint32_t room = state->buffer_capacity - state->buffer_count;
    const uint32_t left = input_count - taken;
    const uint32_t fed = Prefilter(input + taken, left < room ? left : room, state);
    taken += fed;

    uint32_t i = 0;
    uint32_t phase = state->phase;
    const uint32_t count = state->buffer_count;
    const uint32_t made_before = made;
    while (count - i >= kTaps && made < output_room) {
      output[made++] = PolyphaseOutput(state->buffer + i, phase);
      // Without a branch: the steps follow a pattern too long to predict.
      const bool long_step = phase >= kPhaseStep3;
      i += long_step ? 3 : 2;
      phase = long_step ? phase - kPhaseStep3 : phase + kPhaseStep2;
    }
    state->phase = phase;
    memmove(state->buffer, state->buffer + i, (count - i) * sizeof(int32_t));
    state->buffer_count = count - i;
    if (fed == 0 && made == made_before) break;
  }
  *consumed = taken;
  *produced = made;
}

}  // namespace osvi
