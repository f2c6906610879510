// The NEON row packers: the same blocks as the portable ones, one 8-byte
// load, widening add into the row's eight 16-bit lane sums and 8-byte store
// per row and depth step.
#include <arm_neon.h>

#include "quarvel/function_table.h"
#include "quarvel/row_packer.h"

namespace quarvel {
namespace {

// The last L bytes of a row in lanes 0 .. L - 1, zeros above, read as
// pieces of 4, 2 and 1 bytes (largest first) so that nothing past the row
// is touched.
template <int L>
inline uint8x8_t LoadRowTail(const uint8_t* in) {
  uint64_t bits = 0;
  uint8_t* piece = reinterpret_cast<uint8_t*>(&bits);
  if (L & 4) std::memcpy(piece, in, 4), piece += 4, in += 4;
  if (L & 2) std::memcpy(piece, in, 2), piece += 2, in += 2;
  if (L & 1) std::memcpy(piece, in, 1);
  return vcreate_u8(bits);
}

inline uint32_t SumLanes(uint16x8_t lanes) {
  const uint32x4_t quads = vpaddlq_u16(lanes);
  uint32x2_t pairs = vadd_u32(vget_low_u32(quads), vget_high_u32(quads));
  pairs = vpadd_u32(pairs, pairs);
  return vget_lane_u32(pairs, 0);
}

}  // namespace

template <int R, int L>
void NeonRowPacker(const uint8_t* source, const RowPackParams* params, uint8_t* destination) {
  static_assert(R >= 1 && R <= 8 && L >= 0 && L <= 7, "1 to 8 rows, remainder 0 to 7");
  assert(reinterpret_cast<uintptr_t>(destination) % PackedBlockAlignment(R) == 0);
  const ptrdiff_t stride = params->stride;
  const int32_t full_steps = (params->count - L) / 8;
  const uint8_t* in[R];
  uint16x8_t lanes[R];
  for (int r = 0; r < R; ++r) {
    in[r] = source + r * stride;
    lanes[r] = vdupq_n_u16(0);
  }
  uint8_t* out = destination;
  for (int32_t step = 0; step < full_steps; ++step) {
    for (int r = 0; r < R; ++r) {
      const uint8x8_t bytes = vld1_u8(in[r]);
      in[r] += 8;
      lanes[r] = vaddw_u8(lanes[r], bytes);
      vst1_u8(out, bytes);
      out += 8;
    }
  }
  if (L > 0) {
    for (int r = 0; r < R; ++r) {
      const uint8x8_t bytes = LoadRowTail<L>(in[r]);
      lanes[r] = vaddw_u8(lanes[r], bytes);
      vst1_u8(out, bytes);
      out += 8;
    }
  }
  uint32_t totals[R];
  for (int r = 0; r < R; ++r) totals[r] = SumLanes(lanes[r]);
  StoreRowTerms<R>(totals, params, out);
}

// Every instance, for the steps that call them by name.
#define QUARVEL_NEON_PACKERS_OF(R)                                                    \
  template void NeonRowPacker<R, 0>(const uint8_t*, const RowPackParams*, uint8_t*); \
  template void NeonRowPacker<R, 1>(const uint8_t*, const RowPackParams*, uint8_t*); \
  template void NeonRowPacker<R, 2>(const uint8_t*, const RowPackParams*, uint8_t*); \
  template void NeonRowPacker<R, 3>(const uint8_t*, const RowPackParams*, uint8_t*); \
  template void NeonRowPacker<R, 4>(const uint8_t*, const RowPackParams*, uint8_t*); \
  template void NeonRowPacker<R, 5>(const uint8_t*, const RowPackParams*, uint8_t*); \
  template void NeonRowPacker<R, 6>(const uint8_t*, const RowPackParams*, uint8_t*); \
  template void NeonRowPacker<R, 7>(const uint8_t*, const RowPackParams*, uint8_t*);
QUARVEL_NEON_PACKERS_OF(1)
QUARVEL_NEON_PACKERS_OF(2)
QUARVEL_NEON_PACKERS_OF(3)
QUARVEL_NEON_PACKERS_OF(4)
QUARVEL_NEON_PACKERS_OF(5)
QUARVEL_NEON_PACKERS_OF(6)
QUARVEL_NEON_PACKERS_OF(7)
QUARVEL_NEON_PACKERS_OF(8)
#undef QUARVEL_NEON_PACKERS_OF

namespace {

struct NeonPackerEntry {
  template <size_t I>
  static constexpr RowPackerFn At() {
    return &NeonRowPacker<static_cast<int>(I / 8) + 1, static_cast<int>(I % 8)>;
  }
};

constexpr auto kNeonPackers = MakeFunctionTable<NeonPackerEntry, 64>();

}  // namespace

RowPackerFn NeonRowPackerFor(int rows, int remainder) {
  if (rows < 1 || rows > 8 || remainder < 0 || remainder > 7) return nullptr;
  return kNeonPackers[(rows - 1) * 8 + remainder];
}

}  // namespace quarvel
