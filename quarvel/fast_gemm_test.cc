#include "quarvel/fast_gemm.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quarvel/fast_gemm_scratch.h"
#include "quarvel/testing/fast_gemm_case.h"
#include "quarvel/testing/guarded_buffer.h"
#include "quarvel/testing/kernel_sets.h"

namespace quarvel {
namespace {

using quarvel_testing::FastGemmCase;
using quarvel_testing::GuardedBuffer;
using quarvel_testing::KernelSetName;
using quarvel_testing::ScopedKernelSet;
using testing::IsEmpty;

// The entry on one thread with `scratch_bytes` of scratch (by default what
// the product needs) ending at a protected page. Results are dense rows.
void RunEntry(FastGemmCase& product, int32_t scratch_bytes = -1) {
  if (scratch_bytes < 0) {
    scratch_bytes = FastPathThreadScratchBytes(product.rows, product.cols, product.depth);
  }
  GuardedBuffer scratch(static_cast<size_t>(scratch_bytes));
  FastGemmEntry(nullptr, 1, scratch.data(), product.lhs(), product.rhs(), product.rows,
                product.cols, product.depth, product.lhs_offset, product.rhs_offset,
                product.scale, product.result());
}

TEST(FastGemmTest, SmallShapesAreExact) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    for (int32_t rows = 1; rows <= 5; ++rows) {
      for (int32_t cols = 1; cols <= 9; ++cols) {
        for (int32_t depth = 8; depth <= 24; ++depth) {
          SCOPED_TRACE(testing::Message() << KernelSetName(set) << " " << rows << " x " << cols
                                          << " x " << depth);
          FastGemmCase product(rows, cols, depth, depth - 20, 3 - cols, 0.125f, cols,
                               static_cast<uint32_t>(rows * 1000 + cols * 100 + depth));
          RunEntry(product);
          EXPECT_THAT(product.Mismatches(), IsEmpty());
        }
      }
    }
  }
}

TEST(FastGemmTest, DeepProductsAreExact) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    for (int32_t depth : {1663, 1664, 2048}) {
      for (auto shape : {std::pair<int32_t, int32_t>{1, 13}, {13, 1}, {3, 7}, {2, 9}}) {
        SCOPED_TRACE(testing::Message() << KernelSetName(set) << " " << shape.first << " x "
                                        << shape.second << " x " << depth);
        FastGemmCase product(shape.first, shape.second, depth, -255, 255, 1.0f / 1024,
                             shape.second, static_cast<uint32_t>(depth));
        RunEntry(product);
        EXPECT_THAT(product.Mismatches(), IsEmpty());
      }
    }
  }
  // Depth 1663 multiplies groups of 8 matrix rows, 1664 groups of 6.
  EXPECT_EQ(ChooseGemvStep(13, 1663).group_rows, 8);
  EXPECT_EQ(ChooseGemvStep(13, 1664).group_rows, 6);
}

TEST(FastGemmTest, OneRowOrOneColumnIsAGemv) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    SCOPED_TRACE(KernelSetName(set));
    // 1 x 1: one result, scale x sum of (lhs + lhs_offset)(rhs + rhs_offset).
    FastGemmCase single(1, 1, 40, -7, 300, 0.5f, 1, 1);
    RunEntry(single, GemvPassScratchBytes(40));
    EXPECT_THAT(single.Mismatches(), IsEmpty());
    // 5 x 1: the rhs column is the vector; five contiguous results.
    FastGemmCase column(5, 1, 40, 12, -12, 2.0f, 1, 2);
    RunEntry(column, GemvPassScratchBytes(40));
    EXPECT_THAT(column.Mismatches(), IsEmpty());
  }
}

TEST(FastGemmTest, ZeroRowsOrColumnsWriteNothing) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    for (auto shape : {std::pair<int32_t, int32_t>{0, 5}, {3, 0}, {0, 1}, {1, 0}, {0, 0}}) {
      FastGemmCase product(shape.first, shape.second, 16, 1, 1, 1.0f, 4, 3);
      RunEntry(product, 4096);
      EXPECT_THAT(product.Mismatches(), IsEmpty()) << shape.first << " x " << shape.second;
    }
  }
}

