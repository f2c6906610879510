// The fixed-point exponential and logistic tables of the output functions.
// Every row is a low-order polynomial in x (or in a coarse step t of x) with
// 32-bit wrapping products and arithmetic shifts; intermediate products may
// wrap, the row's result never does.
#include <cstdint>

#include "speech/osvi/math/int_arith.h"
#include "speech/osvi/nn/output_functions.h"

namespace osvi {
namespace {

// Rows work modulo 2^32 through these helpers because plain signed overflow is undefined in C++.
inline int32_t Mul(int32_t a, int32_t b) { return WrapMul32(a, b); }
inline int32_t Add(int32_t a, int32_t b) { return WrapAdd32(a, b); }
inline int32_t Shr(int32_t v, int n) { return ShiftRightArith32(v, n); }

}  // namespace

// Gives e^(-x/65536) scaled by 2^25, so x = 65536 (1.0) yields 12343986. Tests run in ascending
// order and the first bound above x picks the row. Inputs from 1048576 (16.0) up give 0, which
// also keeps the cast to int32_t in range.
int32_t FixedExp2p25(uint32_t ux) {
  if (ux >= 1048576u) return 0;
  const int32_t x = static_cast<int32_t>(ux);
  if (x == 0) return 33554432;
  if (x == 1) return 33553920;
  if (x < 8) return (65536 - x) << 9;
  if (x < 16) return Add(Shr(Mul(x, -2047), 2), 33554430);
  // Computed at twice the output scale and halved last, which keeps one more fraction bit. x = 16
  // gives (-16377 + 67108859) >> 1 = 33546241.
  if (x < 32) return Shr(Add(Shr(Mul(x, -16377), 4), 67108859), 1);
  if (x < 64) return Shr(Add(Shr(Mul(x, -32745), 4), 134217698), 2);
  if (x < 128) return Add(Shr(Add(Mul(x, -130881), 8376385), 8), 33521680);
  if (x < 256) return Add(Shr(Add(Mul(x, -130689), 16728193), 8), 33488960);
  // From x = 258 the product drops below -2^31 and wraps, and adding 2134966529 wraps it back
  // before the shift. At x = 511 the sum is -2126626814, which fits.
  if (x < 512) return Add(Shr(Add(Mul(x, -8339713), 2134966529), 14), 33423616);
  if (x < 1024) return Add(Shr(Mul(x, -64773), 7), 33552401);
  if (x < 2048) return Add(Shr(Mul(x, -64019), 7), 33546371);
  if (x < 4096) return Add(Shr(Mul(x, -500303), 10), 33522677);
  // Measuring from the row's start keeps the product within 32 bits. 8191 * 477451 would wrap, and
  // the shift would then act on a wrong value.
  if (x < 8192) return Add(Shr(Mul(4096 - x, 477451), 10), 31521472);
  if (x < 16384) return Add(Shr(Mul(8192 - x, 54367), 7), 29611682);
  if (x < 32768) {
    // t runs from 0 to 31, so 512 neighbouring inputs share one result.
    const int32_t t = Shr(x - 16384, 9);
    return Add(Mul(Add(Shr(Mul(t, 22581), 4), -225799), t), 26132218);
  }
  if (x < 65536) {
    const int32_t t = Shr(x - 32768, 11);
    return Add(Mul(Add(Mul(t, 15640), -750737), t), 20351792);
  }
  if (x < 131072) {
    const int32_t t = Shr(x - 65536, 11);
    return Add(Mul(Add(Mul(t, 7620), -487683), t), 12343986);
  }
  if (x < 262144) {
    const int32_t t = Shr(x - 131072, 11);
    return Add(Mul(Add(Shr(Mul(t, 7669), 3), -122704), t), 4541099);
  }
  if (x < 524288) {
    const int32_t t = Shr(x - 262144, 13);
    return Add(Mul(Add(Mul(t, 589), -37708), t), 614571);
  }
  // The shift leaves only 0 or 1, so this row has two values: 11256 below 786432 and 4 from there
  // on.
  return Add(Mul(Shr(x - 524288, 18), -11252), 11256);
}

// Gives 1 / (1 + e^(x/65536)) scaled by 2^25, the logistic of -x. It starts at one half, 16777216,
// and x = 65536 gives 9024177.
int32_t FixedSigmoidNegativeTable(uint32_t ux) {
  if (ux >= 1048576u) return 0;
  const int32_t x = static_cast<int32_t>(ux);
  if (x == 0) return 16777216;
  if (x == 1) return 16777088;
  if (x < 512) return (131072 - x) * 128;
  if (x < 1024) return Add(Shr(Add(Shr(Mul(x, -1048527), 3), 67105785), 10), 16711680);
  if (x < 2048) return Add(Shr(Mul(x, -1048431), 13), 16777200);
  if (x < 4096) return Add(Shr(Mul(x, -523989), 12), 16777087);
  if (x < 8192) return Add(Shr(Mul(4096 - x, 523095), 12), 16253099);
  if (x < 16384) return Add(Shr(Mul(8192 - x, 259771), 11), 15730003);
  if (x < 32768) return Add(Shr(Mul(16384 - x, 63211), 9), 14690919);
  if (x < 65536) return Add(Shr(Mul(32768 - x, 56937), 9), 12668163);
  if (x < 131072) {
    const int32_t t = Shr(x - 65536, 10);
    return Add(Mul(Add(Mul(t, 460), -107946), t), 9024177);
  }
  if (x < 262144) {
    const int32_t t = Shr(x - 131072, 12);
    return Add(Mul(Add(Mul(t, 3109), -205634), t), 3999786);
  }
  if (x < 524288) {
    const int32_t t = Shr(x - 262144, 4);
    // The inner shift by 7 comes before the second multiplication by t, which reaches 16383, so
    // that the product still fits 32 bits.
    return Add(Shr(Add(Mul(Shr(Add(Mul(t, 578), -18952533), 7), t), 121), 11), 603517);
  }
  return Add(Mul(Shr(x - 524288, 18), -11248), 11252);
}

// The logistic of +x at the same scale, saturating at 2^25. Don't derive it as 33554432 minus the
// negative table: from 131072 up the two use different steps, 256 here against 4096 there.
int32_t FixedSigmoidPositiveTable(uint32_t ux) {
  if (ux >= 2097152u) return 33554432;
  const int32_t x = static_cast<int32_t>(ux);
  if (x == 0) return 16777216;
  if (x == 1) return 16777344;
  if (x < 512) return (x + 131072) * 128;
  if (x < 1024) return Add(Shr(Mul(x, 1048527), 13), 16777220);
  if (x < 2048) return Add(Shr(Mul(x, 1048431), 13), 16777232);
  if (x < 4096) return Add(Shr(Mul(x, 523989), 12), 16777345);
  if (x < 8192) return Add(Shr(Mul(x - 4096, 523095), 12), 17301333);
  if (x < 16384) return Add(Shr(Mul(x - 8192, 259771), 11), 17824429);
  if (x < 32768) return Add(Shr(Mul(x - 16384, 63211), 9), 18863513);
  if (x < 65536) return Add(Shr(Mul(x - 32768, 56937), 9), 20886269);
  if (x < 131072) {
    const int32_t t = Shr(x - 65536, 10);
    return Add(Mul(Add(Mul(t, -460), 107946), t), 24530255);
  }
  if (x < 262144) {
    const int32_t t = Shr(x - 131072, 8);
    return Add(Mul(Add(Shr(Mul(t, -3109), 8), 12852), t), 29554646);
  }
  if (x < 524288) {
    const int32_t t = Shr(x - 262144, 8);
    return Add(Shr(Mul(Add(Mul(t, -9), 18508), t), 4), 32950915);
  }
  if (x < 1048576) return 33553021;
  // x >> 20 is 1 throughout this row, so it already yields the saturated 33554432.
  return Add(Mul(Shr(x, 20), 15), 33554417);
}

}  // namespace osvi
