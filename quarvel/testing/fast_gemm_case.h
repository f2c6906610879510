// One fast-path product for the tests: operands that end at protected pages,
// a result with sentinels around and between its rows, and the oracle's
// answer to compare with.
#ifndef QUARVEL_TESTING_FAST_GEMM_CASE_H_
#define QUARVEL_TESTING_FAST_GEMM_CASE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "quarvel/testing/guarded_buffer.h"

namespace quarvel_testing {

class FastGemmCase {
 public:
  // lhs rows x depth and rhs cols x depth of bytes from `seed`; the result
  // rows are result_stride (>= cols) floats apart.
  FastGemmCase(int32_t rows, int32_t cols, int32_t depth, int32_t lhs_offset, int32_t rhs_offset,
               float scale, int32_t result_stride, uint32_t seed);

  const uint8_t* lhs() const { return lhs_.data(); }
  const uint8_t* rhs() const { return rhs_.data(); }
  // The first result float; kSentinel everywhere until written.
  float* result() { return result_.data() + kMargin; }

  // The floats around and between the rows that must stay kSentinel, and
  // the oracle's values in the window; empty when all match, else the
  // first mismatches.
  std::vector<std::string> Mismatches() const;

  int32_t rows, cols, depth, lhs_offset, rhs_offset, result_stride;
  float scale;

  static constexpr float kSentinel = -7777.0f;

 private:
  static constexpr int32_t kMargin = 5;
  GuardedBuffer lhs_;
  GuardedBuffer rhs_;
  std::vector<float> result_;
};

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTING_FAST_GEMM_CASE_H_
