#include "speech/osvi/math/fixed_log.h"

#include "speech/osvi/math/int_arith.h"

namespace osvi {

// round(65536 * (log2(1 + i/128) - i/128)): the gap between log2 and the
// straight line through the octave's ends, at 128 points per octave.
const uint16_t kFixedLogCorrection[kFixedLogTableSize] = {
    0,    224,  442,  654,  861,  1063, 1259, 1450, 1636, 1817, 1992, 2163, 2329,
    2490, 2646, 2797, 2944, 3087, 3224, 3358, 3487, 3611, 3732, 3848, 3960, 4068,
    4172, 4272, 4368, 4460, 4549, 4633, 4714, 4791, 4864, 4934, 5001, 5063, 5123,
    5178, 5231, 5280, 5326, 5368, 5408, 5444, 5477, 5507, 5533, 5557, 5578, 5595,
    5610, 5622, 5631, 5637, 5640, 5641, 5638, 5633, 5626, 5615, 5602, 5586, 5568,
    5547, 5524, 5498, 5470, 5439, 5406, 5370, 5332, 5291, 5249, 5203, 5156, 5106,
    5054, 5000, 4944, 4885, 4825, 4762, 4697, 4630, 4561, 4490, 4416, 4341, 4264,
    4184, 4103, 4020, 3935, 3848, 3759, 3668, 3575, 3481, 3384, 3286, 3186, 3084,
    2981, 2875, 2768, 2659, 2549, 2437, 2323, 2207, 2090, 1971, 1851, 1729, 1605,
    1480, 1353, 1224, 1094, 963,  830,  695,  559,  421,  282,  142,  0,
};

namespace {

constexpr uint64_t kLn2Q16 = 45426;

// Index of the highest set bit of a non-zero value.
int BitLength(uint32_t x) {
  int g = 0;
  while (x >>= 1) ++g;
  return g;
}

// log2(x) in Q16 for x >= 1: the integer part, the 16 fraction bits below the
// leading one read as a straight line, and the table's interpolated
// correction of that line.
int32_t Log2Q16(uint32_t x) {
  const int g = BitLength(x);
  uint32_t f = x - (1u << g);
  f = g <= 15 ? (f << (16 - g)) : (f >> (g - 16));
  const uint32_t segment = f >> 9;
  const int32_t within = static_cast<int32_t>(f & 511u);
  const int32_t t0 = kFixedLogCorrection[segment];
  const int32_t t1 = kFixedLogCorrection[segment + 1];
  // The table falls over the upper half of the octave, so the step can be
  // negative; the shift then floors.
  const int32_t step = ShiftRightArith32(within * (t1 - t0), 16);
  return (g << 16) + static_cast<int32_t>(f) + t0 + step;
}

}  // namespace

uint32_t FixedLog(uint32_t x, uint32_t scale) {
  const int64_t log2_q16 = x == 0 ? -65536 : Log2Q16(x);
  const uint64_t ln_q16 =
      (static_cast<uint64_t>(log2_q16) * kLn2Q16 + 32768u) >> 16;
  const uint32_t n = static_cast<uint32_t>(ln_q16);
  return (n * scale + 32768u) >> 16;
}

}  // namespace osvi
