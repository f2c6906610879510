// Lowers the sample rate of 16-bit mono audio with integer filters.
#ifndef OSVI_DECIMATION_DECIMATOR_H_
#define OSVI_DECIMATION_DECIMATOR_H_

#include <cstdint>

#include "speech/osvi/decimation/structs_alloc.h"

namespace osvi {

// Consumes up to input_count samples and writes up to output_room samples;
// *consumed and *produced receive the counts. The caller offers the
// unconsumed input again (with any new samples after it) and repeats until
// a call consumes and produces nothing.
void DecimatorProcess(const int16_t* input, uint32_t input_count, const DecimatorData* data,
                      DecimatorState* state, uint32_t* consumed, int16_t* output,
                      uint32_t output_room, uint32_t* produced);

// Repeats DecimatorProcess over the rest of the input and of the output
// until a call consumes and produces nothing: the whole buffer the output
// room allows. *consumed and *produced receive the totals.
void DecimateAvailable(const int16_t* input, uint32_t input_count, const DecimatorData* data,
                       DecimatorState* state, uint32_t* consumed, int16_t* output,
                       uint32_t output_room, uint32_t* produced);

// Input samples beyond those the produced output spans that the caller must
// keep supplying: 15, 0, 6, 0 and 7 for the five modes.
int32_t DecimatorExtraSamplesNeeded(const DecimatorData* data);

}  // namespace osvi

#endif  // OSVI_DECIMATION_DECIMATOR_H_
