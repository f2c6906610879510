// Clamps of filter sums to 16-bit samples.
#ifndef OSVI_DECIMATION_SAMPLE_CLAMP_H_
#define OSVI_DECIMATION_SAMPLE_CLAMP_H_

#include <cstdint>

namespace osvi {

// Most of the filters keep their outputs symmetric: -32768 never appears.
inline int16_t ClampToSymmetric16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32767 ? -32767 : v));
}

inline int16_t ClampToInt16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace osvi

#endif  // OSVI_DECIMATION_SAMPLE_CLAMP_H_
