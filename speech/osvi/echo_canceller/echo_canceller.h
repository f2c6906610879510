// The echo-cancelling stream over two 16-bit inputs, the reference (what was
// played) and the mixed signal (what was recorded). Until the aligner
// latches, the stream aligns and passes the mixed signal through, delayed by
// its ring; once latched, it lines the reference up with the mixed signal by
// the estimated lag and returns the eraser's clean output.
#ifndef OSVI_ECHO_CANCELLER_ECHO_CANCELLER_H_
#define OSVI_ECHO_CANCELLER_ECHO_CANCELLER_H_

#include <cstdint>

#include "speech/osvi/echo_canceller/structs.h"

namespace osvi {

// Consumes what it can of both inputs (*reference_consumed and
// *mixed_consumed say how much; the rest must be offered again) and writes at
// most `room` samples to `output`. Returns the samples written.
int32_t EchoCancellerProcess(const int16_t* reference, int32_t reference_count,
                             const int16_t* mixed, int32_t mixed_count,
                             const EchoCancellerData* data, EchoCancellerState* state,
                             int32_t* reference_consumed, int32_t* mixed_consumed,
                             int16_t* output, int32_t room);

// Writes what the stream holds: the eraser's pending output completed with
// its samples, then the buffered mixed samples raw. Later calls go on from
// there. Returns the samples written.
int32_t EchoCancellerFlush(const EchoCancellerData* data, EchoCancellerState* state,
                           int16_t* output, int32_t room);

// The samples of one hop of clean output.
int32_t EchoCancellerIdealOutputSize(const EchoCancellerData* data);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_ECHO_CANCELLER_H_
