/*
 * Runs the available kernel sets on packed blocks and checks the floats they write against the
 * integer oracle, against literal values or against each other. CheckKernel packs raw bytes with
 * the reference packer, moves the offsets into the term fields, places the blocks before protected
 * pages and compares the tile with the scaled naive sums. Tests either choose shapes, depths,
 * offsets and scales for it or, where they need control of the terms or the output, pack the
 * blocks and call a kernel directly. KernelOf picks the function for a set and a shape.
 */
#include "quarvel/dot_kernel.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "quarvel/testing/gemm_oracle.h"
#include "quarvel/testing/guarded_buffer.h"
#include "quarvel/testing/kernel_sets.h"
#include "quarvel/testing/reference_packing.h"
#include "quarvel/testing/test_bytes.h"

namespace quarvel {
namespace {

using quarvel_testing::GuardedBuffer;

constexpr float kSentinel = -12345.0f;

DotKernelFn KernelOf(KernelSet set, int rows, int cols) {
#if OSVI_NEON_KERNELS
  if (set == KernelSet::kNeon) return NeonDotKernelFor(rows, cols);
#endif
  return PortableDotKernelFor(rows, cols);
}

// A packed block placed so that its last byte sits right before a protected
// page, on a start aligned to `alignment`; when the block's size is not a
// multiple of it, the gap before the page is the smallest the alignment
// allows.
class GuardedBlock {
 public:
  // Rounding the buffer up to a multiple of the alignment keeps its start aligned while its end
  // stays at the page. Four columns at depth 8 pack to 32 + 16 = 48 bytes; with alignment 32 the
  // buffer takes 64, so a read can run 16 bytes past the block before it faults.
  GuardedBlock(const std::vector<uint8_t>& block, size_t alignment)
      : buffer_((block.size() + alignment - 1) / alignment * alignment) {
    std::memcpy(buffer_.data(), block.data(), block.size());
  }
  const uint8_t* data() const { return buffer_.data(); }

 private:
  GuardedBuffer buffer_;
};

struct KernelRun {
  int rows, cols, depth;
  int32_t row_offset, col_offset;
  float scale;
  bool poison_unused_terms;
};

// Runs the R x C kernel of `set` on rows and columns of `depth` bytes and
// checks every output against the oracle, and that nothing around the tile
// changes (the second row lies `stride` floats after the first).
void CheckKernel(KernelSet set, const KernelRun& run, const std::vector<uint8_t>& row_bytes,
                 const std::vector<uint8_t>& col_bytes) {
  const int R = run.rows, C = run.cols, D = run.depth;
  // Expanding (a + row_offset)(b + col_offset) over the depth gives the plain dot product,
  // col_offset x the row's sum, row_offset x the column's sum and a constant. Each block is
  // therefore packed with the other side's offset, and the constant goes into the row terms alone.
  // Row 1, 2 and column 4, 6 with offsets 3 and -5 give 16 - 15 + 30 - 30 = 1, which is 4 x -1 + 5
  // x 1. The constant is multiplied unsigned so that it wraps without signed overflow.
  std::vector<uint8_t> row_block = quarvel_testing::ReferencePackedBlock(
      row_bytes.data(), R, D, D, run.col_offset,
      static_cast<int32_t>(static_cast<uint32_t>(run.row_offset) *
                           static_cast<uint32_t>(run.col_offset) * static_cast<uint32_t>(D)));
  std::vector<uint8_t> col_block =
      quarvel_testing::ReferencePackedBlock(col_bytes.data(), C, D, D, run.row_offset, 0);
  if (run.poison_unused_terms) {
    const uint32_t poison = 0x7F7F7F7F;
    // The row term field is 16 bytes with R words in use, so one row leaves three words to poison.
    // A kernel that adds one of them misses the oracle's sum.
    for (size_t at = row_block.size() - 16 + 4 * R; at < row_block.size(); at += 4) {
      std::memcpy(&row_block[at], &poison, 4);
    }
    // Five columns use 20 of the 32 bytes, which again leaves three words.
    const size_t field = C <= 4 ? 16 : 32;
    for (size_t at = col_block.size() - field + 4 * C; at < col_block.size(); at += 4) {
      std::memcpy(&col_block[at], &poison, 4);
    }
  }
  const GuardedBlock rows(row_block, 8);
  const GuardedBlock cols(col_block, (R == 1 && C == 8) || (R == 2 && C == 4) ? 32 : 8);

  // Rows of the tile are C + 3 floats apart and the first starts at float 2: a 2 x 4 tile takes
  // floats 2 to 5 and 9 to 12, with a byte stride of 28.
  const int stride = C + 3;
  std::vector<float> out(static_cast<size_t>(2 + stride + C + 2), kSentinel);
  float* result = out.data() + 2;
  const DotKernelParams params = {D, run.scale, R == 2 ? 4 * stride : 0};
  KernelOf(set, R, C)(rows.data(), cols.data(), &params, result);

  std::vector<float> expected = out;
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) {
      const int32_t sum =
          quarvel_testing::NaiveSum(true, false, D, row_bytes.data(), run.row_offset, D,
                                    col_bytes.data(), run.col_offset, D, i, j);
      expected[2 + i * stride + j] = quarvel_testing::ScaledSum(sum, run.scale);
    }
  }
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_EQ(out[k], expected[k]) << "float " << k << " (tile starts at 2, row stride " << stride
                                   << ")";
  }
}

