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

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_QUANTIZATION_PARAMS_H_
