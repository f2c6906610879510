// Reproducible operand bytes for the tests, the same on every platform (the
// standard fixes minstd_rand's sequence).
#ifndef QUARVEL_TESTING_TEST_BYTES_H_
#define QUARVEL_TESTING_TEST_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quarvel_testing {

class ByteSource {
 public:
  explicit ByteSource(uint32_t seed) : engine_(seed + 1) {}
  // 31 bits.
  uint32_t Next() { return static_cast<uint32_t>(engine_()); }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(Next() >> 7);
    return bytes;
  }

 private:
  std::minstd_rand engine_;
};

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTING_TEST_BYTES_H_
