#include "speech/qel/utils/quantized_matmul.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quarvel/gemm_entry.h"
#include "quarvel/testing/gemm_oracle.h"
#include "quarvel/testing/guarded_buffer.h"
#include "testing/lcg.h"
#include "speech/qel/utils/kernel_forms_test_util.h"
#include "speech/qel/utils/quantization_params.h"
#include "speech/qel/utils/quantization_utils.h"

namespace qel {
namespace {

using qel_testing::AvailableForms;
using qel_testing::FormName;
using qel_testing::KernelForm;
using qel_testing::ScopedKernelForm;
using quarvel_testing::GuardedBuffer;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSentinel = -777.0f;

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

using MatMulFn = decltype(&qel::QuantizedMatMul);
struct Build {
  const char* name;
  MatMulFn matmul;
};
const Build kPlain = {"plain build", qel::QuantizedMatMul};
const Build kNeon = {"NEON build", qel::neon::QuantizedMatMul};
const Build kBuilds[] = {kPlain, kNeon};

struct Flags {
  bool transpose_a, transpose_b, transpose_c;
};
std::vector<Flags> AllFlags() {
  std::vector<Flags> all;
  for (int bits = 0; bits < 8; ++bits) all.push_back({(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0});
  return all;
}
std::string FlagsName(Flags f) {
  return std::string("flags (") + (f.transpose_a ? "1" : "0") + (f.transpose_b ? "1" : "0") +
         (f.transpose_c ? "1" : "0") + ")";
}

// Where the product keeps each matrix: c by rows under transpose_c, A and B
// in c's order unless their own flag is set.
bool CRowMajor(Flags f) { return f.transpose_c; }
bool ARowMajor(Flags f) { return f.transpose_c != f.transpose_a; }
bool BRowMajor(Flags f) { return f.transpose_c != f.transpose_b; }

// A rows x cols matrix given row by row, stored densely in either order.
std::vector<uint8_t> Store(const std::vector<uint8_t>& logical, int rows, int cols, bool row_major) {
  std::vector<uint8_t> stored(logical.size());
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      stored[row_major ? i * cols + j : i + j * rows] = logical[i * cols + j];
    }
  }
  return stored;
}

struct Range {
  float min, max;
};

// One product with its logical operands (row by row) and ranges.
struct Problem {
  Flags flags;
  int m, n, k;
  std::vector<uint8_t> a, b;  // m x k and k x n, row by row
  Range a_range, b_range;
};

// The definition: wrapping 32-bit sums of the offset bytes (the matrix
// library's plain reference), each converted once and divided by
// scale_a x scale_b. Element (i, j) at i x n + j.
std::vector<float> OracleProduct(const Problem& p) {
  const std::vector<int32_t> sums = quarvel_testing::NaiveSums(
      true, true, p.m, p.n, p.k, p.a.data(), ProductOffsetForRange(p.a_range.min, p.a_range.max),
      p.k, p.b.data(), ProductOffsetForRange(p.b_range.min, p.b_range.max), p.n);
  const float s = QuantizationParamsForRange(p.a_range.min, p.a_range.max).scale *
                  QuantizationParamsForRange(p.b_range.min, p.b_range.max).scale;
  std::vector<float> c(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) c[i] = static_cast<float>(sums[i]) / s;
  return c;
}

// The hand-off's definition: the same sums times (range_a / 255)(range_b / 255).
std::vector<float> HandOffFormula(const Problem& p) {
  const std::vector<int32_t> sums = quarvel_testing::NaiveSums(
      true, true, p.m, p.n, p.k, p.a.data(), ProductOffsetForRange(p.a_range.min, p.a_range.max),
      p.k, p.b.data(), ProductOffsetForRange(p.b_range.min, p.b_range.max), p.n);
  const float scale = (QuantizationParamsForRange(p.a_range.min, p.a_range.max).range / 255.0f) *
                      (QuantizationParamsForRange(p.b_range.min, p.b_range.max).range / 255.0f);
  std::vector<float> c(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) c[i] = static_cast<float>(sums[i]) * scale;
  return c;
}

// Runs the product with a and b stored as the flags say, each ending at a
// protected page (an over-read faults), and c pre-filled with NaN (so an
// element that is read instead of written shows) followed by sentinels
// (which must stay). Returns c read back as element (i, j) at i x n + j.
std::vector<float> RunProduct(const Build& build, const Problem& p) {
  const Flags f = p.flags;
  const std::vector<uint8_t> a = Store(p.a, p.m, p.k, ARowMajor(f));
  const std::vector<uint8_t> b = Store(p.b, p.k, p.n, BRowMajor(f));
  GuardedBuffer guarded_a(a.size()), guarded_b(b.size());
  guarded_a.CopyFrom(a.data());
  guarded_b.CopyFrom(b.data());
  const size_t elements = static_cast<size_t>(p.m) * p.n;
  std::vector<float> c(elements + 4, kNaN);
  for (size_t i = elements; i < c.size(); ++i) c[i] = kSentinel;
  build.matmul(f.transpose_a, f.transpose_b, f.transpose_c, p.m, p.n, p.k, guarded_a.data(),
               p.a_range.min, p.a_range.max, guarded_b.data(), p.b_range.min, p.b_range.max,
               c.data());
  for (size_t i = elements; i < c.size(); ++i) EXPECT_EQ(c[i], kSentinel) << "past the end " << i;
  std::vector<float> logical(elements);
  for (int i = 0; i < p.m; ++i) {
    for (int j = 0; j < p.n; ++j) {
      logical[i * p.n + j] = c[CRowMajor(f) ? i * p.n + j : i + j * p.m];
    }
  }
  return logical;
}

std::vector<uint8_t> RandomBytes(size_t n, osvi_testing::Lcg& lcg) {
  std::vector<uint8_t> v(n);
  for (uint8_t& x : v) x = static_cast<uint8_t>(lcg.Below(256));
  return v;
}

Problem MakeProblem(Flags flags, int m, int n, int k, Range a_range, Range b_range,
                    osvi_testing::Lcg& lcg) {
  return Problem{flags, m, n, k, RandomBytes(size_t(m) * k, lcg), RandomBytes(size_t(k) * n, lcg),
                 a_range, b_range};
}

// Whether the NEON build hands this call to the matrix library.
bool HandedOff(const Build& build, Flags f, int k) {
  return build.matmul == kNeon.matmul && f.transpose_a && !f.transpose_b && !f.transpose_c &&
         k >= 8 && k <= 2048;
}

const int kDepths[] = {0, 1, 7, 8, 15, 16, 17, 33, 2048, 2049};
// The vector-times-matrix, matrix-times-vector and matrix-product cases:
// (1, 1), (1, n), (m, 1), (m, n), with m and n apart to catch an exchange.
const struct {
  int m, n;
} kShapes[] = {{1, 1}, {1, 3}, {5, 1}, {5, 3}};
// Ordinary ranges; a flat range (scale -2550 on a); offsets so large that
// the 32-bit sums wrap (at min 1000 the offset is 255000).
const struct {
  Range a, b;
} kRanges[] = {
    {{-1.5f, 2.0f}, {-0.25f, 3.0f}},
    {{0.4f, 0.4f}, {-1.0f, 1.0f}},
    {{1000.0f, 1001.0f}, {-2000.0f, -1999.5f}},
    {{-3.0f, -0.5f}, {7.0f, 7.0f}},
};

std::string CaseName(KernelForm form, const Problem& p, int range) {
  return std::string(FormName(form)) + " products, " + FlagsName(p.flags) +
         ", m " + std::to_string(p.m) + " n " + std::to_string(p.n) + " k " + std::to_string(p.k) +
         ", ranges " + std::to_string(range);
}

// Calls `check` with every problem of the table (8 flag combinations x 4
// shapes x 10 depths x 4 range pairs, random bytes) under every kernel
// form, with a trace naming the case.
template <typename Check>
void ForEveryProblem(uint32_t seed, Check check) {
  osvi_testing::Lcg lcg(seed);
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (Flags flags : AllFlags()) {
      for (const auto& shape : kShapes) {
        for (int k : kDepths) {
          for (size_t r = 0; r < sizeof(kRanges) / sizeof(kRanges[0]); ++r) {
            const Problem p = MakeProblem(flags, shape.m, shape.n, k, kRanges[r].a, kRanges[r].b, lcg);
            SCOPED_TRACE(CaseName(form, p, static_cast<int>(r)));
            check(p);
          }
        }
      }
    }
  }
}

