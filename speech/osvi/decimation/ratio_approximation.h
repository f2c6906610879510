// Best rational approximation of a single-precision value under a bound on
// the denominator, by continued fractions.
#ifndef OSVI_DECIMATION_RATIO_APPROXIMATION_H_
#define OSVI_DECIMATION_RATIO_APPROXIMATION_H_

#include <cstdint>

namespace osvi {

// Approximates x (>= 1) by numerator/denominator with 1 <= denominator <=
// max_denominator (at least 1). The expansion runs in single precision, so
// the fraction is the one that best matches x as a float: the last
// convergent whose denominator fits, or the largest semiconvergent past it
// when that one's quotient is strictly closer to x.
void ApproximateRatio(float x, int64_t max_denominator, int64_t* numerator,
                      int64_t* denominator);

}  // namespace osvi

#endif  // OSVI_DECIMATION_RATIO_APPROXIMATION_H_
