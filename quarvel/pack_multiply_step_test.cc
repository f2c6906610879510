#include "quarvel/pack_multiply_step.h"

#include <cstring>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quarvel/fast_gemm.h"
#include "quarvel/fast_gemm_scratch.h"
#include "quarvel/testing/fast_gemm_case.h"
#include "quarvel/testing/guarded_buffer.h"
#include "quarvel/testing/kernel_sets.h"
#include "quarvel/testing/reference_packing.h"

namespace quarvel {
namespace {

using quarvel_testing::FastGemmCase;
using quarvel_testing::GuardedBuffer;
using quarvel_testing::KernelSetName;
using quarvel_testing::ScopedKernelSet;
using testing::IsEmpty;

// One GEMM pass through the dispatcher with exactly the scratch the layout
// needs, ending at a protected page; the result rows have two spare floats
// between them.
void RunGemmPass(FastGemmCase& product, GuardedBuffer* scratch = nullptr) {
  GuardedBuffer own(static_cast<size_t>(GemmPassScratchBytes(product.cols, product.depth)));
  DispatchGemm2x4x8(scratch ? scratch->data() : own.data(), product.lhs(), product.rhs(),
                    product.rows, product.cols, product.depth, product.lhs_offset,
                    product.rhs_offset, product.scale, product.result(), product.result_stride);
}

void RunGemvPass(FastGemmCase& product, GuardedBuffer* scratch = nullptr) {
  GuardedBuffer own(static_cast<size_t>(GemvPassScratchBytes(product.depth)));
  DispatchGemv(scratch ? scratch->data() : own.data(), product.lhs(), product.rhs(), product.cols,
               product.depth, product.lhs_offset, product.rhs_offset, product.scale,
               product.result());
}

// All 64 GEMM steps: a shape with each combination of remainders, which
// the dispatcher must send to that step, exact against the oracle.
TEST(PackMultiplyStepTest, EveryGemmStepIsReachedAndExact) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 4; ++c) {
        for (int d = 0; d < 8; ++d) {
          const int32_t rows = 2 + r + 2 * (d % 2);
          const int32_t cols = 4 * (1 + d % 3) + c;
          const int32_t depth = 8 * (1 + c % 2) + d;
          SCOPED_TRACE(testing::Message() << KernelSetName(set) << " " << rows << " x " << cols
                                          << " x " << depth);
          const GemmStepChoice choice = ChooseGemmStep(rows, cols, depth);
          EXPECT_EQ(choice.r, r);
          EXPECT_EQ(choice.c, c);
          EXPECT_EQ(choice.d, d);
          FastGemmCase product(rows, cols, depth, -(r * 32 + c * 8 + d), 17 * d - 60, 0.001953125f,
                               cols + 2, 100 + r * 32 + c * 8 + d);
          RunGemmPass(product);
          EXPECT_THAT(product.Mismatches(), IsEmpty());
        }
      }
    }
  }
}

// All 112 GEMV steps: groups of 8 below depth 1664, of 6 from it on.
TEST(PackMultiplyStepTest, EveryGemvStepIsReachedAndExact) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    for (int group_rows : {8, 6}) {
      for (int c = 0; c < group_rows; ++c) {
        for (int d = 0; d < 8; ++d) {
          const int32_t n = group_rows * (1 + d % 2) + c;
          const int32_t depth = group_rows == 8 ? 8 * (1 + c % 3) + d : 1664 + 8 * (c % 2) + d;
          SCOPED_TRACE(testing::Message() << KernelSetName(set) << " n " << n << " depth " << depth);
          const GemvStepChoice choice = ChooseGemvStep(n, depth);
          EXPECT_EQ(choice.group_rows, group_rows);
          EXPECT_EQ(choice.c, c);
          EXPECT_EQ(choice.d, d);
          FastGemmCase product(1, n, depth, 3 - c, -d * 11, 0.25f, n, 7 * c + d);
          RunGemvPass(product);
          EXPECT_THAT(product.Mismatches(), IsEmpty());
        }
      }
    }
  }
}

