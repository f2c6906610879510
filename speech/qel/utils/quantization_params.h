// The quantization parameters of a float range. A byte q of data quantized
// with the range [min, max] stands for (q + offset) / scale; q = 0 stands for
// min and q = 255 for max. They are never stored: every user derives them
// again from the range.
#ifndef SPEECH_QEL_UTILS_QUANTIZATION_PARAMS_H_
#define SPEECH_QEL_UTILS_QUANTIZATION_PARAMS_H_

#include <cmath>
#include <cstdint>

#include "speech/qel/utils/saturating_convert.h"

namespace qel {

struct QuantizationParams {
  float range;     // max - min; a zero range is replaced by -0.1
  float scale;     // 255 / range
  int32_t offset;  // roundf(min x scale), halves away from zero
};

// Everything in float, as the stored models were made. The zero range is
// replaced by (range as double) - 0.1, that is -0.1f: it keeps the scale
// finite (and negative). A rounded product outside the int32 range (a range
// of a few ulps of a large min) saturates the ARM way instead of being
// undefined, so both targets derive the same offset.
inline QuantizationParams QuantizationParamsForRange(float min, float max) {
  float range = max - min;
  if (range == 0.0f) range = static_cast<float>(static_cast<double>(range) - 0.1);
  const float scale = 255.0f / range;
  return QuantizationParams{range, scale, SaturatingFloatToInt32(roundf(min * scale))};
}

// The offset a quantized product adds to the bytes of an operand quantized
// with the range [min, max]: the negated integer value of
// roundf(0 x scale) - offset, the subtraction in float. It is the range's
// offset wherever the scale is finite and the offset is exact in float; an
// infinite scale (a range below about 7.5e-37) makes the difference NaN,
// which converts to 0. The negation wraps like the device's.
inline int32_t ProductOffsetForRange(float min, float max) {
  const QuantizationParams q = QuantizationParamsForRange(min, max);
  const int32_t v = SaturatingFloatToInt32(roundf(0.0f * q.scale) - static_cast<float>(q.offset));
  return static_cast<int32_t>(0u - static_cast<uint32_t>(v));
}

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_QUANTIZATION_PARAMS_H_
