#include "speech/osvi/nn/dot_product.h"

#include "speech/osvi/nn/neon_choice.h"

namespace osvi {

namespace {

// Each product fits in 32 bits (|x * w| <= 2^22); the running sum is kept
// unsigned so that it wraps instead of overflowing. Written as a plain loop
// over the padded length so the compiler can vectorise it.
template <typename A>
int32_t PortableDot(const A* a, const int8_t* b, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]));
  }
  return static_cast<int32_t>(sum);
}

}  // namespace

int32_t Int16Int8DotProductPortable(const int16_t* x, const int8_t* w, int32_t length) {
  return PortableDot(x, w, Int16DotGroupLength(length));
}

int32_t Int8DotProductPortable(const int8_t* a, const int8_t* b, int32_t length) {
  return PortableDot(a, b, Int8DotGroupLength(length));
}

int32_t Int16Int8DotProduct(const int16_t* x, const int8_t* w, int32_t length) {
#if defined(OSVI_NEON_KERNELS)
  if (CpuHasNeon()) return Int16Int8DotProductNeon(x, w, length);
#endif
  return Int16Int8DotProductPortable(x, w, length);
}

int32_t Int8DotProduct(const int8_t* a, const int8_t* b, int32_t length) {
#if defined(OSVI_NEON_KERNELS)
  if (CpuHasNeon()) return Int8DotProductNeon(a, b, length);
#endif
  return Int8DotProductPortable(a, b, length);
}

}  // namespace osvi
