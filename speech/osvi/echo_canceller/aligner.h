// The aligner: estimates how far the echo of the reference lags in the mixed
// signal. Both signals become one bit per sample (rising or not); the two bit
// strings are cross-correlated with the 16-bit FFT, the correlation peak
// gives the alignment and its height the confidence, and once the confidence
// reaches the threshold the aligner latches for good.
#ifndef OSVI_ECHO_CANCELLER_ALIGNER_H_
#define OSVI_ECHO_CANCELLER_ALIGNER_H_

#include <cstdint>

#include "speech/osvi/echo_canceller/structs.h"

namespace osvi {

// Takes up to the samples the next evaluation still needs from each input
// (*reference_consumed and *mixed_consumed say how many) and, once both
// needs are met, evaluates. Returns 1 when it evaluated, 0 while collecting.
// A call after latching is an internal error and aborts.
int AlignerStep(const int16_t* reference, int32_t reference_count, const int16_t* mixed,
                int32_t mixed_count, const AlignerData* data, AlignerState* state,
                AlignerResult* result, int32_t* reference_consumed, int32_t* mixed_consumed);

// Position in the reference stream of the sample that the correlation peak
// lines up with the oldest mixed bit held, less that mixed sample's position
// in the mixed stream (on the low 32 bits of the totals).
int32_t AlignmentIndex(const AlignerState* state, const AlignerResult* result);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_ALIGNER_H_
