/*
 * Maps a kernel shape to its function through two 12-entry tables built at compile time, one
 * portable and one NEON, which share a single numbering, so KernelIndex serves both lookups.
 */
#include "quarvel/dot_kernel.h"

#include "quarvel/function_table.h"

namespace quarvel {
namespace {

// Entries 0 .. 7: 1 x 1 .. 1 x 8; entries 8 .. 11: 2 x 1 .. 2 x 4.
constexpr int RowsOf(size_t i) { return i < 8 ? 1 : 2; }
constexpr int ColsOf(size_t i) { return i < 8 ? static_cast<int>(i) + 1 : static_cast<int>(i) - 7; }

// Inverse of RowsOf and ColsOf, and must change together with them: 2 x 3 gives 10, and entry 10
// has 2 rows and 10 - 7 = 3 columns. -1 makes the lookups return null.
int KernelIndex(int rows, int cols) {
  if (rows == 1 && cols >= 1 && cols <= 8) return cols - 1;
  if (rows == 2 && cols >= 1 && cols <= 4) return cols + 7;
  return -1;
}

struct PortableKernelEntry {
  template <size_t I>
  static constexpr DotKernelFn At() {
    return &PortableDotKernel<RowsOf(I), ColsOf(I)>;
  }
};
constexpr auto kPortableKernels = MakeFunctionTable<PortableKernelEntry, 12>();

#if OSVI_NEON_KERNELS
struct NeonKernelEntry {
  template <size_t I>
  static constexpr DotKernelFn At() {
    return NeonDotKernel<RowsOf(I), ColsOf(I)>();
  }
};
constexpr auto kNeonKernels = MakeFunctionTable<NeonKernelEntry, 12>();
#endif

}  // namespace

DotKernelFn PortableDotKernelFor(int rows, int cols) {
  const int index = KernelIndex(rows, cols);
  return index < 0 ? nullptr : kPortableKernels[index];
}

#if OSVI_NEON_KERNELS
DotKernelFn NeonDotKernelFor(int rows, int cols) {
  const int index = KernelIndex(rows, cols);
  return index < 0 ? nullptr : kNeonKernels[index];
}
#endif

}  // namespace quarvel
