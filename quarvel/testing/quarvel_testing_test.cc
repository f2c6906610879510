#include <csignal>
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "quarvel/testing/gemm_oracle.h"
#include "quarvel/testing/guarded_buffer.h"

namespace quarvel_testing {
namespace {

// A (2 x 3) and B (3 x 2) as logical matrices.
const uint8_t kA[2][3] = {{1, 2, 3}, {4, 5, 250}};
const uint8_t kB[3][2] = {{7, 0}, {8, 255}, {9, 10}};

// Stores an r x c logical matrix in the given layout with leading dimension
// ld, filling the gaps between stored rows or columns with 0xEE.
template <int R, int C>
std::vector<uint8_t> Store(const uint8_t (&m)[R][C], bool row_major, int ld) {
  std::vector<uint8_t> out(static_cast<size_t>(ld) * (row_major ? R : C), 0xEE);
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) out[row_major ? i * ld + j : i + j * ld] = m[i][j];
  }
  return out;
}

TEST(GemmOracleTest, EveryLayoutGivesTheHandComputedSums) {
  // Offsets -3 and 2: S(i, j) = sum_p (A(i,p) - 3) (B(p,j) + 2).
  const int32_t expected[2][2] = {
      {(1 - 3) * 9 + (2 - 3) * 10 + (3 - 3) * 11, (1 - 3) * 2 + (2 - 3) * 257 + (3 - 3) * 12},
      {(4 - 3) * 9 + (5 - 3) * 10 + (250 - 3) * 11, (4 - 3) * 2 + (5 - 3) * 257 + (250 - 3) * 12}};
  for (int flags = 0; flags < 8; ++flags) {
    const bool a_rm = flags & 1, b_rm = flags & 2, c_rm = flags & 4;
    SCOPED_TRACE(flags);
    const int lda = a_rm ? 5 : 4, ldb = b_rm ? 3 : 6, ldc = 3;
    const std::vector<uint8_t> a = Store(kA, a_rm, lda);
    const std::vector<uint8_t> b = Store(kB, b_rm, ldb);
    const std::vector<int32_t> sums = NaiveSums(a_rm, b_rm, 2, 2, 3, a.data(), -3, lda, b.data(), 2, ldb);
    ASSERT_EQ(sums.size(), 4u);
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) EXPECT_EQ(sums[i * 2 + j], expected[i][j]);
    }
    std::vector<float> c(6, -99.0f);
    NaiveQuantizedGemmToFloat(a_rm, b_rm, c_rm, 2, 2, 3, a.data(), -3, lda, b.data(), 2, ldb,
                              c.data(), 0.5f, ldc);
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(c[c_rm ? i * ldc + j : i + j * ldc], 0.5f * static_cast<float>(expected[i][j]));
      }
    }
    // The slot between the stored rows (or columns) of C is not written.
    EXPECT_EQ(c[2], -99.0f);
    EXPECT_EQ(c[5], -99.0f);
  }
}

TEST(GemmOracleTest, SumsWrapAtThirtyTwoBits) {
  const uint8_t zero = 0;
  // 65536 x 65536 = 2^32 wraps to 0; 46341^2 = 2147488281 wraps negative.
  EXPECT_EQ(NaiveSum(true, true, 1, &zero, 65536, 1, &zero, 65536, 1, 0, 0), 0);
  EXPECT_EQ(NaiveSum(true, true, 1, &zero, 46341, 1, &zero, 46341, 1, 0, 0),
            static_cast<int32_t>(2147488281u - 4294967296u));
  const uint8_t ones[2] = {255, 255};
  // (255 + INT32_MAX) x 1 twice: 2 x (2^31 + 254) wraps to 508.
  EXPECT_EQ(NaiveSum(true, false, 2, ones, INT32_MAX, 2, ones, -254, 2, 0, 0), 508);
}

TEST(GemmOracleTest, NegativeSumsConvertAsSigned) {
  EXPECT_EQ(ScaledSum(-5, 0.5f), -2.5f);
  EXPECT_EQ(ScaledSum(INT32_MIN, 1.0f), -2147483648.0f);
  // 16777217 is not a float: it rounds to nearest (even) before the scale.
  EXPECT_EQ(ScaledSum(16777217, 1.0f), 16777216.0f);
}

TEST(GemmOracleTest, FastConventionIsRowMajorLhsAndDenseColumns) {
  const uint8_t lhs[2 * 3] = {1, 2, 3, 4, 5, 6};
  const uint8_t rhs[1 * 3] = {1, 0, 2};
  float result[2 * 2] = {-1, -1, -1, -1};
  NaiveFastGemm(lhs, rhs, 2, 1, 3, 0, 1, 1.0f, result, 2);
  EXPECT_EQ(result[0], 1 * 2 + 2 * 1 + 3 * 3);
  EXPECT_EQ(result[2], 4 * 2 + 5 * 1 + 6 * 3);
  EXPECT_EQ(result[1], -1);
  EXPECT_EQ(result[3], -1);
}

using GuardedBufferDeathTest = ::testing::Test;

// A read of a protected page: SIGSEGV, which AddressSanitizer reports as a
// SEGV before it ends the process.
#if defined(__SANITIZE_ADDRESS__)
#define EXPECT_FAULTS(statement) EXPECT_DEATH(statement, "SEGV")
#else
#define EXPECT_FAULTS(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGSEGV), "")
#endif

TEST_F(GuardedBufferDeathTest, ReadingPastTheEndFaults) {
  GuardedBuffer buffer(100);
  buffer.data()[99] = 7;
  EXPECT_EQ(buffer.data()[0], 0);
  EXPECT_FAULTS({
    volatile const uint8_t* p = buffer.data();
    (void)p[100];
  });
}

TEST_F(GuardedBufferDeathTest, ReadingBeforeTheStartFaults) {
  GuardedBuffer buffer(64, GuardedBuffer::Edge::kStartAtGuard);
  buffer.data()[0] = 1;
  EXPECT_FAULTS({
    volatile const uint8_t* p = buffer.data();
    (void)p[-1];
  });
}

TEST(GuardedBufferTest, EndingAtTheGuardKeepsTheSizesAlignment) {
  GuardedBuffer buffer(96);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 32, 0u);
  const std::vector<uint8_t> bytes(96, 0xAB);
  buffer.CopyFrom(bytes.data());
  EXPECT_EQ(buffer.data()[95], 0xAB);
  GuardedBuffer empty(0);
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace quarvel_testing