const int kShapes[12][2] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6},
                            {1, 7}, {1, 8}, {2, 1}, {2, 2}, {2, 3}, {2, 4}};

// Every kernel, every depth remainder, several step counts, random bytes and
// offsets of both signs (so totals of both signs), with the unused term
// words poisoned; both blocks end at protected pages.
TEST(DotKernelTest, EveryKernelMatchesTheOracle) {
  quarvel_testing::ByteSource source(3);
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    for (const auto& shape : kShapes) {
      for (int depth : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24, 63, 64, 100, 255}) {
        SCOPED_TRACE(testing::Message() << quarvel_testing::KernelSetName(set) << " " << shape[0]
                                        << "x" << shape[1] << " depth " << depth);
        // A remainder of 0 becomes offset -255 and 510 becomes 255. The scale is 1/128, a power of
        // two, so the multiply adds no rounding to that of the conversion. Odd depths get the
        // poisoned terms.
        const KernelRun run = {shape[0], shape[1], depth,
                               static_cast<int32_t>(source.Next() % 511) - 255,
                               static_cast<int32_t>(source.Next() % 511) - 255, 0.0078125f,
                               depth % 2 == 1};
        CheckKernel(set, run, source.Bytes(static_cast<size_t>(shape[0] * depth)),
                    source.Bytes(static_cast<size_t>(shape[1] * depth)));
      }
    }
  }
}

TEST(DotKernelTest, DeepestAllOnesProductIsExact) {
  // 2048 x 255 x 255 = 133,171,200, a float; times 0.25 exactly.
  const std::vector<uint8_t> ones(8 * 2048, 255);
  // The 8 x 2048 bytes cover the widest shape. 133171200 is 65025 x 2^11 and 65025 needs only 16
  // bits, so it fits a float's 24-bit significand without rounding.
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    for (const auto& shape : kShapes) {
      SCOPED_TRACE(testing::Message() << quarvel_testing::KernelSetName(set) << " " << shape[0]
                                      << "x" << shape[1]);
      CheckKernel(set, {shape[0], shape[1], 2048, 0, 0, 0.25f, false}, ones, ones);
    }
  }
  const std::vector<uint8_t> row(2048, 255), col(2048, 255);
  GuardedBuffer out(4 * sizeof(float));
  const std::vector<uint8_t> row_block = quarvel_testing::ReferencePackedBlock(row.data(), 1, 2048, 2048, 0, 0);
  const std::vector<uint8_t> col_block = quarvel_testing::ReferencePackedBlock(col.data(), 1, 2048, 2048, 0, 0);
  const DotKernelParams params = {2048, 1.0f, 0};
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    KernelOf(set, 1, 1)(row_block.data(), col_block.data(), &params, out.As<float>());
    EXPECT_EQ(out.As<float>()[0], 133171200.0f);
  }
}

TEST(DotKernelTest, NegativeTotalsConvertAsSigned) {
  // One depth step: 1 x 1 + (-6) = -5 via the row term; times 0.5.
  const std::vector<uint8_t> a = {1, 0, 0, 0, 0, 0, 0, 0}, b = {1, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> row_block = quarvel_testing::ReferencePackedBlock(a.data(), 1, 8, 8, 0, -6);
  std::vector<uint8_t> col_block = quarvel_testing::ReferencePackedBlock(b.data(), 1, 8, 8, 0, 0);
  const DotKernelParams params = {8, 0.5f, 0};
  // Converted as unsigned, -5 would become about 4.29e9 and the result 2147483648 instead of -2.5.
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    float result = 0;
    KernelOf(set, 1, 1)(row_block.data(), col_block.data(), &params, &result);
    EXPECT_EQ(result, -2.5f) << quarvel_testing::KernelSetName(set);
  }
}

