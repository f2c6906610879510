#include "speech/osvi/nn/output_functions.h"

#include <cmath>
#include <cstring>

#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

// Below 65536 the product d * 65536 fits in 32 bits, and an unsigned 32-bit
// division gives the same quotient as the 64-bit one, so one unsigned 64-bit
// division serves both ranges of d. A quotient beyond 32 bits saturates
// rather than keeping its low bits: a value that far below the maximum (or
// from zero) must land at the tables' far end, not wrap back toward x = 0.
inline uint32_t ScaledArgument(uint32_t d, uint32_t divisor) {
  const uint64_t q = (static_cast<uint64_t>(d) << 16) / divisor;
  return q > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(q);
}

inline uint16_t ClampToRange(uint32_t v, int32_t range) {
  const uint32_t top = static_cast<uint32_t>(range) - 1u;
  return static_cast<uint16_t>(v >= static_cast<uint32_t>(range) ? top : v);
}

}  // namespace

uint32_t ScaledTableArgument(uint32_t d, int32_t scale) {
  return ScaledArgument(d, static_cast<uint32_t>(scale));
}

void FloatSoftmax(const int32_t* values, int32_t count, int32_t scale, int32_t range,
                  uint16_t* out, float* work) {
  if (count <= 0 || range <= 0 || scale == 0) return;
  const float divisor = static_cast<float>(scale);
  float max = static_cast<float>(values[0]) / divisor;
  for (int32_t i = 1; i < count; ++i) {
    const float f = static_cast<float>(values[i]) / divisor;
    if (f > max) max = f;
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    const float e = expf(static_cast<float>(values[i]) / divisor - max);
    work[i] = e;
    sum += e;
  }
  const float frange = static_cast<float>(range);
  for (int32_t i = 0; i < count; ++i) {
    const float p = work[i] / sum;
    work[i] = p;
    const uint32_t whole = SaturatingToUint32(static_cast<double>(p * frange)) & 0xFFFFu;
    out[i] = ClampToRange(whole, range);
  }
}

void FixedSoftmax(const int32_t* values, int32_t count, int32_t scale, int32_t range,
                  uint16_t* out, float* work) {
  if (count <= 0 || range <= 0 || scale == 0) return;
  int32_t max = values[0];
  for (int32_t i = 1; i < count; ++i) {
    if (values[i] > max) max = values[i];
  }
  const uint32_t divisor = static_cast<uint32_t>(scale);
  // The maximum contributes E(0) = 2^25, so the sum is at least 2^25.
  uint64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t d = static_cast<uint32_t>(max) - static_cast<uint32_t>(values[i]);
    const uint32_t g = static_cast<uint32_t>(FixedExp2p25(ScaledArgument(d, divisor)));
    std::memcpy(&work[i], &g, sizeof(g));  // kept until the normalisation below
    sum += g;
  }
  uint64_t norm = range == 32768 ? (sum >> 15) : sum / static_cast<uint64_t>(range);
  if (norm == 0) norm = 1;  // only for ranges above the sum; saturates below
  const float frange = static_cast<float>(range);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t g;
    std::memcpy(&g, &work[i], sizeof(g));
    const uint64_t q = g / norm;
    out[i] = ClampToRange(q > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(q), range);
    work[i] = static_cast<float>(out[i]) / frange;
  }
}

void FixedSigmoid(const int32_t* values, int32_t count, int32_t scale, int32_t range,
                  uint16_t* out, float* work) {
  if (count <= 0 || range <= 0 || scale == 0) return;
  const uint32_t divisor = static_cast<uint32_t>(scale);
  const float frange = static_cast<float>(range);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t v = values[i];
    const uint32_t magnitude =
        v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    const uint32_t x = ScaledArgument(magnitude, divisor);
    const uint32_t y = static_cast<uint32_t>(v < 0 ? FixedSigmoidNegativeTable(x)
                                                   : FixedSigmoidPositiveTable(x));
    const uint32_t q =
        range == 32768
            ? (y >> 10)
            : static_cast<uint32_t>((static_cast<uint64_t>(y) * static_cast<uint32_t>(range)) >> 25);
    if (q < 32768u) {
      out[i] = static_cast<uint16_t>(q);
      work[i] = static_cast<float>(q) / frange;
    } else {
      out[i] = 32767;
      work[i] = 32767.0f / frange;
    }
  }
}

}  // namespace osvi