// The two kernel sets run every step to the same bits.
TEST(PackMultiplyStepTest, NeonStepsEqualPortableSteps) {
  if (quarvel_testing::AvailableKernelSets().size() < 2) {
    GTEST_SKIP() << "no NEON forms in this build or on this processor";
  }
  const auto run = [](PackAndMultiplyStep step, FastGemmCase& product, int32_t row_stride_bytes,
                      int32_t scratch_bytes) {
    GuardedBuffer scratch(static_cast<size_t>(scratch_bytes));
    const StepParams params = MakeStepParams(
        product.rows, product.cols, product.depth, product.lhs(), product.rhs(),
        product.lhs_offset, product.rhs_offset, product.scale, product.result(),
        row_stride_bytes, scratch.data());
    step(&params);
  };
  for (int i = 0; i < 64; ++i) {
    const int r = i / 32, c = i / 8 % 4, d = i % 8;
    FastGemmCase neon(4 + r, 8 + c, 16 + d, 5, -9, 1.5f, 8 + c, i);
    FastGemmCase portable(4 + r, 8 + c, 16 + d, 5, -9, 1.5f, 8 + c, i);
    run(GemmStep(KernelSet::kNeon, r, c, d), neon, 4 * (8 + c), GemmPassScratchBytes(8 + c, 16 + d));
    run(GemmStep(KernelSet::kPortable, r, c, d), portable, 4 * (8 + c), GemmPassScratchBytes(8 + c, 16 + d));
    EXPECT_EQ(0, std::memcmp(neon.result(), portable.result(), sizeof(float) * (4 + r) * (8 + c)))
        << "GEMM step " << r << c << d;
  }
  for (int group_rows : {8, 6}) {
    for (int i = 0; i < group_rows * 8; ++i) {
      const int c = i / 8, d = i % 8;
      const int32_t n = group_rows + c, depth = (group_rows == 8 ? 24 : 1664) + d;
      FastGemmCase neon(1, n, depth, -3, 200, 0.5f, n, i);
      FastGemmCase portable(1, n, depth, -3, 200, 0.5f, n, i);
      run(GemvStep(KernelSet::kNeon, group_rows, c, d), neon, 0, GemvPassScratchBytes(depth));
      run(GemvStep(KernelSet::kPortable, group_rows, c, d), portable, 0, GemvPassScratchBytes(depth));
      EXPECT_EQ(0, std::memcmp(neon.result(), portable.result(), sizeof(float) * n))
          << "GEMV step " << group_rows << " " << c << " " << d;
    }
  }
}

TEST(PackMultiplyStepTest, NarrowGemmPacksIntoTheFirstRhsSlot) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    // 3 x 3 x 12: no full group of 4 columns; the three columns sit in the
    // slot after the lhs slot, and the lhs slot holds the last (odd) row.
    FastGemmCase product(3, 3, 12, 4, -2, 1.0f, 3, 9);
    GuardedBuffer scratch(static_cast<size_t>(GemmPassScratchBytes(3, 12)));
    ASSERT_EQ(scratch.size(), 64u + 96u);
    RunGemmPass(product, &scratch);
    EXPECT_THAT(product.Mismatches(), IsEmpty());
    const std::vector<uint8_t> columns =
        quarvel_testing::ReferencePackedBlock(product.rhs(), 3, 12, 12, 4, 0);
    EXPECT_EQ(0, std::memcmp(scratch.data() + GemmLhsSlotBytes(12), columns.data(), columns.size()));
    const std::vector<uint8_t> last_row = quarvel_testing::ReferencePackedBlock(
        product.lhs() + 2 * 12, 1, 12, 12, -2, 4 * -2 * 12);
    EXPECT_EQ(0, std::memcmp(scratch.data(), last_row.data(), last_row.size()));
  }
}

TEST(PackMultiplyStepTest, LayoutExamples) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    SCOPED_TRACE(KernelSetName(set));
    // 2 x 4 x 8: the one-pack, one-kernel step.
    FastGemmCase smallest(2, 4, 8, 1, 1, 1.0f, 4, 1);
    EXPECT_EQ(ChooseGemmStep(2, 4, 8).r + ChooseGemmStep(2, 4, 8).c + ChooseGemmStep(2, 4, 8).d, 0);
    RunGemmPass(smallest);
    EXPECT_THAT(smallest.Mismatches(), IsEmpty());
    // 3 x 6 x 10 takes step (1, 2, 2): the pair through 2x4 and 2x2, the
    // last row through 1x4 and 1x2; each sum covers the 10 real bytes.
    const GemmStepChoice choice = ChooseGemmStep(3, 6, 10);
    EXPECT_EQ(choice.r, 1);
    EXPECT_EQ(choice.c, 2);
    EXPECT_EQ(choice.d, 2);
    FastGemmCase odd(3, 6, 10, -128, 77, 0.5f, 6, 2);
    RunGemmPass(odd);
    EXPECT_THAT(odd.Mismatches(), IsEmpty());
    // Both offsets 0: plain byte dot products.
    FastGemmCase plain(4, 5, 33, 0, 0, 1.0f, 7, 3);
    RunGemmPass(plain);
    EXPECT_THAT(plain.Mismatches(), IsEmpty());
  }
}

TEST(PackMultiplyStepTest, ShortGemvsOnlyPackWhatTheyHave) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const ScopedKernelSet use(set);
    SCOPED_TRACE(KernelSetName(set));
    // n below the group size: only the leftover rows and the 1 x n kernel.
    FastGemmCase short_gemv(1, 5, 20, 9, -1, 2.0f, 5, 4);
    RunGemvPass(short_gemv);
    EXPECT_THAT(short_gemv.Mismatches(), IsEmpty());
    // n = 0: the vector is packed into its slot and nothing is written.
    FastGemmCase empty(1, 0, 20, 9, -1, 2.0f, 1, 5);
    GuardedBuffer scratch(static_cast<size_t>(GemvPassScratchBytes(20)));
    RunGemvPass(empty, &scratch);
    EXPECT_EQ(empty.result()[0], FastGemmCase::kSentinel);
    const std::vector<uint8_t> vector =
        quarvel_testing::ReferencePackedBlock(empty.lhs(), 1, 20, 20, -1, 9 * -1 * 20);
    EXPECT_EQ(0, std::memcmp(scratch.data() + GemvMatrixSlotBytes(8, 20), vector.data(), vector.size()));
  }
}

}  // namespace
}  // namespace quarvel