TEST(DotKernelTest, PaddedDepthsGiveTheSameOutputs) {
  // The same first D bytes at depth D and in a block of the next multiple of
  // 8 with zeros after them.
  quarvel_testing::ByteSource source(11);
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    // Depths 9 to 15 round up to two steps, as 16 does, so both runs read the same number of
    // bytes. They agree only if the packed tail after the last real byte adds nothing to the sums.
    for (int depth = 9; depth <= 15; ++depth) {
      const std::vector<uint8_t> a = source.Bytes(2 * depth), b = source.Bytes(4 * depth);
      std::vector<uint8_t> a16(2 * 16, 0), b16(4 * 16, 0);
      for (int r = 0; r < 2; ++r) std::memcpy(&a16[16 * r], &a[depth * r], depth);
      for (int c = 0; c < 4; ++c) std::memcpy(&b16[16 * c], &b[depth * c], depth);
      float short_out[8], padded_out[8];
      const auto run = [&](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y, int d, float* out) {
        const std::vector<uint8_t> rb = quarvel_testing::ReferencePackedBlock(x.data(), 2, d, d, 0, 0);
        const GuardedBlock cb(quarvel_testing::ReferencePackedBlock(y.data(), 4, d, d, 0, 0), 32);
        // A stride of 16 bytes puts the second row right after the first four floats, so all eight
        // floats that memcmp reads have been written.
        const DotKernelParams params = {d, 1.0f, 16};
        KernelOf(set, 2, 4)(rb.data(), cb.data(), &params, out);
      };
      run(a, b, depth, short_out);
      run(a16, b16, 16, padded_out);
      EXPECT_EQ(0, std::memcmp(short_out, padded_out, sizeof(short_out))) << depth;
    }
  }
}

TEST(DotKernelTest, NeonKernelsEqualPortableOnes) {
  const auto sets = quarvel_testing::AvailableKernelSets();
  if (sets.size() < 2) GTEST_SKIP() << "no NEON forms in this build or on this processor";
  quarvel_testing::ByteSource source(23);
  for (const auto& shape : kShapes) {
    for (int depth = 8; depth <= 48; ++depth) {
      const int R = shape[0], C = shape[1];
      const std::vector<uint8_t> a = source.Bytes(R * depth), b = source.Bytes(C * depth);
      const int32_t mul = static_cast<int32_t>(source.Next()) * 97;
      const std::vector<uint8_t> rb =
          quarvel_testing::ReferencePackedBlock(a.data(), R, depth, depth, mul, static_cast<int32_t>(source.Next()));
      const GuardedBlock cb(quarvel_testing::ReferencePackedBlock(b.data(), C, depth, depth, -mul, 0),
                            (R == 1 && C == 8) || (R == 2 && C == 4) ? 32 : 8);
      // The 32-byte stride starts a second row at float 8, so each shape fits in 16 floats. The
      // scale is no power of two, so the rounding of the multiply is compared too, while the
      // smallest nonzero total still gives 3e-7, a normal float that NEON does not flush.
      const DotKernelParams params = {depth, 3.0e-7f, 4 * 8};
      float neon[16], portable[16];
      std::memset(neon, 0, sizeof(neon));
      std::memset(portable, 0, sizeof(portable));
      KernelOf(KernelSet::kNeon, R, C)(rb.data(), cb.data(), &params, neon);
      KernelOf(KernelSet::kPortable, R, C)(rb.data(), cb.data(), &params, portable);
      EXPECT_EQ(0, std::memcmp(neon, portable, sizeof(neon))) << R << "x" << C << " depth " << depth;
    }
  }
}

#if OSVI_NEON_KERNELS
// The one way the two forms differ: NEON arithmetic flushes subnormal
// values to zero, the portable multiply keeps them.
TEST(DotKernelTest, NeonFlushesASubnormalScaleToZero) {
  if (quarvel_testing::AvailableKernelSets().size() < 2) GTEST_SKIP() << "no NEON on this processor";
  const std::vector<uint8_t> a(8, 1), b(8, 1);
  const std::vector<uint8_t> rb = quarvel_testing::ReferencePackedBlock(a.data(), 1, 8, 8, 0, 0);
  const std::vector<uint8_t> cb = quarvel_testing::ReferencePackedBlock(b.data(), 1, 8, 8, 0, 0);
  const float subnormal = 1e-39f;
  ASSERT_EQ(std::fpclassify(subnormal), FP_SUBNORMAL);
  // Eight ones give a total of 8, and 8e-39 is still below the smallest normal float, about
  // 1.18e-38, so the scale and the product are both subnormal.
  const DotKernelParams params = {8, subnormal, 0};
  float neon = -1, portable = -1;
  KernelOf(KernelSet::kNeon, 1, 1)(rb.data(), cb.data(), &params, &neon);
  KernelOf(KernelSet::kPortable, 1, 1)(rb.data(), cb.data(), &params, &portable);
  EXPECT_EQ(neon, 0.0f);
  EXPECT_EQ(portable, 8 * subnormal);
}
#endif

}  // namespace
}  // namespace quarvel
