// The integer dot products under every network layer and the speaker
// verifier: int16 features times int8 weights, and int8 activations times
// int8 weights. Both run over whole groups (4 and 8 elements), so callers pad
// their buffers with zeros instead of handling a tail; the sums wrap in 32
// bits. The portable and NEON forms give the same result for every input.
#ifndef OSVI_NN_DOT_PRODUCT_H_
#define OSVI_NN_DOT_PRODUCT_H_

#include <cstdint>

namespace osvi {

// Length raised to the group the kernel reads; 0 for a non-positive length.
inline uint32_t Int16DotGroupLength(int32_t length) {
  return length <= 0 ? 0u : (static_cast<uint32_t>(length) + 3u) & ~3u;
}
inline uint32_t Int8DotGroupLength(int32_t length) {
  return length <= 0 ? 0u : (static_cast<uint32_t>(length) + 7u) & ~7u;
}

// Sum of x[i] * w[i] for i below `length` raised to a multiple of 4.
int32_t Int16Int8DotProduct(const int16_t* x, const int8_t* w, int32_t length);

// Sum of a[i] * b[i] for i below `length` raised to a multiple of 8.
int32_t Int8DotProduct(const int8_t* a, const int8_t* b, int32_t length);

// The two forms behind the dispatching functions above, for tests and
// benchmarks. The NEON forms exist only in the ARM build; call them only
// when CpuHasNeon() holds.
int32_t Int16Int8DotProductPortable(const int16_t* x, const int8_t* w, int32_t length);
int32_t Int8DotProductPortable(const int8_t* a, const int8_t* b, int32_t length);
#if defined(OSVI_NEON_KERNELS)
int32_t Int16Int8DotProductNeon(const int16_t* x, const int8_t* w, int32_t length);
int32_t Int8DotProductNeon(const int8_t* a, const int8_t* b, int32_t length);
#endif

}  // namespace osvi

#endif  // OSVI_NN_DOT_PRODUCT_H_
