// A table that stands in for a smooth function of an unsigned 32-bit argument
// with 16-bit results: one quadratic per octave of the argument, evaluated in
// integer arithmetic. The front end's per-channel gain normalisation uses it
// so that no power function runs per channel and frame.
#ifndef OSVI_FRONTEND_GAIN_LUT_H_
#define OSVI_FRONTEND_GAIN_LUT_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"

namespace osvi {

// Entries of a gain table: f(0), f(1), then for every bit length n = 2 .. 32
// the coefficients y0, a1, a2 at 4n - 6, 4n - 5, 4n - 4 (slot 4n - 3 unused).
constexpr int32_t kGainLutSize = 125;

// The function a table is built over.
typedef int16_t (*GainFunction)(uint32_t x, const void* params);

// Parameters of PcanGainFunction.
struct PcanGainParams {
  float strength;
  float offset;
  int32_t input_shift;   // s: the argument is divided by 2^s first
  int32_t output_shift;  // g: the result is multiplied by 2^g
};

// f(x) = 2^g * powf(x / 2^s + offset, -strength) in single precision,
// 32767 above 32767, else rounded half up. Powers of two of any sign are
// exact float scalings (a negative s multiplies the argument). A result the
// float arithmetic cannot give (NaN) yields 0.
int16_t PcanGainFunction(uint32_t x, const void* params);

// Fills `table` (or, when it is null, 250 bytes from the arena) with the
// quadratics of `function` and sets *size to kGainLutSize. Fails with null
// and a line on standard error when a given table has fewer than
// kGainLutSize entries, when the arena fails, or when a coefficient does not
// fit in 16 bits (the function changes too fast within one octave).
int16_t* BuildGainLut(GainFunction function, const void* params, int16_t* table, int32_t* size,
                      MemoryArena* arena);

// The table's value at x: exact at x <= 2 and at every octave start, the
// octave's quadratic in between, truncated to 16 bits (an overshooting
// quadratic wraps) and returned sign-extended.
int32_t EvalGainLut(uint32_t x, const int16_t* table);

}  // namespace osvi

#endif  // OSVI_FRONTEND_GAIN_LUT_H_
