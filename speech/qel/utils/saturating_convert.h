// Float-to-integer conversion with the ARM rules (truncation toward zero,
// saturation at the type's limits, NaN to 0), defined for every input, so
// that x86 and ARM give the same bytes where a plain cast would be undefined.
#ifndef SPEECH_QEL_UTILS_SATURATING_CONVERT_H_
#define SPEECH_QEL_UTILS_SATURATING_CONVERT_H_

#include <cstdint>

namespace qel {

inline int32_t SaturatingFloatToInt32(float v) {
  if (v != v) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_SATURATING_CONVERT_H_