TEST(QuantizedMatMulTest, OwnPathsMatchTheOracleBitForBit) {
  ForEveryProblem(41, [](const Problem& p) {
    const std::vector<float> expected = OracleProduct(p);
    for (const Build& build : kBuilds) {
      if (HandedOff(build, p.flags, p.k)) continue;
      SCOPED_TRACE(build.name);
      const std::vector<float> c = RunProduct(build, p);
      for (size_t i = 0; i < c.size(); ++i) {
        ASSERT_EQ(Bits(c[i]), Bits(expected[i]))
            << "element " << i << ": " << c[i] << " vs " << expected[i];
      }
    }
  });
}

TEST(QuantizedMatMulTest, TheNeonBuildHandsOffWeightsByRowsAtDepthsEightTo2048) {
  ForEveryProblem(43, [](const Problem& p) {
    const int64_t before = qel::neon::QuantizedMatMulHandOffsForTest();
    const quarvel::GemmEntryStats library = quarvel::GemmEntryStatsForTest();
    const std::vector<float> c = RunProduct(kNeon, p);
    const bool handed_off = qel::neon::QuantizedMatMulHandOffsForTest() != before;
    ASSERT_EQ(handed_off, HandedOff(kNeon, p.flags, p.k));
    if (!handed_off) return;
    // Always the library's fast path.
    EXPECT_EQ(quarvel::GemmEntryStatsForTest().fast_path_products,
              library.fast_path_products + 1);
    EXPECT_EQ(quarvel::GemmEntryStatsForTest().blocked_products, library.blocked_products);
    // Exactly the library's formula, and a few ulps from the engine's own
    // division.
    const std::vector<float> formula = HandOffFormula(p);
    const std::vector<float> own = OracleProduct(p);
    for (size_t i = 0; i < c.size(); ++i) {
      ASSERT_EQ(Bits(c[i]), Bits(formula[i])) << "element " << i;
      EXPECT_LE(std::fabs(c[i] - own[i]), 1e-6f * std::fabs(own[i]))
          << "element " << i << ": " << c[i] << " vs " << own[i];
    }
  });
}

