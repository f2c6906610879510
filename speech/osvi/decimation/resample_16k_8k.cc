/*
 * Halves the sample rate by sliding a symmetric 15-tap window along the input two samples per
 * output, reading nothing from earlier calls.
 */
#include "speech/osvi/decimation/resample_16k_8k.h"

#include "speech/osvi/decimation/sample_clamp.h"

namespace osvi {
namespace {

// Gain 256/256; the zero taps of the odd positions are skipped.
inline int16_t HalfBand15(const int16_t* x) {
  const int32_t sum = -8 * (x[0] + x[14]) + 16 * (x[2] + x[12]) - 25 * (x[4] + x[10]) +
                      81 * (x[6] + x[8]) + 128 * x[7];
  return ClampToSymmetric16(sum / 256);
}

}  // namespace

void Resample16kTo8k(const int16_t* input, uint32_t input_count, int16_t* output,
                     uint32_t output_room, uint32_t* consumed, uint32_t* produced) {
  uint32_t count = 0;
  if (input_count >= kResampler16kTaps) {
    // The check above keeps this unsigned subtraction from wrapping. With 17 inputs it gives 2
    // outputs, which consume 4.
    count = ((input_count - kResampler16kTaps) >> 1) + 1;
    if (count > output_room) count = output_room;
  }
  for (uint32_t k = 0; k < count; ++k) output[k] = HalfBand15(input + 2 * k);
  *consumed = 2 * count;
  *produced = count;
}

}  // namespace osvi
