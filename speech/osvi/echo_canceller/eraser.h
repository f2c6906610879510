// The eraser: removes the already aligned reference from the mixed signal,
// frame by frame in the frequency domain. Frames are window_size = 2 *
// sample_step samples with a hop of sample_step, windowed, transformed with
// the float FFT, erased (a smoothed spectral projection, or the per-bin LPC
// predictor), transformed back and overlap-added into int16 clean samples.
#ifndef OSVI_ECHO_CANCELLER_ERASER_H_
#define OSVI_ECHO_CANCELLER_ERASER_H_

#include <cstdint>

#include "speech/osvi/echo_canceller/structs.h"

namespace osvi {

// Takes up to `count` sample pairs (a null reference stands for zeros), at
// most what the rings have room for and nothing while clean output is still
// waiting, and writes at most `room` clean samples. *consumed receives the
// pairs taken; the return value is the samples written.
int32_t EraserStep(const int16_t* reference, const int16_t* mixed, int32_t count,
                   const EraserData* data, EraserState* state, int16_t* output, int32_t room,
                   int32_t* consumed);

// Writes what is left: the clean output still pending, completed with the
// mixed samples in the rings, then the rest of the rings' mixed samples raw.
// Returns the samples written (at most `room`).
int32_t EraserFlush(const EraserData* data, EraserState* state, int16_t* output, int32_t room);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_ERASER_H_
