/*
 * Builds the sample vectors: a scaled sine table for Tone, integer triangle waves summed onto
 * zeros for ToneBursts.
 */
#include "testing/signals.h"

namespace osvi_testing {

std::vector<int16_t> Silence(size_t samples) { return std::vector<int16_t>(samples, 0); }

std::vector<int16_t> Tone(size_t samples, int16_t amplitude) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    // 16 samples per period: exact in float, the same on every target.
    static const int16_t kPeriod[16] = {0, 3827,  7071,  9239,  10000,  9239,  7071,  3827,
                                        0, -3827, -7071, -9239, -10000, -9239, -7071, -3827};
    // Multiplies in int before dividing, truncating toward zero: amplitude 8000 at i = 1 gives
    // 30616000 / 10000 = 3061.
    out[i] = static_cast<int16_t>(kPeriod[i % 16] * amplitude / 10000);
  }
  return out;
}

std::vector<int16_t> ToneBursts(size_t samples, const std::vector<ToneBurst>& bursts) {
  std::vector<int16_t> out(samples, 0);
  for (const ToneBurst& burst : bursts) {
    const int32_t period = burst.period < 2 ? 2 : burst.period;
    const int32_t a = burst.amplitude;
    for (size_t i = 0; i < burst.length && burst.start + i < samples; ++i) {
      // A triangle from -a up to a and back over one period.
      const int32_t phase = static_cast<int32_t>(i % static_cast<size_t>(period));
      const int32_t rise = 4 * a * phase / period;
      // With a = 8000 and period 16, phase 0 gives -8000, phase 4 gives 0, phase 8 gives 24000 -
      // 16000 = 8000.
      const int32_t v = 2 * phase < period ? rise - a : 3 * a - rise;
      int32_t mixed = out[burst.start + i] + v;
      // Clamped after each burst, so loud overlaps saturate instead of wrapping when narrowed.
      if (mixed > 32767) mixed = 32767;
      if (mixed < -32768) mixed = -32768;
      out[burst.start + i] = static_cast<int16_t>(mixed);
    }
  }
  return out;
}

}  // namespace osvi_testing
