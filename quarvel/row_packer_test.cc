#include "quarvel/row_packer.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "quarvel/testing/guarded_buffer.h"
#include "quarvel/testing/kernel_sets.h"
#include "quarvel/testing/reference_packing.h"
#include "quarvel/testing/test_bytes.h"

namespace quarvel {
namespace {

using quarvel_testing::GuardedBuffer;
using quarvel_testing::ReferencePackedBlock;
using quarvel_testing::ReferencePackedBytes;

RowPackerFn PackerOf(KernelSet set, int rows, int remainder) {
#if OSVI_NEON_KERNELS
  if (set == KernelSet::kNeon) return NeonRowPackerFor(rows, remainder);
#endif
  return PortableRowPackerFor(rows, remainder);
}

// Packs with the packer of `set` into a destination that ends at a
// protected page, from a source whose last row ends at another; returns
// the block.
std::vector<uint8_t> PackGuarded(KernelSet set, int rows, const std::vector<uint8_t>& source,
                                 const RowPackParams& params) {
  // Nothing after the last row's count bytes; row 0 starts wherever that
  // puts it (at odd addresses for odd sizes).
  const size_t used = static_cast<size_t>((rows - 1) * params.stride + params.count);
  GuardedBuffer in(used);
  in.CopyFrom(source.data());
  const int bytes = ReferencePackedBytes(rows, params.count);
  // Ending at the guard, the block is as aligned as its size, which is the
  // alignment its row count needs.
  GuardedBuffer out((bytes + 31) / 32 * 32);
  uint8_t* destination = out.data() + ((bytes + 31) / 32 * 32 - bytes);
  PackerOf(set, rows, params.count % 8)(in.data(), &params, destination);
  return std::vector<uint8_t>(destination, destination + bytes);
}

// Every packer, at several counts with its remainder, rows strided apart
// with bytes between them that must not be packed; the last byte to read
// sits right before a protected page.
TEST(RowPackerTest, EveryPackerMatchesTheLayout) {
  quarvel_testing::ByteSource bytes(17);
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    for (int rows = 1; rows <= 8; ++rows) {
      for (int remainder = 0; remainder < 8; ++remainder) {
        for (int full_steps : {0, 1, 3}) {
          const int count = 8 * full_steps + remainder;
          if (count < (remainder == 0 ? 8 : 1)) continue;
          const int stride = count + 5;
          SCOPED_TRACE(testing::Message() << quarvel_testing::KernelSetName(set) << " rows "
                                          << rows << " count " << count);
          const std::vector<uint8_t> source = bytes.Bytes(static_cast<size_t>(rows * stride));
          const RowPackParams params = {count, stride, -37, 1000003};
          EXPECT_EQ(PackGuarded(set, rows, source, params),
                    ReferencePackedBlock(source.data(), rows, count, stride, -37, 1000003));
        }
      }
    }
  }
}

TEST(RowPackerTest, LayoutExamples) {
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    SCOPED_TRACE(quarvel_testing::KernelSetName(set));
    // One row of 8: one step, then 16 bytes of terms.
    std::vector<uint8_t> one = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> block = PackGuarded(set, 1, one, {8, 8, 3, -1});
    ASSERT_EQ(block.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 8), one);
    int32_t terms[4];
    std::memcpy(terms, block.data() + 8, 16);
    EXPECT_EQ(terms[0], 36 * 3 - 1);
    EXPECT_EQ(terms[1], 0);

    // Three rows of 13: two steps of 24 bytes, the second holding bytes 8
    // to 12 of each row and three zeros; 64 bytes in all.
    std::vector<uint8_t> three(3 * 13);
    for (size_t i = 0; i < three.size(); ++i) three[i] = static_cast<uint8_t>(i + 1);
    block = PackGuarded(set, 3, three, {13, 13, 1, 0});
    ASSERT_EQ(block.size(), 64u);
    const uint8_t second_step_row1[8] = {22, 23, 24, 25, 26, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(block.data() + 24 + 8, second_step_row1, 8));

    // Two rows of 3: no full step, one remainder step of 16 bytes.
    block = PackGuarded(set, 2, {9, 8, 7, 6, 5, 4}, {3, 3, 1, 0});
    ASSERT_EQ(block.size(), 32u);
    const uint8_t step[16] = {9, 8, 7, 0, 0, 0, 0, 0, 6, 5, 4, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(block.data(), step, 16));
    std::memcpy(terms, block.data() + 16, 16);
    EXPECT_EQ(terms[0], 24);
    EXPECT_EQ(terms[1], 15);

    // Multiplicative 0, additive 7: every slot below R is 7.
    block = PackGuarded(set, 5, std::vector<uint8_t>(5 * 9, 200), {9, 9, 0, 7});
    int32_t wide_terms[8];
    std::memcpy(wide_terms, block.data() + block.size() - 32, 32);
    for (int r = 0; r < 8; ++r) EXPECT_EQ(wide_terms[r], r < 5 ? 7 : 0);
  }
}

TEST(RowPackerTest, LaneSumsOfTheDeepestRowsDoNotWrap) {
  // Eight rows of 2048 bytes of 255: each 16-bit lane reaches 65,280 and
  // each term 522,240.
  const std::vector<uint8_t> source(8 * 2048, 255);
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const std::vector<uint8_t> block = PackGuarded(set, 8, source, {2048, 2048, 1, 0});
    int32_t terms[8];
    std::memcpy(terms, block.data() + block.size() - 32, 32);
    for (int r = 0; r < 8; ++r) EXPECT_EQ(terms[r], 522240) << quarvel_testing::KernelSetName(set);
  }
}

TEST(RowPackerTest, TermsWrapAtThirtyTwoBits) {
  const std::vector<uint8_t> source(2 * 16, 255);
  // 4080 x 2^20 + 2^31 wraps.
  const int32_t mul = 1 << 20, add = INT32_MIN;
  const uint32_t expected = 4080u * (1u << 20) + 0x80000000u;
  for (KernelSet set : quarvel_testing::AvailableKernelSets()) {
    const std::vector<uint8_t> block = PackGuarded(set, 2, source, {16, 16, mul, add});
    uint32_t terms[2];
    std::memcpy(terms, block.data() + 32, 8);
    EXPECT_EQ(terms[0], expected);
    EXPECT_EQ(terms[1], expected);
  }
}

TEST(RowPackerTest, NeonPackersEqualPortableOnes) {
  const auto sets = quarvel_testing::AvailableKernelSets();
  if (sets.size() < 2) GTEST_SKIP() << "no NEON forms in this build or on this processor";
  quarvel_testing::ByteSource bytes(5);
  for (int rows = 1; rows <= 8; ++rows) {
    for (int count = 1; count <= 40; ++count) {
      const std::vector<uint8_t> source = bytes.Bytes(static_cast<size_t>(rows * count));
      const int32_t mul = static_cast<int32_t>(bytes.Next()) - (1 << 23);
      const RowPackParams params = {count, count, mul, static_cast<int32_t>(bytes.Next())};
      EXPECT_EQ(PackGuarded(KernelSet::kNeon, rows, source, params),
                PackGuarded(KernelSet::kPortable, rows, source, params))
          << rows << " rows, count " << count;
    }
  }
}

}  // namespace
}  // namespace quarvel
