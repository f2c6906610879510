// 44100 -> 16000 Hz: an IIR pre-filter feeding a ten-phase 6-tap FIR that
// reads 2.75625 pre-filtered values per output on average.
#ifndef OSVI_DECIMATION_RESAMPLE_44K_16K_H_
#define OSVI_DECIMATION_RESAMPLE_44K_16K_H_

#include <cstdint>

#include "speech/osvi/decimation/structs_alloc.h"

namespace osvi {

// Pre-filters as much input as the buffer has room for and runs the FIR
// while six values remain and room is left, until a pass does neither.
void Resample44kTo16k(const int16_t* input, uint32_t input_count, Resampler44kState* state,
                      int16_t* output, uint32_t output_room, uint32_t* consumed,
                      uint32_t* produced);

}  // namespace osvi

#endif  // OSVI_DECIMATION_RESAMPLE_44K_16K_H_
