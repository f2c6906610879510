/*
 * Builds the operands of one product and judges what was written to its result. The constructor
 * fills both operands from the seed and the result with sentinels; the code under test then writes
 * through result(), and Mismatches() recomputes the answer from the same operands.
 */
#include "quarvel/testing/fast_gemm_case.h"

#include <sstream>
#include <string>

#include "quarvel/testing/gemm_oracle.h"
#include "quarvel/testing/test_bytes.h"

namespace quarvel_testing {
namespace {

size_t ProductBytes(int32_t a, int32_t b) {
  // A zero or negative size gives an empty buffer; cast directly, a negative one would become a
  // huge size_t.
  return a > 0 && b > 0 ? static_cast<size_t>(a) * static_cast<size_t>(b) : 0;
}

}  // namespace

FastGemmCase::FastGemmCase(int32_t rows_, int32_t cols_, int32_t depth_, int32_t lhs_offset_,
                           int32_t rhs_offset_, float scale_, int32_t result_stride_,
                           uint32_t seed)
    : rows(rows_),
      cols(cols_),
      depth(depth_),
      lhs_offset(lhs_offset_),
      rhs_offset(rhs_offset_),
      result_stride(result_stride_),
      scale(scale_),
      lhs_(ProductBytes(rows_, depth_)),
      rhs_(ProductBytes(cols_, depth_)),
      result_(ProductBytes(rows_ > 0 ? rows_ : 1, result_stride_ > 0 ? result_stride_ : 1) +
                  2 * kMargin,
              kSentinel) {
  // One source feeds both operands, so the lhs must be drawn first for a seed to keep its bytes.
  ByteSource source(seed);
  const std::vector<uint8_t> a = source.Bytes(lhs_.size());
  const std::vector<uint8_t> b = source.Bytes(rhs_.size());
  lhs_.CopyFrom(a.data());
  rhs_.CopyFrom(b.data());
}

std::vector<std::string> FastGemmCase::Mismatches() const {
  // The oracle overwrites just the window, so a stray write into a margin or row gap differs from
  // the sentinel here.
  std::vector<float> expected(result_.size(), kSentinel);
  if (rows > 0 && cols > 0) {
    NaiveFastGemm(lhs_.data(), rhs_.data(), rows, cols, depth, lhs_offset, rhs_offset, scale,
                  expected.data() + kMargin, result_stride);
  }
  std::vector<std::string> mismatches;
  for (size_t k = 0; k < expected.size() && mismatches.size() < 5; ++k) {
    if (result_[k] == expected[k]) continue;
    std::ostringstream text;
    // Position relative to result(): with stride 10, k = 17 is at 12, row 1, column 2. The leading
    // margin reports row -1.
    const long at = static_cast<long>(k) - kMargin;
    text << "float " << at << " (row " << (at >= 0 ? at / result_stride : -1) << ", column "
         << (at >= 0 ? at % result_stride : at) << "): " << result_[k] << ", expected "
         << expected[k];
    mismatches.push_back(text.str());
  }
  return mismatches;
}

}  // namespace quarvel_testing
