/*
 * Wraps kissfft's float real transforms so that every buffer and the configuration come from a
 * MemoryArena. Building a state first asks kissfft for its configuration size, then takes that
 * many words from the arena and has kissfft build the configuration inside them. The run functions
 * pass those words back to kissfft as its configuration pointer, so a state must have been built
 * successfully before it is run or reset. A conversion from 16-bit samples to float stands beside
 * them.
 */
#include "speech/osvi/echo_canceller/float_fft.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "third_party/kissfft/kiss_fftr_f32.h"

namespace osvi {
namespace {

// The run functions cast ComplexFloat arrays to kissfft's own complex type without copying. These
// checks stop the build if the sizes ever part; they do not check the order of the real and
// imaginary fields.
static_assert(sizeof(ComplexFloat) == sizeof(kiss_fft_cpx), "complex layouts differ");
static_assert(sizeof(kiss_fft_scalar) == sizeof(float), "not the float build of kissfft");

template <typename T>
T* RecordOrAlloc(T* record, MemoryArena* arena) {
  if (record != nullptr) return record;
  return static_cast<T*>(ArenaAlloc(arena, 16, sizeof(T), 1));
}

// Asks kissfft how many bytes its configuration takes, in whole 32-bit words;
// 0 when kissfft refuses the size.
int32_t ConfigWords(int32_t fft_size, int inverse) {
  // The real transform splits into a complex one of half the size.
  if (fft_size <= 0 || (fft_size & 1) != 0) {
    std::fprintf(stderr, "Float FFT size %d is not a positive even number.\n", fft_size);
    return 0;
  }
  // With no memory and a length of 0, kissfft builds nothing and only writes the bytes it needs,
  // so a size it refuses leaves the 0 in place.
  size_t bytes = 0;
  kiss_fftr_alloc(fft_size, inverse, nullptr, &bytes);
  if (bytes == 0) return 0;
  // Rounds up to whole words: 10 bytes give (10 + 3) / 4 = 3 words.
  return static_cast<int32_t>((bytes + sizeof(uint32_t) - 1) / sizeof(uint32_t));
}

// Builds kissfft's configuration inside `words`; 1 on success.
int BuildConfig(int32_t fft_size, int inverse, uint32_t* words, int32_t num_words) {
  // kissfft builds in place only when the length it is given covers its need, which the rounding
  // up in ConfigWords ensures.
  size_t bytes = static_cast<size_t>(num_words) * sizeof(uint32_t);
  return kiss_fftr_alloc(fft_size, inverse, words, &bytes) != nullptr;
}

}  // namespace

FloatFftData* InitFloatFftData(int32_t fft_size, FloatFftData* data, MemoryArena* arena) {
  data = RecordOrAlloc(data, arena);
  if (data == nullptr) return nullptr;
  data->fft_size = fft_size;
  return data;
}

FloatFftState* AllocFloatFftState(int32_t fft_size, FloatFftState* state, MemoryArena* arena) {
  // The size is settled before the arena is touched, so a refused length takes no arena memory.
  const int32_t words = ConfigWords(fft_size, 0);
  if (words == 0) return nullptr;
  state = RecordOrAlloc(state, arena);
  if (state == nullptr) return nullptr;
  state->fft_size = fft_size;
  state->num_bins = fft_size / 2 + 1;
  state->state_size = words;
  if (!AllocArrayOf(0, fft_size, 1, 16, &state->input, arena) ||
      !AllocArrayOf(0, state->num_bins, 1, 16, &state->output, arena) ||
      !AllocArrayOf(0, words, 1, 16, &state->state, arena)) {
    return nullptr;
  }
  if (!BuildConfig(fft_size, 0, state->state, words)) return nullptr;
  return state;
}

FloatIfftState* AllocFloatIfftState(int32_t fft_size, FloatIfftState* state, MemoryArena* arena) {
  const int32_t words = ConfigWords(fft_size, 1);
  if (words == 0) return nullptr;
  state = RecordOrAlloc(state, arena);
  if (state == nullptr) return nullptr;
  state->num_bins = fft_size / 2 + 1;
  state->fft_size = fft_size;
  state->state_size = words;
  if (!AllocArrayOf(0, state->num_bins, 1, 16, &state->input, arena) ||
      !AllocArrayOf(0, fft_size, 1, 16, &state->output, arena) ||
      !AllocArrayOf(0, words, 1, 16, &state->state, arena)) {
    return nullptr;
  }
  if (!BuildConfig(fft_size, 1, state->state, words)) return nullptr;
  return state;
}

void RunFloatFft(FloatFftState* state) {
  kiss_fftr(reinterpret_cast<kiss_fftr_cfg>(state->state), state->input,
            reinterpret_cast<kiss_fft_cpx*>(state->output));
}

void RunFloatIfft(FloatIfftState* state) {
  kiss_fftri(reinterpret_cast<kiss_fftr_cfg>(state->state),
             reinterpret_cast<const kiss_fft_cpx*>(state->input), state->output);
}

void ResetFloatFftState(FloatFftState* state) {
  std::memset(state->input, 0, sizeof(float) * static_cast<size_t>(state->fft_size));
  std::memset(state->output, 0, sizeof(ComplexFloat) * static_cast<size_t>(state->num_bins));
}

void ResetFloatIfftState(FloatIfftState* state) {
  std::memset(state->input, 0, sizeof(ComplexFloat) * static_cast<size_t>(state->num_bins));
  std::memset(state->output, 0, sizeof(float) * static_cast<size_t>(state->fft_size));
}

void Int16ToFloat(const int16_t* samples, int32_t count, float divisor, int clamp, float* out) {
  for (int32_t i = 0; i < count; ++i) {
    float v = static_cast<float>(samples[i]) / divisor;
    if (clamp) {
      // With a divisor of 32767, the sample -32768 gives about -1.00003, which the clamp brings
      // back to -1.
      if (v > 1.0f) v = 1.0f;
      if (v < -1.0f) v = -1.0f;
    }
    out[i] = v;
  }
}

}  // namespace osvi
