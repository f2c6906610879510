// 24000 -> 16000 Hz: two polyphase phases, three inputs for two outputs.
#ifndef OSVI_DECIMATION_RESAMPLE_24K_16K_H_
#define OSVI_DECIMATION_RESAMPLE_24K_16K_H_

#include <cstdint>

#include "speech/osvi/decimation/structs_alloc.h"

namespace osvi {

// Consumes what the history can take and writes up to output_room samples.
void Resample24kTo16k(const int16_t* input, uint32_t input_count, Resampler24kState* state,
                      int16_t* output, uint32_t output_room, uint32_t* consumed,
                      uint32_t* produced);

}  // namespace osvi

#endif  // OSVI_DECIMATION_RESAMPLE_24K_16K_H_
