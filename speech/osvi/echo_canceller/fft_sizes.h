// Power-of-two sizes of the echo canceller's transforms.
#ifndef OSVI_ECHO_CANCELLER_FFT_SIZES_H_
#define OSVI_ECHO_CANCELLER_FFT_SIZES_H_

#include <cstdint>

namespace osvi {

// The smallest power of two not below v (1 for v <= 1), or 0 when v is
// above 2^31.
inline uint32_t SmallestPowerOfTwoAtLeast(uint32_t v) {
  if (v > 0x80000000u) return 0;
  uint32_t n = 1;
  while (n < v) n <<= 1;
  return n;
}

// floor(log2 v) + 1 for v > 0; 0 for 0.
inline int32_t BitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_FFT_SIZES_H_
