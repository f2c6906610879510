#include "speech/osvi/math/integer_sqrt.h"

namespace osvi {
namespace {

// floor(sqrt(a)) by the bit-by-bit method, two result bits per step starting
// from the highest even bit position at or below a's leading bit.
// *remainder receives a - root * root.
template <typename U>
U FloorSqrt(U a, U* remainder) {
  U bit = static_cast<U>(1) << (sizeof(U) * 8 - 2);
  while (bit > a) bit >>= 2;
  U root = 0;
  U rest = a;
  while (bit != 0) {
    if (rest >= root + bit) {
      rest -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  *remainder = rest;
  return root;
}

}  // namespace

uint16_t Sqrt32(uint32_t a) {
  if (a == 0) return 0;
  uint32_t rest = 0;
  uint32_t root = FloorSqrt<uint32_t>(a, &rest);
  // a - r^2 > r means a > r^2 + r, i.e. sqrt(a) > r + 1/2 (no exact halves).
  if (rest > root && root < 0xFFFFu) ++root;
  return static_cast<uint16_t>(root);
}

uint32_t Sqrt64(uint32_t low, uint32_t high) {
  if (high == 0) return Sqrt32(low);
  uint64_t value = (static_cast<uint64_t>(high) << 32) | low;
  uint64_t rest = 0;
  uint64_t root = FloorSqrt<uint64_t>(value, &rest);
  if (rest > root && root < 0xFFFFFFFFull) ++root;
  return static_cast<uint32_t>(root);
}

}  // namespace osvi