TEST(QuantizedMatMulTest, ThePlainBuildNeverHandsOff) {
  osvi_testing::Lcg lcg(44);
  const int64_t before = qel::neon::QuantizedMatMulHandOffsForTest();
  for (int k : kDepths) {
    RunProduct(kPlain, MakeProblem({true, false, false}, 5, 3, k, kRanges[0].a, kRanges[0].b, lcg));
  }
  EXPECT_EQ(qel::neon::QuantizedMatMulHandOffsForTest(), before);
}

TEST(QuantizedMatMulTest, ProductOffsetIsTheRangesOffsetWhereTheScaleIsFinite) {
  const struct {
    Range range;
    int32_t offset;
  } cases[] = {
      {{-1.0f, 1.0f}, -128},          // roundf(-127.5)
      {{0.0f, 1.0f}, 0},
      {{1000.0f, 1001.0f}, 255000},
      {{0.4f, 0.4f}, QuantizationParamsForRange(0.4f, 0.4f).offset},  // scale -2550
      // A range of 1e-38 has an infinite scale: roundf(0 x inf) is NaN and
      // the offset converts to 0 (a plain cast would be undefined).
      {{1e-38f, 2e-38f}, 0},
      {{0.0f, 1e-38f}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProductOffsetForRange(c.range.min, c.range.max), c.offset)
        << "[" << c.range.min << ", " << c.range.max << "]";
  }
  EXPECT_TRUE(std::isinf(QuantizationParamsForRange(1e-38f, 2e-38f).scale));
}

TEST(QuantizedMatMulTest, AFlatRangeGivesTheNegativeScaleAndTheRightSign) {
  // With a_min = a_max = 0.75 every element of A stands for 0.75, so c(i, j)
  // is 0.75 times the sum of the dequantized B(l, j), up to rounding.
  osvi_testing::Lcg lcg(7);
  const int m = 4, n = 3, k = 20;
  const Range a_range{0.75f, 0.75f}, b_range{-1.0f, 2.0f};
  ASSERT_LT(QuantizationParamsForRange(a_range.min, a_range.max).scale, 0.0f);
  for (Flags flags : AllFlags()) {
    Problem p = MakeProblem(flags, m, n, k, a_range, b_range, lcg);
    // A flat range quantizes every value to 0.
    QuantizeToUint8(std::vector<float>(p.a.size(), 0.75f).data(), static_cast<int>(p.a.size()),
                    p.a.data(), a_range.min, a_range.max);
    std::vector<float> b_values(p.b.size());
    DequantizeFromUint8(p.b.data(), static_cast<int>(p.b.size()), b_range.min, b_range.max,
                        b_values.data());
    for (const Build& build : kBuilds) {
      SCOPED_TRACE(std::string(build.name) + " " + FlagsName(flags));
      const std::vector<float> c = RunProduct(build, p);
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
          double reference = 0.0;
          for (int l = 0; l < k; ++l) reference += 0.75 * b_values[l * n + j];
          EXPECT_NEAR(c[i * n + j], reference, 1e-3 * (1.0 + std::fabs(reference)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel
