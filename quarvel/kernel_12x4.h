// The blocked product's kernel: one 12 x 4 cell of int32 accumulators over
// one packed run of each side, two depth levels at a time.
#ifndef QUARVEL_KERNEL_12X4_H_
#define QUARVEL_KERNEL_12X4_H_

#include <cstdint>

namespace quarvel {

// Arguments of one cell: accumulator (i, j) is acc[i + j * acc_col_step]
// (acc_row_step is always 1); the lhs run holds 24 bytes and the rhs run 8
// bytes per depth pair, as packed; `levels` is even and at least 2. With
// `first_level` 0 the accumulators start from zero, otherwise from acc.
struct KernelCell {
  int32_t* acc;
  int32_t acc_row_step;
  int32_t acc_col_step;
  const uint8_t* lhs_run;
  const uint8_t* rhs_run;
  int32_t first_level;
  int32_t levels;
};

// The portable form, and the NEON form (only in NEON builds; assembly that
// keeps the 48 accumulators in registers and reads the cell's words by
// offset). They give the same bits: all sums wrap in 32 bits.
void Kernel12x4Depth2Portable(const KernelCell& cell);
#if OSVI_NEON_KERNELS
extern "C" void quarvel_kernel_12x4_depth2_neon(const KernelCell* cell);
inline void Kernel12x4Depth2Neon(const KernelCell& cell) { quarvel_kernel_12x4_depth2_neon(&cell); }
#endif

class Kernel12x4Depth2 {
 public:
  // "NEON, 12x4, depth 2".
  virtual const char* Describe() const;
  // Computes one cell: the NEON form where the processor has NEON, the
  // portable form otherwise.
  virtual void Run(int32_t* acc, int32_t acc_row_step, int32_t acc_col_step,
                   const uint8_t* lhs_run, const uint8_t* rhs_run, int32_t first_level,
                   int32_t levels) const;
  virtual ~Kernel12x4Depth2();
};

}  // namespace quarvel

#endif  // QUARVEL_KERNEL_12X4_H_
