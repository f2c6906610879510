// The NEON kernels of the uint8 products. Bytes come in through 16-byte
// loads read as four 32-bit lanes; byte k of every lane is taken out by
// shift and mask, so one load serves four multiply-accumulates. Lane sums
// wrap exactly like the portable 32-bit sums, so the results are the same.
#include <arm_neon.h>

#include <cstddef>

#include "speech/qel/utils/scratch_buffer.h"
#include "speech/qel/utils/uint8_products.h"
#include "speech/qel/utils/uint8_sum.h"

namespace qel {
namespace {

// Byte k (0..3) of each 32-bit lane of `words`, plus the offset.
template <int k>
inline uint32x4_t LaneByte(uint32x4_t words, uint32x4_t offset) {
  const uint32x4_t low_byte = vdupq_n_u32(0xff);
  if constexpr (k == 0) {
    return vaddq_u32(vandq_u32(words, low_byte), offset);
  } else if constexpr (k == 3) {
    return vaddq_u32(vshrq_n_u32(words, 24), offset);
  } else {
    return vaddq_u32(vandq_u32(vshrq_n_u32(words, 8 * k), low_byte), offset);
  }
}

inline uint32_t AddLanes(uint32x4_t v) {
  const uint32x2_t halves = vadd_u32(vget_low_u32(v), vget_high_u32(v));
  return vget_lane_u32(vpadd_u32(halves, halves), 0);
}

}  // namespace

void Uint8RowDotProducts(const uint8_t* vec, int32_t vec_offset, const uint8_t* matrix, int depth,
                         int rows, int32_t matrix_offset, float scale, float* out, int out_step) {
  if (rows <= 0) return;
  const int length = depth > 0 ? depth : 0;
  const int blocks = length / 16;
  // Only the blocks that the 16-byte loop reads are widened: group 4g + k
  // holds, in lane m, vec[16g + 4m + k] plus the offset, matching byte k of
  // lane m of a load of row bytes 16g .. 16g + 15. The last depth mod 16
  // elements are taken from the vector itself.
  ScratchArray<uint32_t> table(static_cast<size_t>(blocks) * 16);
  for (int g = 0; g < blocks; ++g) {
    for (int k = 0; k < 4; ++k) {
      for (int m = 0; m < 4; ++m)
        table[(4 * g + k) * 4 + m] = OffsetByte(vec[16 * g + 4 * m + k], vec_offset);
    }
  }
  const uint32x4_t offset = vdupq_n_u32(static_cast<uint32_t>(matrix_offset));
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = matrix + static_cast<ptrdiff_t>(r) * length;
    __builtin_prefetch(row);
    uint32x4_t lanes = vdupq_n_u32(0);
    for (int g = 0; g < blocks; ++g) {
      const uint32x4_t words = vreinterpretq_u32_u8(vld1q_u8(row + 16 * g));
      const uint32_t* groups = &table[16 * g];
      lanes = vmlaq_u32(lanes, LaneByte<0>(words, offset), vld1q_u32(groups));
      lanes = vmlaq_u32(lanes, LaneByte<1>(words, offset), vld1q_u32(groups + 4));
      lanes = vmlaq_u32(lanes, LaneByte<2>(words, offset), vld1q_u32(groups + 8));
      lanes = vmlaq_u32(lanes, LaneByte<3>(words, offset), vld1q_u32(groups + 12));
    }
    uint32_t sum = AddLanes(lanes);
    for (int j = 16 * blocks; j < length; ++j) {
      sum += OffsetByte(row[j], matrix_offset) * OffsetByte(vec[j], vec_offset);
    }
    out[static_cast<ptrdiff_t>(r) * out_step] = ScaledSum(sum, scale);
  }
}

void Uint8ColumnDotProducts(const uint8_t* matrix, int cols, int rows, int32_t matrix_offset,
                            const uint8_t* vec, int32_t vec_offset, float scale, float* out,
                            int out_step) {
  if (cols <= 0) return;
  const int length = rows > 0 ? rows : 0;
  const int blocks = cols / 16;
  // Per block of 16 columns, four accumulator groups: group k holds, in lane
  // m, the sum of column 16 x block + 4m + k.
  ScratchArray<uint32_t> sums(static_cast<size_t>(blocks) * 16, /*zeroed=*/true);
  const uint32x4_t offset = vdupq_n_u32(static_cast<uint32_t>(matrix_offset));
  for (int r = 0; r < length; ++r) {
    const uint8_t* row = matrix + static_cast<ptrdiff_t>(r) * cols;
    __builtin_prefetch(row);
    const uint32x4_t v = vdupq_n_u32(OffsetByte(vec[r], vec_offset));
    for (int b = 0; b < blocks; ++b) {
      const uint32x4_t words = vreinterpretq_u32_u8(vld1q_u8(row + 16 * b));
      uint32_t* groups = &sums[16 * b];
      vst1q_u32(groups, vmlaq_u32(vld1q_u32(groups), LaneByte<0>(words, offset), v));
      vst1q_u32(groups + 4, vmlaq_u32(vld1q_u32(groups + 4), LaneByte<1>(words, offset), v));
      vst1q_u32(groups + 8, vmlaq_u32(vld1q_u32(groups + 8), LaneByte<2>(words, offset), v));
      vst1q_u32(groups + 12, vmlaq_u32(vld1q_u32(groups + 12), LaneByte<3>(words, offset), v));
    }
  }
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < 4; ++k) {
      for (int m = 0; m < 4; ++m) {
        const int c = 16 * b + 4 * m + k;
        out[static_cast<ptrdiff_t>(c) * out_step] = ScaledSum(sums[16 * b + 4 * k + m], scale);
      }
    }
  }
  // The last cols mod 16 columns, each down its column.
  for (int c = 16 * blocks; c < cols; ++c) {
    uint32_t sum = 0;
    for (int r = 0; r < length; ++r) {
      sum += OffsetByte(matrix[static_cast<ptrdiff_t>(r) * cols + c], matrix_offset) *
             OffsetByte(vec[r], vec_offset);
    }
    out[static_cast<ptrdiff_t>(c) * out_step] = ScaledSum(sum, scale);
  }
}

}  // namespace qel
