// Natural logarithm in fixed point, the front end's log compression of
// filter-bank energies.
#ifndef OSVI_MATH_FIXED_LOG_H_
#define OSVI_MATH_FIXED_LOG_H_

#include <cstdint>

namespace osvi {

// Number of entries of the log2 correction table: one per 1/128 of an
// octave, both ends included.
constexpr int kFixedLogTableSize = 129;

// The correction table T[i] = round(65536 * (log2(1 + i/128) - i/128)),
// exposed so tests can check it against its formula.
extern const uint16_t kFixedLogCorrection[kFixedLogTableSize];

// Approximately scale * ln(x) / 65536, rounded: ln(x) is formed in Q16
// (FixedLog(2, 65536) is 45426, ln 2 in Q16) and then multiplied by `scale`
// in unsigned 32-bit arithmetic. That product wraps on purpose: callers that
// need a cap must keep scale * ln(x) below 2^32 in Q16 (scale <= 2954 covers
// every x).
//
// x = 0 is taken as log2 = -1 (integer part -65536, sign-extended into the
// 64-bit product), which yields the two's-complement of ln 2 in Q16 before
// scaling; the library never passes x < 2.
uint32_t FixedLog(uint32_t x, uint32_t scale);

}  // namespace osvi

#endif  // OSVI_MATH_FIXED_LOG_H_
