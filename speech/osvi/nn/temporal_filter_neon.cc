// NEON form of the int8 temporal filter: eight channels at a time, scaled by
// a float reciprocal instead of an integer division.
#include "speech/osvi/nn/temporal_filter.h"

#if !defined(__ARM_NEON) && !defined(__ARM_NEON__)
#error "compile this file with osvi_neon_sources() and only for ARM"
#endif
#include <arm_neon.h>

namespace osvi {

void Int8TemporalFilterNeon(const int8_t* x, const int8_t* weights, const int32_t* biases,
                            int32_t channels, int32_t taps, int32_t output_scale,
                            int32_t activation_type, int8_t* out) {
  const float reciprocal = static_cast<float>(1.0 / static_cast<double>(output_scale));
  const float32x4_t scale = vdupq_n_f32(reciprocal);
  const int32x4_t lowest = vdupq_n_s32(-128);
  const int32x4_t highest = vdupq_n_s32(127);
  const int32x4_t zero = vdupq_n_s32(0);
  const bool non_negative = activation_type != 1;
  // Round down to a multiple of 8: 21 channels give 16. Zero or fewer must give 0, because -3 & ~7
  // is -8 and the tail call below would then start at channel -8.
  const int32_t blocked = channels > 0 ? (channels & ~7) : 0;
  for (int32_t k = 0; k < blocked; k += 8) {
    int32x4_t lo = vdupq_n_s32(0);
    int32x4_t hi = vdupq_n_s32(0);
    for (int32_t t = 0; t < taps; ++t) {
      const int32_t at = k + t * channels;
      // The largest product, -128 * -128 = 16384, fits in 16 bits, so widening to 32 bits can wait
      // until the accumulation. Both loads stay inside one frame because k + 8 never exceeds
      // channels.
      const int16x8_t p = vmull_s8(vld1_s8(x + at), vld1_s8(weights + at));
      lo = vaddw_s16(lo, vget_low_s16(p));
      hi = vaddw_s16(hi, vget_high_s16(p));
    }
    if (biases != nullptr) {
      lo = vaddq_s32(lo, vld1q_s32(biases + k));
      hi = vaddq_s32(hi, vld1q_s32(biases + k + 4));
    }
    // vcvtq_s32_f32 truncates toward zero and saturates.
    lo = vcvtq_s32_f32(vmulq_f32(vcvtq_f32_s32(lo), scale));
    hi = vcvtq_s32_f32(vmulq_f32(vcvtq_f32_s32(hi), scale));
    // Clamp before narrowing, since vmovn keeps just the low bits: 300 would end up as 44 instead
    // of 127.
    lo = vminq_s32(vmaxq_s32(lo, lowest), highest);
    hi = vminq_s32(vmaxq_s32(hi, lowest), highest);
    if (non_negative) {
      lo = vmaxq_s32(lo, zero);
      hi = vmaxq_s32(hi, zero);
    }
    const int16x8_t narrow = vcombine_s16(vmovn_s32(lo), vmovn_s32(hi));
    vst1_s8(out + k, vmovn_s16(narrow));
  }
  // The remaining channels, at most 7, go through integer division, so two channels with equal
  // sums can differ across this boundary.
  Int8TemporalFilterChannels(x, weights, biases, blocked, channels, taps, output_scale,
                             activation_type, out);
}

}  // namespace osvi
