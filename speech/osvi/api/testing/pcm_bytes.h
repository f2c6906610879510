// 16-bit little-endian PCM as the byte arrays the JNI methods take, and
// back, for tests that feed audio through Java byte arrays.
#ifndef OSVI_API_TESTING_PCM_BYTES_H_
#define OSVI_API_TESTING_PCM_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace osvi_testing {

// Two bytes per sample, low byte first.
std::vector<int8_t> PcmBytes(const std::vector<int16_t>& samples);

// `count` samples read from `bytes` starting at byte `from_byte`.
std::vector<int16_t> PcmSamples(const std::vector<int8_t>& bytes, size_t from_byte, size_t count);

}  // namespace osvi_testing

#endif  // OSVI_API_TESTING_PCM_BYTES_H_
