/*
 * Splits a fuzz input into leading parameters and an aligned remainder, and makes the fixed
 * signals. The Take functions advance the caller's pointer and shrink its size together, so calls
 * must follow the input's layout. The signals are built on first use and shared by later runs.
 */
#include "speech/osvi/fuzz/fuzz_input.h"

#include <cstdlib>
#include <cstring>

namespace osvi_fuzz {

int32_t TakeInt32(const uint8_t** data, size_t* size) {
  // A short tail is used up whole, so later reads also see an empty input.
  if (*size < 4) {
    *data += *size;
    *size = 0;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | (*data)[i];
  *data += 4;
  *size -= 4;
  return static_cast<int32_t>(v);
}

int32_t TakeSampleRate(const uint8_t** data, size_t* size) {
  static const int32_t kRates[] = {16000, 8000, 44100, 48000};
  if (*size == 0) return kRates[0];
  // Byte 7 gives 7 % 5 = 2, hence 44100; 4 and 9 both lead to a raw rate.
  const uint8_t choice = (*data)[0] % 5;
  ++*data;
  --*size;
  return choice < 4 ? kRates[choice] : TakeInt32(data, size);
}

// aligned_alloc wants a multiple of 16: 17 bytes allocate 48, and none still allocate 16.
AlignedCopy::AlignedCopy(const uint8_t* data, size_t size)
    : data_(static_cast<uint8_t*>(std::aligned_alloc(16, (size + 15) / 16 * 16 + 16))),
      size_(size) {
  if (size > 0) std::memcpy(data_, data, size);
}

AlignedCopy::~AlignedCopy() { std::free(data_); }

const std::vector<int16_t>& ToneRun() {
  static const std::vector<int16_t> run = [] {
    std::vector<int16_t> samples(8000, 0);
    for (size_t i = 1600; i < 6400; ++i) {
      const int32_t phase = static_cast<int32_t>(i % 16);
      // Phase 0 gives -8, phase 4 gives 0, phase 8 the peak 8 and phase 12 again 0.
      const int32_t triangle = phase < 8 ? phase * 2 - 8 : 24 - phase * 2;  // -8 .. 8
      samples[i] = static_cast<int16_t>(triangle * 1000);
    }
    return samples;
  }();
  return run;
}

const EchoScene& Echo() {
  static const EchoScene scene = [] {
    EchoScene s;
    uint32_t lcg = 17;
    s.reference.resize(4000);
    for (int16_t& x : s.reference) {
      lcg = lcg * 1664525u + 1013904223u;
      // The remainder is 0 to 16000, so samples lie within -8000 to 8000.
      x = static_cast<int16_t>(static_cast<int32_t>(lcg >> 16) % 16001 - 8000);
    }
    s.mixed.assign(50, 0);
    s.mixed.insert(s.mixed.end(), s.reference.begin(), s.reference.end() - 450);
    return s;
  }();
  return scene;
}

}  // namespace osvi_fuzz
