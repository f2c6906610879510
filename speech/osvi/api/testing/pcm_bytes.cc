/*
 * Converts with shifts and masks, so the byte order does not depend on the host, and aborts on a
 * read past the end.
 */
#include "speech/osvi/api/testing/pcm_bytes.h"

#include <cstdio>
#include <cstdlib>

namespace osvi_testing {

std::vector<int8_t> PcmBytes(const std::vector<int16_t>& samples) {
  std::vector<int8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // For example, -2 becomes 0xFFFE and is stored as 0xFE, 0xFF.
    const uint16_t u = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<int8_t>(u & 0xff);
    bytes[2 * i + 1] = static_cast<int8_t>(u >> 8);
  }
  return bytes;
}

std::vector<int16_t> PcmSamples(const std::vector<int8_t>& bytes, size_t from_byte, size_t count) {
  // Dividing the bytes left avoids the overflow of doubling `count`: 7 bytes read from byte 3
  // leave 4, so 2 samples at most.
  if (from_byte > bytes.size() || count > (bytes.size() - from_byte) / 2) {
    std::fprintf(stderr, "PcmSamples misuse: %zu samples from byte %zu of %zu\n", count, from_byte,
                 bytes.size());
    std::abort();
  }
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t lo = static_cast<uint8_t>(bytes[from_byte + 2 * i]);
    const uint8_t hi = static_cast<uint8_t>(bytes[from_byte + 2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

}  // namespace osvi_testing
