#include "speech/osvi/decimation/ratio_approximation.h"

#include <cmath>

#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

float QuotientError(int64_t p, int64_t q, float x) {
  return std::fabs(static_cast<float>(p) / static_cast<float>(q) - x);
}

}  // namespace

void ApproximateRatio(float x, int64_t max_denominator, int64_t* numerator,
                      int64_t* denominator) {
  const int64_t q_max = max_denominator < 1 ? 1 : max_denominator;
  const int64_t a0 = SaturatingToInt64(std::trunc(x));
  if (static_cast<float>(a0) == x) {
    *numerator = a0;
    *denominator = 1;
    return;
  }
  // Convergents p_(k-1)/q_(k-1) and p_k/q_k, starting from 1/0 and a0/1.
  int64_t p_prev = 1, q_prev = 0;
  int64_t p = a0, q = 1;
  float r = x;
  int64_t a = a0;
  for (;;) {
    // A term equal to its remainder ends the expansion: p/q is exact.
    if (static_cast<float>(a) == r) break;
    r = 1.0f / (r - static_cast<float>(a));
    // A remainder left in float is below 2^24, so the term fits easily.
    a = SaturatingToInt64(std::trunc(r));
    const int64_t p_next = a * p + p_prev;
    const int64_t q_next = a * q + q_prev;
    if (q_next > q_max) break;
    p_prev = p;
    q_prev = q;
    p = p_next;
    q = q_next;
  }
  // The largest semiconvergent whose denominator still fits.
  const uint64_t n = static_cast<uint64_t>(q_max - q_prev) / static_cast<uint64_t>(q);
  const int64_t p_semi = p_prev + static_cast<int64_t>(n) * p;
  const int64_t q_semi = q_prev + static_cast<int64_t>(n) * q;
  if (QuotientError(p_semi, q_semi, x) < QuotientError(p, q, x)) {
    *numerator = p_semi;
    *denominator = q_semi;
  } else {
    *numerator = p;
    *denominator = q;
  }
}

}  // namespace osvi
