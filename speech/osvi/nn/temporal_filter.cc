/*
 * Computes one int8 output per channel from a frame-major window of int16 or int8 samples. The
 * integer entry points all meet in one template, which sums a channel over the taps and hands the
 * total to a shared finishing step for bias, scaling and activation. The int8 dispatcher chooses
 * between the NEON and the portable form at run time when the NEON kernels are built, and no state
 * is kept between calls.
 */
#include "speech/osvi/nn/temporal_filter.h"

#include "speech/osvi/nn/neon_choice.h"
#include "speech/osvi/nn/layer_arith.h"

namespace osvi {
namespace {

// The bias joins before the division, so it is in units of the unscaled sum. With scale 3 a total
// of -15 gives -5, which activation type 0 then turns into 0.
inline int8_t FinishTemporalChannel(uint32_t sum, const int32_t* biases, int32_t k,
                                    int32_t output_scale, int32_t activation_type) {
  if (biases != nullptr) sum += static_cast<uint32_t>(biases[k]);
  int8_t v = ClampToInt8(DivideTruncating(static_cast<int32_t>(sum), output_scale));
  if (activation_type == 0 && v < 0) v = 0;
  return v;
}

template <typename Input>
void TemporalFilterChannels(const Input* x, const int8_t* weights, const int32_t* biases,
                            int32_t first, int32_t channels, int32_t taps, int32_t output_scale,
                            int32_t activation_type, int8_t* out) {
  // Channel numbers are absolute, also in out: entries below first stay untouched, and first equal
  // to channels does nothing.
  for (int32_t k = first; k < channels; ++k) {
    uint32_t sum = 0;
    for (int32_t t = 0; t < taps; ++t) {
      // Values of one channel lie a whole frame apart: with 3 channels, channel 1 reads entries 1,
      // 4, 7 and so on.
      const int32_t at = k + t * channels;
      // A product is at most 32768 * 128 = 4194304 in size, so it fits in int32; adding as
      // unsigned makes an overflowing total wrap instead of being undefined.
      sum += static_cast<uint32_t>(static_cast<int32_t>(weights[at]) * static_cast<int32_t>(x[at]));
    }
    out[k] = FinishTemporalChannel(sum, biases, k, output_scale, activation_type);
  }
}

}  // namespace

void Int16TemporalFilter(const int16_t* x, const int8_t* weights, const int32_t* biases,
                         int32_t channels, int32_t taps, int32_t output_scale,
                         int32_t activation_type, int8_t* out) {
  TemporalFilterChannels(x, weights, biases, 0, channels, taps, output_scale, activation_type,
                         out);
}

void Int8TemporalFilterChannels(const int8_t* x, const int8_t* weights, const int32_t* biases,
                                int32_t first, int32_t channels, int32_t taps,
                                int32_t output_scale, int32_t activation_type, int8_t* out) {
  TemporalFilterChannels(x, weights, biases, first, channels, taps, output_scale,
                         activation_type, out);
}

void Int8TemporalFilterPortable(const int8_t* x, const int8_t* weights, const int32_t* biases,
                                int32_t channels, int32_t taps, int32_t output_scale,
                                int32_t activation_type, int8_t* out) {
  Int8TemporalFilterChannels(x, weights, biases, 0, channels, taps, output_scale,
                             activation_type, out);
}

void Int8TemporalFilter(const int8_t* x, const int8_t* weights, const int32_t* biases,
                        int32_t channels, int32_t taps, int32_t output_scale,
                        int32_t activation_type, int8_t* out) {
#if defined(OSVI_NEON_KERNELS)
  // The two forms can give different values for the same input, so this choice affects results as
  // well as speed.
  if (CpuHasNeon()) {
    Int8TemporalFilterNeon(x, weights, biases, channels, taps, output_scale, activation_type,
                           out);
    return;
  }
#endif
  Int8TemporalFilterPortable(x, weights, biases, channels, taps, output_scale, activation_type,
                             out);
}

}  // namespace osvi
