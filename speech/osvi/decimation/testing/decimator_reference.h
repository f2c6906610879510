// Direct-form reference filters for the decimator's tests: each conversion
// computed over a whole signal at once, straight from the filter formulas,
// in 64-bit arithmetic with explicit clamps.
#ifndef OSVI_DECIMATION_TESTING_DECIMATOR_REFERENCE_H_
#define OSVI_DECIMATION_TESTING_DECIMATOR_REFERENCE_H_

#include <cstdint>
#include <vector>

namespace osvi_testing {

using Signal = std::vector<int16_t>;

inline int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// x[n], zero before the start of the signal.
inline int64_t At(const Signal& x, int64_t n) { return n < 0 ? 0 : x[static_cast<size_t>(n)]; }

// Window k starts at x[2k] with no zeros before the signal, so fewer than 15 samples give nothing
// and 17 give two outputs.
inline Signal Reference16kTo8k(const Signal& x) {
  static const int64_t h[15] = {-8, 0, 16, 0, -25, 0, 81, 128, 81, 0, -25, 0, 16, 0, -8};
  Signal y;
  for (int64_t k = 0; 2 * k + 14 < static_cast<int64_t>(x.size()); ++k) {
    int64_t sum = 0;
    for (int j = 0; j < 15; ++j) sum += h[j] * At(x, 2 * k + j);
    y.push_back(static_cast<int16_t>(Clamp(sum / 256, -32767, 32767)));
  }
  return y;
}

// The phases alternate, and the signal can end after either one: 4 samples give A, B and A,
// because the second B would need x[5].
inline Signal Reference24kTo16k(const Signal& x) {
  static const int64_t a[9] = {16, -4, -32, 71, 168, 71, -32, -4, 16};
  static const int64_t b[10] = {8, 6, -18, 20, 119, 119, 20, -18, 6, 8};
  const int64_t n = static_cast<int64_t>(x.size());
  Signal y;
  for (int64_t k = 0;; ++k) {
    if (3 * k >= n) break;  // phase A reads up to x[3k]
    int64_t sum = 0;
    for (int j = 0; j < 9; ++j) sum += a[j] * At(x, 3 * k - 8 + j);
    // The lower limit is -32768 in both phases, while the other references stop at -32767.
    y.push_back(static_cast<int16_t>(Clamp(sum / 256, -32768, 32767)));
    if (3 * k + 2 >= n) break;  // phase B reads up to x[3k + 2]
    sum = 0;
    for (int j = 0; j < 10; ++j) sum += b[j] * At(x, 3 * k - 7 + j);
    y.push_back(static_cast<int16_t>(Clamp(sum / 256, -32768, 32767)));
  }
  return y;
}

// Also reports each output's phase and the read position's advance after it.
inline Signal Reference44kTo16k(const Signal& x, std::vector<int>* phases = nullptr,
                                std::vector<int>* advances = nullptr) {
  static const int64_t c[10][6] = {
      {19, 33, 37, 34, 20, 1}, {17, 32, 36, 34, 22, 3}, {15, 30, 36, 35, 23, 5},
      {13, 29, 36, 35, 24, 7}, {11, 27, 36, 35, 26, 9}, {9, 26, 35, 36, 27, 11},
      {7, 24, 35, 36, 29, 13}, {5, 23, 35, 36, 30, 15}, {3, 22, 34, 37, 31, 17},
      {1, 20, 34, 37, 33, 19}};
  // Two zeros precede the pre-filtered values, so the first six-value window is complete after
  // four input samples.
  std::vector<int64_t> u = {0, 0};
  int64_t v1 = 0, v2 = 0;
  for (int16_t s : x) {
    const int64_t v = v1 + 64 * s - (9 * v2) / 16;  // truncating division
    u.push_back(v);
    v2 = v1;
    v1 = v;
  }
  Signal y;
  int64_t i = 0;
  int phase = 0;
  while (i + 6 <= static_cast<int64_t>(u.size())) {
    int64_t sum = 0;
    for (int j = 0; j < 6; ++j) sum += c[phase >> 4][j] * u[static_cast<size_t>(i + j)];
    int64_t out;
    // The limits are 32767 * 16384 - 1 and -32766 * 16384. Sums past them would floor to 32767 or
    // more, or to -32767 or less, so the clamp joins the normal range without a jump.
    if (sum > 536854527) {
      out = 32767;
    } else if (sum < -536838144) {
      out = -32767;
    } else {
      // Plain division would round negative sums towards zero: -1 has to give -1, as the filter's
      // arithmetic shift does, and not 0.
      out = sum >= 0 ? sum / 16384 : -((-sum + 16383) / 16384);  // floor
    }
    y.push_back(static_cast<int16_t>(out));
    if (phases) phases->push_back(phase);
    // From 0 the phase runs 121, 82, 43, 4, 125 with steps 2, 3, 3, 3, 2. It stays within 0 ..
    // 159, so phase >> 4 always picks one of the ten rows.
    const int step = phase >= 39 ? 3 : 2;
    phase = step == 3 ? phase - 39 : phase + 121;
    if (advances) advances->push_back(step);
    i += step;
  }
  return y;
}

inline Signal Reference48kTo16k(const Signal& x) {
  static const int64_t g[17] = {512,  512,  0,    -751, -1088, 0, 2305, 4837, 5868,
                                4837, 2305, 0, -1088, -751, 0,  512,  512};
  Signal y;
  // Window k ends at x[3k + 2], and the first one reads 14 zeros before the signal: 5 samples give
  // one output, 6 give two.
  for (int64_t k = 0; 3 * k + 2 < static_cast<int64_t>(x.size()); ++k) {
    int64_t sum = 0;
    for (int j = 0; j < 17; ++j) sum += g[j] * At(x, 3 * k - 14 + j);
    y.push_back(static_cast<int16_t>(Clamp(sum / 16384, -32767, 32767)));
  }
  return y;
}

// The caller must ensure that pos + 6 lies inside the signal, since At only guards indexes below
// zero. The taps at pos + 1 and pos + 5 are zero. The rest sum to 8191, just under the divisor, so
// a constant 1000 comes out as 999 after truncation.
inline int16_t SevenTap(const Signal& x, int64_t pos) {
  const int64_t sum = -258 * At(x, pos) + 2325 * At(x, pos + 2) + 4057 * At(x, pos + 3) +
                      2325 * At(x, pos + 4) - 258 * At(x, pos + 6);
  return static_cast<int16_t>(Clamp(sum / 8192, -32767, 32767));
}

inline Signal ReferenceHalving(const Signal& x) {
  Signal y;
  // The window is seven samples wide and moves by two, so 8 samples give one output and 9 give
  // two.
  for (int64_t k = 0; 2 * k + 6 < static_cast<int64_t>(x.size()); ++k) y.push_back(SevenTap(x, 2 * k));
  return y;
}

// With 3/2 the accumulator c goes 1, 0, 1, 0 and the windows start at 0, 1, 3, 4, 6: three inputs
// for every two outputs. One subtraction keeps c below the denominator as long as the ratio is at
// most 2.
inline Signal ReferenceFraction(const Signal& x, int64_t numerator, int64_t denominator) {
  Signal y;
  int64_t pos = 0, c = 0;
  while (pos + 6 < static_cast<int64_t>(x.size())) {
    y.push_back(SevenTap(x, pos));
    c += numerator - denominator;
    if (c >= denominator) {
      c -= denominator;
      pos += 2;
    } else {
      pos += 1;
    }
  }
  return y;
}

// The cascade: the fractional stage (when denominator is not 0), then the
// halvings.
inline Signal ReferenceCascade(const Signal& x, int64_t numerator, int64_t denominator,
                               int halvings) {
  Signal y = denominator != 0 ? ReferenceFraction(x, numerator, denominator) : x;
  // Each pass filters the whole result of the one before, so its output is at most half as long.
  for (int h = 0; h < halvings; ++h) y = ReferenceHalving(y);
  return y;
}

// The reference of a whole conversion by its mode (0 .. 4: 16000 -> 8000,
// 24000 -> 16000, 44100 -> 16000, 48000 -> 16000, the cascade) and, for
// the cascade, its fractional ratio and halvings.
inline Signal ReferenceForMode(int mode, int64_t numerator, int64_t denominator, int halvings,
                               const Signal& x) {
  switch (mode) {
    case 0: return Reference16kTo8k(x);
    case 1: return Reference24kTo16k(x);
    case 2: return Reference44kTo16k(x);
    case 3: return Reference48kTo16k(x);
    default: return ReferenceCascade(x, numerator, denominator, halvings);
  }
}

}  // namespace osvi_testing

#endif  // OSVI_DECIMATION_TESTING_DECIMATOR_REFERENCE_H_
