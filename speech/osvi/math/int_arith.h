// Integer operations whose plain C++ forms are undefined or differ between
// x86 and ARM: wrapping 32-bit arithmetic, shifts of negative values, shifts
// by counts that come from model fields, and float-to-integer conversions
// that saturate the way ARM's VCVT does (NaN gives 0), so both targets give
// the same bytes.
#ifndef OSVI_MATH_INT_ARITH_H_
#define OSVI_MATH_INT_ARITH_H_

#include <cmath>
#include <cstdint>

namespace osvi {

// Two's-complement wrapping sums and products.
inline int32_t WrapAdd32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t WrapSub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t WrapMul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t WrapNeg32(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
inline int64_t WrapAdd64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapMul64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// The low 32 bits of a 64-bit value, as a signed number.
inline int32_t Truncate32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Shifts by 0..31 (0..63) of any value: left shifts wrap, right shifts of
// negative values are arithmetic (floor division by a power of two).
inline int32_t ShiftLeft32(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}
inline int64_t ShiftLeft64(int64_t v, int n) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) << n);
}
inline int32_t ShiftRightArith32(int32_t v, int n) {
  return v >= 0 ? (v >> n) : static_cast<int32_t>(~(~static_cast<uint32_t>(v) >> n));
}
inline int64_t ShiftRightArith64(int64_t v, int n) {
  return v >= 0 ? (v >> n) : static_cast<int64_t>(~(~static_cast<uint64_t>(v) >> n));
}

// Shifts by a count taken from a model: a count outside 0..31 (0..63) yields 0.
inline int32_t Shl32(int32_t v, int n) { return (n < 0 || n > 31) ? 0 : ShiftLeft32(v, n); }
inline int32_t Shr32(int32_t v, int n) { return (n < 0 || n > 31) ? 0 : ShiftRightArith32(v, n); }
inline int64_t Shl64(int64_t v, int n) { return (n < 0 || n > 63) ? 0 : ShiftLeft64(v, n); }
inline int64_t Shr64(int64_t v, int n) { return (n < 0 || n > 63) ? 0 : ShiftRightArith64(v, n); }

// Truncation toward zero, saturated to the type's range; NaN gives 0.
inline int32_t SaturatingToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}
inline int64_t SaturatingToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}
inline uint32_t SaturatingToUint32(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}
inline int16_t SaturatingToInt16(double v) {
  int32_t w = SaturatingToInt32(v);
  return static_cast<int16_t>(w > INT16_MAX ? INT16_MAX : (w < INT16_MIN ? INT16_MIN : w));
}
inline int32_t SaturatingToInt32(float v) { return SaturatingToInt32(static_cast<double>(v)); }
inline int64_t SaturatingToInt64(float v) { return SaturatingToInt64(static_cast<double>(v)); }

// Clamps an int64 into int32 or int16.
inline int32_t SaturateInt32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}
inline int16_t SaturateInt16(int64_t v) {
  return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : (v < INT16_MIN ? INT16_MIN : v));
}

}  // namespace osvi

#endif  // OSVI_MATH_INT_ARITH_H_
