/*
 * Computes one 12 x 4 cell by packing the arguments of Run into a KernelCell and passing it to the
 * NEON form or the portable loops, which accumulate every depth pair before storing.
 */
#include "quarvel/kernel_12x4.h"

#include <cstddef>

#include "quarvel/uses_neon.h"

namespace quarvel {

#if OSVI_NEON_KERNELS
// The assembly form reads the cell as 32-bit words at these offsets.
static_assert(offsetof(KernelCell, acc) == 0 && offsetof(KernelCell, acc_col_step) == 8 &&
                  offsetof(KernelCell, lhs_run) == 12 && offsetof(KernelCell, rhs_run) == 16 &&
                  offsetof(KernelCell, first_level) == 20 && offsetof(KernelCell, levels) == 24,
              "KernelCell layout of kernel_12x4_neon.S");
#endif

// The sums are unsigned because signed overflow would be undefined, while these must wrap. With
// first_level 0, acc is never read, so it may be uninitialized.
void Kernel12x4Depth2Portable(const KernelCell& cell) {
  uint32_t a[12][4];
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 4; ++j) {
      a[i][j] = cell.first_level == 0 ? 0u
                                      : static_cast<uint32_t>(cell.acc[i + j * cell.acc_col_step]);
    }
  }
  const uint8_t* lhs = cell.lhs_run;
  const uint8_t* rhs = cell.rhs_run;
  for (int32_t pair = 0; pair < cell.levels / 2; ++pair, lhs += 24, rhs += 8) {
    for (int level = 0; level < 2; ++level) {
      for (int i = 0; i < 12; ++i) {
        // Each group of four rows has 8 bytes, four per level: row 6 at level 1 reads byte 1 * 8 +
        // 4 + 2 = 14.
        const uint32_t l = lhs[(i / 4) * 8 + level * 4 + i % 4];
        for (int j = 0; j < 4; ++j) a[i][j] += l * rhs[level * 4 + j];
      }
    }
  }
  // All 48 values are stored, so acc needs room for a full cell.
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 4; ++j) cell.acc[i + j * cell.acc_col_step] = static_cast<int32_t>(a[i][j]);
  }
}

const char* Kernel12x4Depth2::Describe() const { return "NEON, 12x4, depth 2"; }

void Kernel12x4Depth2::Run(int32_t* acc, int32_t acc_row_step, int32_t acc_col_step,
                           const uint8_t* lhs_run, const uint8_t* rhs_run, int32_t first_level,
                           int32_t levels) const {
  // Initialization is positional, so this order must follow the fields of KernelCell.
  const KernelCell cell{acc, acc_row_step, acc_col_step, lhs_run, rhs_run, first_level, levels};
#if OSVI_NEON_KERNELS
  if (UsesNeon()) {
    Kernel12x4Depth2Neon(cell);
    return;
  }
#endif
  Kernel12x4Depth2Portable(cell);
}

Kernel12x4Depth2::~Kernel12x4Depth2() = default;

}  // namespace quarvel
