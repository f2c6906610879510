// Test signals as 16-bit PCM, made with integer arithmetic or exact tables
// so that every target gets the same samples.
#ifndef TESTING_SIGNALS_H_
#define TESTING_SIGNALS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace osvi_testing {

// `samples` of silence.
std::vector<int16_t> Silence(size_t samples);

// `samples` of a sine with 16 samples per period (1 kHz at 16 kHz).
std::vector<int16_t> Tone(size_t samples, int16_t amplitude = 8000);

struct ToneBurst {
  size_t start;   // first sample
  size_t length;  // samples
  int16_t amplitude = 8000;
  int32_t period = 16;  // samples per cycle: 16 is 1 kHz at 16 kHz
};

// `samples` of silence with triangle-wave bursts added.
std::vector<int16_t> ToneBursts(size_t samples, const std::vector<ToneBurst>& bursts);

}  // namespace osvi_testing

#endif  // TESTING_SIGNALS_H_
