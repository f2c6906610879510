// 16000 -> 8000 Hz: a stateless 15-tap half-band filter.
#ifndef OSVI_DECIMATION_RESAMPLE_16K_8K_H_
#define OSVI_DECIMATION_RESAMPLE_16K_8K_H_

#include <cstdint>

namespace osvi {

// Taps every output needs from the input of the same call.
constexpr uint32_t kResampler16kTaps = 15;

// Produces min(((input_count - 15) >> 1) + 1, output_room) samples (none
// with fewer than 15 inputs) and consumes twice as many; the caller keeps
// the unconsumed tail and offers it again with the next samples.
void Resample16kTo8k(const int16_t* input, uint32_t input_count, int16_t* output,
                     uint32_t output_room, uint32_t* consumed, uint32_t* produced);

}  // namespace osvi

#endif  // OSVI_DECIMATION_RESAMPLE_16K_8K_H_
