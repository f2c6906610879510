// Thresholds are configured as floats and compared in fixed point: Q15 for
// hotword posteriors and scores, Q8 for speaker scores. The conversion is
// the one an ARM processor makes (multiply, then truncate to unsigned with
// saturation, NaN and negatives giving 0), so x86 and ARM builds read the
// same model identically, and it then saturates at 65535: a threshold of 2.0
// or more in Q15 (256.0 or more in Q8) lies above every posterior, score or
// speaker score and so must stay at the top rather than wrap to a low value
// that everything reaches.
#ifndef OSVI_HOTWORD_FIXED_POINT_THRESHOLD_H_
#define OSVI_HOTWORD_FIXED_POINT_THRESHOLD_H_

#include <cstdint>

#include "speech/osvi/math/int_arith.h"

namespace osvi {

// value x one, truncated to an unsigned integer and saturated to 16 bits.
inline uint16_t FloatToFixedSaturated16(float value, double one) {
  // A float times a power of two is exact in double, so this is the float
  // product unless that would have overflowed, where both saturate.
  const uint32_t fixed = SaturatingToUint32(static_cast<double>(value) * one);
  return static_cast<uint16_t>(fixed > UINT16_MAX ? UINT16_MAX : fixed);
}

inline uint16_t ThresholdToQ15(float value) { return FloatToFixedSaturated16(value, 32768.0); }
inline uint16_t ThresholdToQ8(float value) { return FloatToFixedSaturated16(value, 256.0); }

}  // namespace osvi

#endif  // OSVI_HOTWORD_FIXED_POINT_THRESHOLD_H_
