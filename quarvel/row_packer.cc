/*
 * Turns a run-time row count and depth remainder into a packer compiled for exactly that pair,
 * through constant tables indexed by both.
 */
#include "quarvel/row_packer.h"

#include "quarvel/function_table.h"

namespace quarvel {
namespace {

// Entry (rows - 1) x 8 + remainder.
struct PortablePackerEntry {
  template <size_t I>
  static constexpr RowPackerFn At() {
    return &PortableRowPacker<static_cast<int>(I / 8) + 1, static_cast<int>(I % 8)>;
  }
};

constexpr auto kPortablePackers = MakeFunctionTable<PortablePackerEntry, 64>();

#if OSVI_NEON_KERNELS
struct NeonPackerEntry {
  template <size_t I>
  static constexpr RowPackerFn At() {
    // Called, not addressed as in the portable table: the call itself returns the assembly
    // packer's pointer.
    return NeonRowPacker<static_cast<int>(I / 8) + 1, static_cast<int>(I % 8)>();
  }
};

constexpr auto kNeonPackers = MakeFunctionTable<NeonPackerEntry, 64>();
#endif

}  // namespace

RowPackerFn PortableRowPackerFor(int rows, int remainder) {
  // Each argument is checked by itself, since 1 row with remainder 8 would give index 8, the entry
  // for 2 rows and remainder 0.
  if (rows < 1 || rows > 8 || remainder < 0 || remainder > 7) return nullptr;
  return kPortablePackers[(rows - 1) * 8 + remainder];
}

#if OSVI_NEON_KERNELS
RowPackerFn NeonRowPackerFor(int rows, int remainder) {
  if (rows < 1 || rows > 8 || remainder < 0 || remainder > 7) return nullptr;
  return kNeonPackers[(rows - 1) * 8 + remainder];
}
#endif

}  // namespace quarvel
