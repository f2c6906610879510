// The LPC eraser's work in one frequency bin: recursive estimates of the
// reference's auto-correlation and of its cross-correlation with the mixed
// signal over the last few frames, a linear predictor of the echo from the
// past reference values, and the mixed value less that prediction.
#ifndef OSVI_ECHO_CANCELLER_SUBBAND_ERASER_H_
#define OSVI_ECHO_CANCELLER_SUBBAND_ERASER_H_

#include "speech/osvi/echo_canceller/structs.h"

namespace osvi {

// Stores conj(x) as the newest past value, then for every lag k updates
// cross_correlation[k] = (1 - f) * (p_k * y) + f * cross_correlation[k], where
// p_k is the k-th newest stored value (k = 0 the one just stored).
void UpdateCrossCorrelation(CrossCorrelationState* state, ComplexFloat y, ComplexFloat x,
                            float forgetting_factor);

// Solves the order-p Hermitian Toeplitz system of the auto-correlation for
// the predictor (orders 1 to 3 in closed form) and stores the conjugated
// coefficients. Other orders, and an order-1 system whose auto-correlation
// is zero, leave the coefficients as they are.
void SolvePredictionCoefficients(SubbandEraserState* state);

// One bin of one frame: updates the statistics when the reference power is
// above the threshold, pushes r into the past values, predicts the echo and
// returns y less the prediction. Solves anew every update_rate updates.
ComplexFloat SubbandEraserStep(ComplexFloat r, ComplexFloat y, const SubbandEraserData* data,
                               SubbandEraserState* state);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_SUBBAND_ERASER_H_