// Each case runs with exactly the scratch of its widest pass: a wider pass
// would cross into the protected page.
TEST(FastGemmTest, WideProductsRunInColumnChunks) {
  struct Chunking {
    int32_t rows, cols, depth, widest_pass;
  };
  const Chunking cases[] = {
      {2, 1000, 512, 1000},  // 512,000 bytes, but one chunk of 512 leaves no room: one pass
      {2, 1000, 1024, 488},  // chunks of 256: 256, 256 and 488
      {3, 256, 1024, 256},   // exactly the budget: one pass
      {2, 1031, 256, 1031},  // one chunk of 1024 and 7 more: one pass
      {4, 2100, 256, 1076},  // 1024, then 1076
  };
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    for (const Chunking& c : cases) {
      SCOPED_TRACE(testing::Message() << KernelSetName(set) << " " << c.rows << " x " << c.cols
                                      << " x " << c.depth);
      EXPECT_GE(FastPathThreadScratchBytes(c.rows, c.cols, c.depth),
                GemmPassScratchBytes(c.widest_pass, c.depth));
      FastGemmCase product(c.rows, c.cols, c.depth, 2, -3, 1.0f, c.cols, 8);
      RunEntry(product, GemmPassScratchBytes(c.widest_pass, c.depth));
      EXPECT_THAT(product.Mismatches(), IsEmpty());
    }
  }
}

// At depth 8 a pass of 65,535 columns needs more than 1 MiB of scratch
// (and at depths 9 to 11 one of 43,689); the scratch sizing covers it.
// Under AddressSanitizer the heap scratch shows any write past its end.
TEST(FastGemmTest, ShallowWideProductsFitTheirScratch) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    for (auto shape : {std::pair<int32_t, int32_t>{65535, 8}, {43689, 11}}) {
      const int32_t cols = shape.first, depth = shape.second;
      SCOPED_TRACE(testing::Message() << KernelSetName(set) << " 3 x " << cols << " x " << depth);
      const int32_t bytes = FastPathThreadScratchBytes(3, cols, depth);
      EXPECT_GT(bytes, 1 << 20);
      std::unique_ptr<uint8_t, decltype(&std::free)> scratch(
          static_cast<uint8_t*>(std::aligned_alloc(32, static_cast<size_t>(bytes))), &std::free);
      ASSERT_NE(scratch, nullptr);
      FastGemmCase product(3, cols, depth, -1, 1, 1.0f, cols, 12);
      FastGemmEntry(nullptr, 1, scratch.get(), product.lhs(), product.rhs(), product.rows,
                    product.cols, product.depth, product.lhs_offset, product.rhs_offset,
                    product.scale, product.result());
      EXPECT_THAT(product.Mismatches(), IsEmpty());
    }
  }
}

const std::string OutOfCases(int stage) {
  return "FATAL: dispatch3DStage" + std::to_string(stage) + " failed: ran out of cases.\n";
}

// Only a negative size misses every case of a stage.
TEST(FastGemmDeathTest, NegativeSizesRunOutOfCases) {
  struct Negative {
    int32_t rows, cols, depth;
    int stage;
  };
  const Negative cases[] = {
      {-3, 5, 8, 1},  // GEMM, rows mod 2 = -1
      {2, -3, 8, 2},  // GEMM, cols mod 4 = -3
      {2, 4, -1, 3},  // GEMM, depth mod 8 = -1
      {1, -1, 8, 2},  // GEMV, n mod 8 = -1
      {1, 4, -3, 3},  // GEMV, depth mod 8 = -3
  };
  for (const Negative& c : cases) {
    uint8_t scratch[64] = {};
    const uint8_t operand[64] = {};
    float result[16] = {};
    EXPECT_EXIT(FastGemmEntry(nullptr, 1, scratch, operand, operand, c.rows, c.cols, c.depth, 0,
                              0, 1.0f, result),
                testing::ExitedWithCode(1), testing::StrEq(OutOfCases(c.stage)))
        << c.rows << " x " << c.cols << " x " << c.depth;
  }
}

}  // namespace
}  // namespace quarvel
