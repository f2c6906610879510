// The general conversion: a fractional-ratio stage when the ratio is not a
// power of two, then exact halvings, each stage feeding the next through
// one staging buffer.
#ifndef OSVI_DECIMATION_CASCADE_H_
#define OSVI_DECIMATION_CASCADE_H_

#include <cstdint>

#include "speech/osvi/decimation/structs_alloc.h"

namespace osvi {

// Delivers pending outputs first (consuming nothing); otherwise runs every
// stage once, the first on as much input as the staging room allows, and
// keeps what does not fit the caller's room pending.
void CascadeProcess(const int16_t* input, uint32_t input_count, const DecimatorData* data,
                    DecimatorState* state, int16_t* output, uint32_t output_room,
                    uint32_t* consumed, uint32_t* produced);

}  // namespace osvi

#endif  // OSVI_DECIMATION_CASCADE_H_
