// NEON forms of the dot products. Integer lane sums wrap exactly like the
// portable 32-bit sum, and every product is formed exactly, so the results
// are identical to the portable forms.
#include "speech/osvi/nn/dot_product.h"

#if !defined(__ARM_NEON) && !defined(__ARM_NEON__)
#error "compile this file with osvi_neon_sources() and only for ARM"
#endif
#include <arm_neon.h>

#include <cstring>

namespace osvi {
namespace {

inline int32_t SumLanes(int32x4_t v) {
  int32x2_t s = vadd_s32(vget_low_s32(v), vget_high_s32(v));
  s = vpadd_s32(s, s);
  return vget_lane_s32(s, 0);
}

}  // namespace

int32_t Int16Int8DotProductNeon(const int16_t* x, const int8_t* w, int32_t length) {
  const uint32_t n = Int16DotGroupLength(length);
  int32x4_t acc0 = vdupq_n_s32(0);
  int32x4_t acc1 = vdupq_n_s32(0);
  int32x4_t acc2 = vdupq_n_s32(0);
  int32x4_t acc3 = vdupq_n_s32(0);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const int16x8_t x0 = vld1q_s16(x + i);
    const int16x8_t x1 = vld1q_s16(x + i + 8);
    const int8x16_t w8 = vld1q_s8(w + i);
    const int16x8_t w0 = vmovl_s8(vget_low_s8(w8));
    const int16x8_t w1 = vmovl_s8(vget_high_s8(w8));
    acc0 = vmlal_s16(acc0, vget_low_s16(x0), vget_low_s16(w0));
    acc1 = vmlal_s16(acc1, vget_high_s16(x0), vget_high_s16(w0));
    acc2 = vmlal_s16(acc2, vget_low_s16(x1), vget_low_s16(w1));
    acc3 = vmlal_s16(acc3, vget_high_s16(x1), vget_high_s16(w1));
  }
  for (; i + 8 <= n; i += 8) {
    const int16x8_t xv = vld1q_s16(x + i);
    const int16x8_t wv = vmovl_s8(vld1_s8(w + i));
    acc0 = vmlal_s16(acc0, vget_low_s16(xv), vget_low_s16(wv));
    acc1 = vmlal_s16(acc1, vget_high_s16(xv), vget_high_s16(wv));
  }
  if (i < n) {
    // One group of four left: load exactly four weight bytes, no further.
    int32_t bits;
    std::memcpy(&bits, w + i, sizeof(bits));
    const int16x4_t wv = vget_low_s16(vmovl_s8(vreinterpret_s8_s32(vdup_n_s32(bits))));
    acc2 = vmlal_s16(acc2, vld1_s16(x + i), wv);
  }
  return SumLanes(vaddq_s32(vaddq_s32(acc0, acc1), vaddq_s32(acc2, acc3)));
}

int32_t Int8DotProductNeon(const int8_t* a, const int8_t* b, int32_t length) {
  const uint32_t n = Int8DotGroupLength(length);
  int32x4_t acc0 = vdupq_n_s32(0);
  int32x4_t acc1 = vdupq_n_s32(0);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const int8x16_t av = vld1q_s8(a + i);
    const int8x16_t bv = vld1q_s8(b + i);
    // -128 * -128 still fits in int16; pairs are added in 32 bits.
    acc0 = vpadalq_s16(acc0, vmull_s8(vget_low_s8(av), vget_low_s8(bv)));
    acc1 = vpadalq_s16(acc1, vmull_s8(vget_high_s8(av), vget_high_s8(bv)));
  }
  if (i < n) acc0 = vpadalq_s16(acc0, vmull_s8(vld1_s8(a + i), vld1_s8(b + i)));
  return SumLanes(vaddq_s32(acc0, acc1));
}

}  // namespace osvi
