/*
 * Runs real int16 transforms through kissfft, with arrays and configuration taken from a
 * MemoryArena. A checked length recorded in FftData goes to the init of one direction, which sizes
 * the arrays and builds the matching configuration. The run functions then read the state's input
 * and write its output in place, so a state is usable only after its init returned non-null.
 * Resetting clears the two arrays and keeps the configuration, so no new init is needed.
 */
#include "speech/osvi/math/fft.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "third_party/kissfft/kiss_fftr_s16.h"

namespace osvi {

// The run functions cast ComplexInt16 arrays to kiss_fft_cpx, so both layouts must agree; a
// kissfft built for another scalar type stops compilation here.
static_assert(sizeof(kiss_fft_scalar) == sizeof(int16_t), "kissfft must be the int16 build");
static_assert(sizeof(kiss_fft_cpx) == sizeof(ComplexInt16), "bin layout must match kissfft");
static_assert(offsetof(kiss_fft_cpx, r) == offsetof(ComplexInt16, real), "real part first");
static_assert(offsetof(kiss_fft_cpx, i) == offsetof(ComplexInt16, imag), "imaginary part second");

namespace {

constexpr size_t kAlign = 16;

// Refuses sizes kissfft cannot take (odd) and sizes the wrappers do not
// offer (non-powers of two, whose generic butterflies allocate per call, and
// lengths whose memory would overflow), with a line on standard error.
int CheckFftSize(int32_t n) {
  // Odd lengths, negative ones included, get their own message. Zero is even and falls to the next
  // check.
  if (n % 2 != 0) {
    std::fprintf(stderr, "Real FFT optimization must be even.\n");
    return 0;
  }
  if (!IsValidFftSize(n)) {
    std::fprintf(stderr, "FFT size %d is not a power of two between 2 and %d.\n",
                 static_cast<int>(n), static_cast<int>(kMaxFftSize));
    return 0;
  }
  return 1;
}

// Uses the caller's record when there is one, otherwise takes one from the arena; null means the
// arena failed.
template <typename T>
T* RecordOrNew(T* given, MemoryArena* arena) {
  if (given != nullptr) return given;
  return static_cast<T*>(ArenaAlloc(arena, kAlign, sizeof(T), 1));
}

// Asks kissfft for the configuration length, allocates it from the arena in
// int16 units and builds the configuration there. Null on failure.
int16_t* BuildConfiguration(int32_t n, int inverse, int32_t* state_size, MemoryArena* arena) {
  size_t bytes = 0;
  // With null memory kissfft builds nothing and only reports the bytes it needs.
  kiss_fftr_alloc(n, inverse, nullptr, &bytes);
  if (bytes == 0) {
    std::fprintf(stderr, "FFT configuration of size %d could not be sized.\n",
                 static_cast<int>(n));
    return nullptr;
  }
  // Rounded up so an odd byte count still fits: 273 bytes take 137 units.
  const int64_t units = (static_cast<int64_t>(bytes) + 1) / 2;
  int16_t* memory = nullptr;
  if (!AllocArrayOf<int16_t>(0, units, 1, kAlign, &memory, arena)) return nullptr;
  size_t length = static_cast<size_t>(units) * 2;
  // kissfft builds in the memory it is given and returns that address, or null when the length is
  // too small.
  if (kiss_fftr_alloc(n, inverse, memory, &length) != reinterpret_cast<kiss_fftr_cfg>(memory)) {
    std::fprintf(stderr, "FFT configuration of size %d could not be built.\n",
                 static_cast<int>(n));
    return nullptr;
  }
  *state_size = static_cast<int32_t>(units);
  return memory;
}

kiss_fftr_cfg Configuration(int16_t* state) { return reinterpret_cast<kiss_fftr_cfg>(state); }

// The part both directions share: the checks, the record, the sizes and the
// configuration. `alloc_buffers` takes the direction's two arrays.
template <typename State, typename AllocBuffers>
State* InitTransformState(const FftData* data, State* state, int inverse, MemoryArena* arena,
                          AllocBuffers alloc_buffers) {
  if (data == nullptr) {
    std::fprintf(stderr, "FFT data is missing.\n");
    return nullptr;
  }
  const int32_t n = data->fft_size;
  if (!CheckFftSize(n)) return nullptr;
  // From here on a failure can leave the record partly filled, so callers must go by the returned
  // pointer, not by the fields.
  state = RecordOrNew(state, arena);
  if (state == nullptr) return nullptr;
  state->fft_size = n;
  // The spectrum of real input is conjugate symmetric, so bins 0 to n / 2 are enough: 257 for a
  // length of 512.
  state->num_bins = n / 2 + 1;
  // Runs after both sizes are stored, because the callbacks size their arrays from them.
  if (!alloc_buffers(state)) return nullptr;
  state->state = BuildConfiguration(n, inverse, &state->state_size, arena);
  return state->state != nullptr ? state : nullptr;
}

}  // namespace

// A power of two has one bit set, which n - 1 clears: 512 & 511 is 0, but 384 & 383 is 256. Zero
// would pass that test, so the lower bound is needed.
int IsValidFftSize(int32_t n) { return n >= 2 && n <= kMaxFftSize && (n & (n - 1)) == 0; }

FftData* InitFftData(int32_t fft_size, FftData* data, MemoryArena* arena) {
  if (!CheckFftSize(fft_size)) return nullptr;
  data = RecordOrNew(data, arena);
  if (data == nullptr) return nullptr;
  data->fft_size = fft_size;
  return data;
}

FftState* InitFftState(const FftData* data, FftState* state, MemoryArena* arena) {
  return InitTransformState(data, state, /*inverse=*/0, arena, [arena](FftState* s) {
    return AllocArrayOf<int16_t>(0, s->fft_size, 1, kAlign, &s->input, arena) &&
           AllocArrayOf<ComplexInt16>(0, s->num_bins, 1, kAlign, &s->output, arena);
  });
}

IfftState* InitIfftState(const FftData* data, IfftState* state, MemoryArena* arena) {
  // The array sizes are swapped against the forward direction: bins go in and samples come out.
  return InitTransformState(data, state, /*inverse=*/1, arena, [arena](IfftState* s) {
    return AllocArrayOf<ComplexInt16>(0, s->num_bins, 1, kAlign, &s->input, arena) &&
           AllocArrayOf<int16_t>(0, s->fft_size, 1, kAlign, &s->output, arena);
  });
}

void RunFft(FftState* state) {
  kiss_fftr(Configuration(state->state), state->input,
            reinterpret_cast<kiss_fft_cpx*>(state->output));
}

void RunIfft(IfftState* state) {
  kiss_fftri(Configuration(state->state), reinterpret_cast<const kiss_fft_cpx*>(state->input),
             state->output);
}

void ResetFftState(FftState* state) {
  std::memset(state->output, 0, static_cast<size_t>(state->num_bins) * sizeof(ComplexInt16));
  std::memset(state->input, 0, static_cast<size_t>(state->fft_size) * sizeof(int16_t));
}

void ResetIfftState(IfftState* state) {
  std::memset(state->input, 0, static_cast<size_t>(state->num_bins) * sizeof(ComplexInt16));
  std::memset(state->output, 0, static_cast<size_t>(state->fft_size) * sizeof(int16_t));
}

}  // namespace osvi
