// Integer square roots rounded to the nearest integer, used for filter-bank
// magnitudes, gain-control deviations and speaker-vector magnitudes.
#ifndef OSVI_MATH_INTEGER_SQRT_H_
#define OSVI_MATH_INTEGER_SQRT_H_

#include <cstdint>

namespace osvi {

// sqrt(a) rounded to the nearest integer, capped at 65535 (sqrt(2^32 - 1)
// would round to 65536, which does not fit).
uint16_t Sqrt32(uint32_t a);

// sqrt(high * 2^32 + low) rounded to the nearest integer, capped at
// 2^32 - 1. Equal to Sqrt32(low) when high is 0.
uint32_t Sqrt64(uint32_t low, uint32_t high);

}  // namespace osvi

#endif  // OSVI_MATH_INTEGER_SQRT_H_
