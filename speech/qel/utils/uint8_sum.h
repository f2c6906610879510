// The arithmetic every body of the uint8 products shares.
#ifndef SPEECH_QEL_UTILS_UINT8_SUM_H_
#define SPEECH_QEL_UTILS_UINT8_SUM_H_

#include <cstdint>

namespace qel {

// A byte plus its operand's offset, as a wrapping 32-bit value.
inline uint32_t OffsetByte(uint8_t byte, int32_t offset) {
  return static_cast<uint32_t>(byte) + static_cast<uint32_t>(offset);
}

// A wrapped 32-bit sum read as a signed integer, converted to float once and
// divided by the scale in IEEE single precision.
inline float ScaledSum(uint32_t sum, float scale) {
  return static_cast<float>(static_cast<int32_t>(sum)) / scale;
}

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_UINT8_SUM_H_
