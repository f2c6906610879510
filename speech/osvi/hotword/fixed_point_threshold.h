// Thresholds are configured as floats and compared in fixed point: Q15 for
// hotword posteriors and scores, Q8 for speaker scores. The conversion is
// the one an ARM processor makes (multiply, then truncate to unsigned with
// saturation, NaN and negatives giving 0) followed by keeping the low 16
// bits, so x86 and ARM builds read the same model identically. A value of
// 2.0 or more in Q15 therefore wraps (65536 becomes 0), as it always has.
#ifndef OSVI_HOTWORD_FIXED_POINT_THRESHOLD_H_
#define OSVI_HOTWORD_FIXED_POINT_THRESHOLD_H_

#include <cstdint>

#include "speech/osvi/math/int_arith.h"

namespace osvi {

// The low 16 bits of value x one, truncated to an unsigned integer.
inline uint16_t FloatToFixedLow16(float value, double one) {
  // A float times a power of two is exact in double, so this is the float
  // product unless that would have overflowed, where both saturate.
  return static_cast<uint16_t>(SaturatingToUint32(static_cast<double>(value) * one) & 0xFFFFu);
}

inline uint16_t ThresholdToQ15(float value) { return FloatToFixedLow16(value, 32768.0); }
inline uint16_t ThresholdToQ8(float value) { return FloatToFixedLow16(value, 256.0); }

}  // namespace osvi

#endif  // OSVI_HOTWORD_FIXED_POINT_THRESHOLD_H_
