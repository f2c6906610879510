#include "speech/osvi/frontend/gain_lut.h"

#include <math.h>
#include <cstdio>

#include "speech/osvi/math/int_arith.h"

namespace osvi {

namespace {

// Bit length n of x (x > 0): x lies in 2^(n-1) .. 2^n - 1.
int BitLength(uint32_t x) { return 32 - __builtin_clz(x); }

int Y0Index(int n) { return 4 * n - 6; }

bool FitsInt16(int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; }

}  // namespace

int16_t PcanGainFunction(uint32_t x, const void* params) {
  const PcanGainParams* p = static_cast<const PcanGainParams*>(params);
  const float input_scale = ldexpf(1.0f, p->input_shift);
  const float output_scale = ldexpf(1.0f, p->output_shift);
  const float base = static_cast<float>(x) / input_scale + p->offset;
  const float v = output_scale * powf(base, -p->strength);
  if (v > 32767.0f) return 32767;
  // Rounded half up in double, as (int)(v + 0.5) does; NaN and large
  // negative values (a negative base) saturate instead of being undefined.
  return SaturatingToInt16(static_cast<double>(v) + 0.5);
}

int16_t* BuildGainLut(GainFunction function, const void* params, int16_t* table, int32_t* size,
                      MemoryArena* arena) {
  if (table == nullptr) {
    table = static_cast<int16_t*>(
        ArenaAlloc(arena, 16, kGainLutSize * sizeof(int16_t), /*zero=*/1));
    if (table == nullptr) {
      fprintf(stderr, "Failed to alloc the gain table.\n");
      return nullptr;
    }
  } else if (*size < kGainLutSize) {
    fprintf(stderr, "Gain table of %d entries is smaller than %d.\n", *size, kGainLutSize);
    return nullptr;
  }
  table[0] = function(0, params);
  table[1] = function(1, params);
  for (int n = 2; n <= 32; ++n) {
    const uint32_t c = 1u << (n - 1);
    const int32_t y0 = function(c, params);
    const int32_t ym = function(c + c / 2, params);
    // The octave of bit length 32 ends at 2^32 - 1: 2^32 does not fit.
    const int32_t y1 = function(n == 32 ? 0xffffffffu : 2 * c, params);
    const int32_t a1 = 4 * ym - 3 * y0 - y1;
    const int32_t a2 = y1 - y0 - a1;
    if (!FitsInt16(a1) || !FitsInt16(a2)) {
      fprintf(stderr, "Gain table coefficients %d, %d of bit length %d do not fit in 16 bits.\n",
              a1, a2, n);
      return nullptr;
    }
    table[Y0Index(n)] = static_cast<int16_t>(y0);
    table[Y0Index(n) + 1] = static_cast<int16_t>(a1);
    table[Y0Index(n) + 2] = static_cast<int16_t>(a2);
  }
  *size = kGainLutSize;
  return table;
}

int32_t EvalGainLut(uint32_t x, const int16_t* table) {
  if (x <= 2) return table[x];
  const int n = BitLength(x);
  // t: the 10 bits just below the leading one, a fraction of the octave in
  // units of 1/1024.
  const int32_t t =
      static_cast<int32_t>((n <= 10 ? x << (11 - n) : x >> (n - 11)) & 0x3ffu);
  const int32_t y0 = table[Y0Index(n)];
  const int32_t a1 = table[Y0Index(n) + 1];
  const int32_t a2 = table[Y0Index(n) + 2];
  // |a1 << 5| and |a2 * t >> 5| stay below 2^20, so the sum times t < 2^10
  // stays inside 32 bits; the wrapping forms only document the arithmetic.
  const int32_t slope = WrapAdd32(ShiftLeft32(a1, 5), ShiftRightArith32(a2 * t, 5));
  const int32_t y = WrapAdd32(y0, ShiftRightArith32(WrapAdd32(WrapMul32(t, slope), 0x4000), 15));
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(y)));
}

}  // namespace osvi
