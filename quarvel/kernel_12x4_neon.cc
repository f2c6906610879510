// NEON form of the 12 x 4 cell: the 48 accumulators live in twelve q
// registers (one per column and group of four rows); per depth pair three
// 8-byte lhs cells and one 8-byte rhs cell are widened to 16 bits and
// multiplied into them with the rhs value of the column as a lane scalar.
#include <arm_neon.h>

#include "quarvel/kernel_12x4.h"

namespace quarvel {
namespace {

// acc[c][j] covers rows 4c .. 4c + 3 of column j.
struct Accumulators {
  uint32x4_t v[3][4];
};

inline void MultiplyLevel(Accumulators* a, uint16x4_t lhs0, uint16x4_t lhs1, uint16x4_t lhs2,
                          uint16x4_t rhs) {
  a->v[0][0] = vmlal_lane_u16(a->v[0][0], lhs0, rhs, 0);
  a->v[1][0] = vmlal_lane_u16(a->v[1][0], lhs1, rhs, 0);
  a->v[2][0] = vmlal_lane_u16(a->v[2][0], lhs2, rhs, 0);
  a->v[0][1] = vmlal_lane_u16(a->v[0][1], lhs0, rhs, 1);
  a->v[1][1] = vmlal_lane_u16(a->v[1][1], lhs1, rhs, 1);
  a->v[2][1] = vmlal_lane_u16(a->v[2][1], lhs2, rhs, 1);
  a->v[0][2] = vmlal_lane_u16(a->v[0][2], lhs0, rhs, 2);
  a->v[1][2] = vmlal_lane_u16(a->v[1][2], lhs1, rhs, 2);
  a->v[2][2] = vmlal_lane_u16(a->v[2][2], lhs2, rhs, 2);
  a->v[0][3] = vmlal_lane_u16(a->v[0][3], lhs0, rhs, 3);
  a->v[1][3] = vmlal_lane_u16(a->v[1][3], lhs1, rhs, 3);
  a->v[2][3] = vmlal_lane_u16(a->v[2][3], lhs2, rhs, 3);
}

}  // namespace

void Kernel12x4Depth2Neon(const KernelCell& cell) {
  Accumulators a;
  const int32_t step = cell.acc_col_step;
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < 4; ++j) {
      a.v[c][j] = cell.first_level == 0
                      ? vdupq_n_u32(0)
                      : vld1q_u32(reinterpret_cast<const uint32_t*>(cell.acc + 4 * c + j * step));
    }
  }
  const uint8_t* lhs = cell.lhs_run;
  const uint8_t* rhs = cell.rhs_run;
  for (int32_t pair = 0; pair < cell.levels / 2; ++pair, lhs += 24, rhs += 8) {
    const uint16x8_t l0 = vmovl_u8(vld1_u8(lhs));
    const uint16x8_t l1 = vmovl_u8(vld1_u8(lhs + 8));
    const uint16x8_t l2 = vmovl_u8(vld1_u8(lhs + 16));
    const uint16x8_t r = vmovl_u8(vld1_u8(rhs));
    MultiplyLevel(&a, vget_low_u16(l0), vget_low_u16(l1), vget_low_u16(l2), vget_low_u16(r));
    MultiplyLevel(&a, vget_high_u16(l0), vget_high_u16(l1), vget_high_u16(l2), vget_high_u16(r));
  }
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < 4; ++j) {
      vst1q_u32(reinterpret_cast<uint32_t*>(cell.acc + 4 * c + j * step), a.v[c][j]);
    }
  }
}

}  // namespace quarvel
