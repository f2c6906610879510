// A small seeded generator that gives the same numbers on every platform,
// for test signals and random test arguments.
#ifndef TESTING_LCG_H_
#define TESTING_LCG_H_

#include <cstdint>

namespace osvi_testing {

class Lcg {
 public:
  explicit Lcg(uint32_t seed) : s_(seed) {}
  // 24 random bits.
  uint32_t Next() {
    s_ = s_ * 1664525u + 1013904223u;
    return s_ >> 8;
  }
  // In 0 .. n - 1 (n > 0).
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint32_t s_;
};

}  // namespace osvi_testing

#endif  // TESTING_LCG_H_
