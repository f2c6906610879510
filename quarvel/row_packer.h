// Row packing for the fast path. A RowPacker copies R rows (1 to 8) of an
// operand into one packed block in the order the dot kernels load them:
//
//   ceil(count / 8) depth steps, each holding 8 bytes of every row in row
//   order (zeros past a row's count bytes), then a field of row terms (16
//   bytes for R <= 4, 32 for R >= 5): slot r holds
//   (byte sum of row r) x multiplicative_offset + additive_offset, wrapped
//   to 32 bits; the slots from R on hold 0.
//
// The destination is aligned to 8 bytes for odd R, 16 for R = 2, 4, 6 and 32
// for R = 8. Every source byte is read exactly once and nothing past a row's
// count bytes is read. There is one packer per R and per depth remainder L
// (count mod 8), so none tests either while it runs: count must satisfy
// count mod 8 = L, count >= 1 (>= 8 for L = 0), and count <= 2056 (the
// lanes that sum a row's bytes are 16 bits wide, as in the NEON form).
#ifndef QUARVEL_ROW_PACKER_H_
#define QUARVEL_ROW_PACKER_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarvel {

struct RowPackParams {
  int32_t count;  // depth: bytes per row
  int32_t stride;  // bytes from one source row to the next
  int32_t multiplicative_offset;
  int32_t additive_offset;
};

using RowPackerFn = void (*)(const uint8_t* source, const RowPackParams* params,
                             uint8_t* destination);

// Bytes of the term field after the depth steps of a block of R rows.
constexpr int32_t RowTermFieldBytes(int32_t rows) { return rows <= 4 ? 16 : 32; }

// Alignment that the packers' stores need for a block of R rows.
constexpr uintptr_t PackedBlockAlignment(int32_t rows) {
  return rows == 8 ? 32 : (rows % 2 == 0 ? 16 : 8);
}

// Writes the term field of R rows from their byte totals.
template <int R>
inline void StoreRowTerms(const uint32_t (&totals)[R], const RowPackParams* params,
                          uint8_t* destination) {
  uint32_t terms[RowTermFieldBytes(R) / 4] = {};
  for (int r = 0; r < R; ++r) {
    terms[r] = totals[r] * static_cast<uint32_t>(params->multiplicative_offset) +
               static_cast<uint32_t>(params->additive_offset);
  }
  std::memcpy(destination, terms, sizeof(terms));
}

// The portable packer, bit for bit the NEON one.
template <int R, int L>
void PortableRowPacker(const uint8_t* source, const RowPackParams* params, uint8_t* destination) {
  static_assert(R >= 1 && R <= 8 && L >= 0 && L <= 7, "1 to 8 rows, remainder 0 to 7");
  assert(reinterpret_cast<uintptr_t>(destination) % PackedBlockAlignment(R) == 0);
  assert(params->count % 8 == L && params->count >= (L == 0 ? 8 : 1));
  const ptrdiff_t stride = params->stride;
  const int32_t full_steps = (params->count - L) / 8;
  uint16_t lanes[R][8] = {};
  uint8_t* out = destination;
  for (int32_t step = 0; step < full_steps; ++step) {
    for (int r = 0; r < R; ++r) {
      const uint8_t* in = source + r * stride + ptrdiff_t{step} * 8;
      for (int i = 0; i < 8; ++i) {
        lanes[r][i] = static_cast<uint16_t>(lanes[r][i] + in[i]);
        out[i] = in[i];
      }
      out += 8;
    }
  }
  if (L > 0) {
    for (int r = 0; r < R; ++r) {
      uint8_t tail[8] = {};
      std::memcpy(tail, source + r * stride + ptrdiff_t{full_steps} * 8, L);
      for (int i = 0; i < 8; ++i) lanes[r][i] = static_cast<uint16_t>(lanes[r][i] + tail[i]);
      std::memcpy(out, tail, 8);
      out += 8;
    }
  }
  uint32_t totals[R];
  for (int r = 0; r < R; ++r) {
    totals[r] = 0;
    for (int i = 0; i < 8; ++i) totals[r] += lanes[r][i];
  }
  StoreRowTerms<R>(totals, params, out);
}

// The 64 portable packers by rows (1 to 8) and remainder (0 to 7).
RowPackerFn PortableRowPackerFor(int rows, int remainder);

#if OSVI_NEON_KERNELS
// The NEON packers (row_packer_neon.S): quarvel_row_packer_r<R>_l<L>_neon.
#define QUARVEL_NEON_PACKER(R, L) quarvel_row_packer_r##R##_l##L##_neon
#define QUARVEL_NEON_PACKERS_OF(R, X)                                                  \
  X(QUARVEL_NEON_PACKER(R, 0)) X(QUARVEL_NEON_PACKER(R, 1)) X(QUARVEL_NEON_PACKER(R, 2)) \
  X(QUARVEL_NEON_PACKER(R, 3)) X(QUARVEL_NEON_PACKER(R, 4)) X(QUARVEL_NEON_PACKER(R, 5)) \
  X(QUARVEL_NEON_PACKER(R, 6)) X(QUARVEL_NEON_PACKER(R, 7))
#define QUARVEL_NEON_PACKERS(X)                                                      \
  QUARVEL_NEON_PACKERS_OF(1, X) QUARVEL_NEON_PACKERS_OF(2, X) QUARVEL_NEON_PACKERS_OF(3, X) \
  QUARVEL_NEON_PACKERS_OF(4, X) QUARVEL_NEON_PACKERS_OF(5, X) QUARVEL_NEON_PACKERS_OF(6, X) \
  QUARVEL_NEON_PACKERS_OF(7, X) QUARVEL_NEON_PACKERS_OF(8, X)

#define QUARVEL_DECLARE_NEON_PACKER(name) \
  void name(const uint8_t* source, const RowPackParams* params, uint8_t* destination);
extern "C" {
QUARVEL_NEON_PACKERS(QUARVEL_DECLARE_NEON_PACKER)
}
#undef QUARVEL_DECLARE_NEON_PACKER

// The assembly packer of R rows and remainder L.
template <int R, int L>
constexpr RowPackerFn NeonRowPacker() {
  static_assert(R >= 1 && R <= 8 && L >= 0 && L <= 7, "1 to 8 rows, remainder 0 to 7");
#define QUARVEL_NEON_PACKER_ENTRY(name) &name,
  constexpr RowPackerFn packers[64] = {QUARVEL_NEON_PACKERS(QUARVEL_NEON_PACKER_ENTRY)};
#undef QUARVEL_NEON_PACKER_ENTRY
  return packers[(R - 1) * 8 + L];
}

#undef QUARVEL_NEON_PACKERS
#undef QUARVEL_NEON_PACKERS_OF
#undef QUARVEL_NEON_PACKER

RowPackerFn NeonRowPackerFor(int rows, int remainder);
#endif

}  // namespace quarvel

#endif  // QUARVEL_ROW_PACKER_H_
