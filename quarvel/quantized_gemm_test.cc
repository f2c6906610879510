#include "quarvel/quantized_gemm.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstring>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "quarvel/fast_gemm_scratch.h"
#include "quarvel/gemm_entry.h"
#include "quarvel/huge_allocation_test_util.h"
#include "quarvel/testing/gemm_oracle.h"

namespace quarvel {
namespace {

int64_t Index(bool row_major, int32_t i, int32_t j, int32_t ld) {
  return row_major ? int64_t{i} * ld + j : int64_t{i} + int64_t{j} * ld;
}

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float FromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Elements of C outside the window hold this; the window starts as NaN, so
// a product that read C before writing it would leave NaN behind.
const uint32_t kPaddingBits = 0x7F8ABCDEu;  // a signalling-NaN pattern nothing computes

struct Layout {
  bool a, b, c;
};

// One product through the entry, with its operands, its leading dimensions
// `pad` beyond the minimum and a C pre-filled as above.
struct EntryProduct {
  EntryProduct(Layout layout, int32_t m, int32_t n, int32_t k, int32_t pad, uint32_t seed)
      : layout(layout), m(m), n(n), k(k) {
    lda = std::max(1, (layout.a ? k : m) + pad);
    ldb = std::max(1, (layout.b ? n : k) + pad);
    ldc = std::max(1, (layout.c ? n : m) + pad);
    a.resize(static_cast<size_t>(lda) * std::max(1, layout.a ? m : k));
    b.resize(static_cast<size_t>(ldb) * std::max(1, layout.b ? k : n));
    uint32_t s = seed;
    for (uint8_t& v : a) v = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
    for (uint8_t& v : b) v = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
  }

  std::vector<uint32_t> Fresh() const {
    std::vector<uint32_t> c(static_cast<size_t>(ldc) * std::max(1, layout.c ? m : n) + 3,
                            kPaddingBits);
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < n; ++j) c[Index(layout.c, i, j, ldc)] = Bits(NAN);
    }
    return c;
  }

  std::vector<uint32_t> Run(int32_t a_offset, int32_t b_offset, float scale,
                            int32_t bit_depth = 0) const {
    std::vector<uint32_t> c = Fresh();
    QuantizedGemmToFloat(layout.a, layout.b, layout.c, m, n, k, a.data(), a_offset, lda,
                         b.data(), b_offset, ldb, reinterpret_cast<float*>(c.data()), scale, ldc,
                         bit_depth);
    return c;
  }

  std::vector<uint32_t> Expected(int32_t a_offset, int32_t b_offset, float scale) const {
    std::vector<uint32_t> c = Fresh();
    const std::vector<int32_t> sums = quarvel_testing::NaiveSums(
        layout.a, layout.b, m, n, k, a.data(), a_offset, lda, b.data(), b_offset, ldb);
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        c[Index(layout.c, i, j, ldc)] =
            Bits(quarvel_testing::ScaledSum(sums[static_cast<size_t>(i) * n + j], scale));
      }
    }
    return c;
  }

  FastPathOrientation Path() const {
    return ChooseFastPath(layout.a, layout.b, layout.c, m, n, k, lda, ldb, ldc, 0);
  }

  Layout layout;
  int32_t m, n, k;
  int32_t lda, ldb, ldc;
  std::vector<uint8_t> a, b;
};

std::string Describe(const EntryProduct& p) {
  return std::to_string(p.layout.a) + std::to_string(p.layout.b) + std::to_string(p.layout.c) +
         " " + std::to_string(p.m) + "x" + std::to_string(p.n) + "x" + std::to_string(p.k) +
         " ld " + std::to_string(p.lda) + "," + std::to_string(p.ldb) + "," +
         std::to_string(p.ldc);
}

// Tests that raise the thread cap put it back: the library runs at 1.
class QuantizedGemmTest : public testing::Test {
 protected:
  void TearDown() override { SetGemmMaxThreads(1); }
};

Layout LayoutOf(int index) { return Layout{(index & 4) != 0, (index & 2) != 0, (index & 1) != 0}; }

TEST_F(QuantizedGemmTest, EveryLayoutAndShapeIsExactAndTouchesOnlyTheWindow) {
  const int32_t sizes[] = {0, 1, 2, 3, 5, 13};
  const int32_t depths[] = {1, 7, 8, 9, 2048, 2049};
  const struct {
    int32_t a, b;
  } offsets[] = {{-3, -250}, {7, 120}, {25500, -25500}};
  for (int layout = 0; layout < 8; ++layout) {
    for (int32_t pad : {0, 2}) {
      for (int32_t m : sizes) {
        for (int32_t n : sizes) {
          for (int32_t k : depths) {
            const EntryProduct p(LayoutOf(layout), m, n, k, pad, layout * 1000 + m * 50 + n + k);
            for (const auto& o : offsets) {
              for (int32_t bit_depth : {0, 1}) {
                SCOPED_TRACE(Describe(p) + " offsets " + std::to_string(o.a) + "," +
                             std::to_string(o.b) + " bit depth " + std::to_string(bit_depth));
                ASSERT_EQ(p.Run(o.a, o.b, 0.37f, bit_depth), p.Expected(o.a, o.b, 0.37f));
              }
            }
          }
        }
      }
    }
  }
}

TEST_F(QuantizedGemmTest, WhichProductsTakeTheFastPath) {
  using O = FastPathOrientation;
  const struct {
    Layout layout;
    int32_t m, n, k, lda, ldb, ldc, bit_depth;
    O want;
  } cases[] = {
      {{true, false, true}, 1, 64, 8, 8, 8, 64, 0, O::kStraight},         // the engine's shape
      {{true, false, true}, 1, 512, 2048, 2048, 2048, 512, 0, O::kStraight},
      {{true, false, true}, 1, 64, 7, 7, 7, 64, 0, O::kBlocked},          // too shallow
      {{true, false, true}, 1, 64, 2049, 2049, 2049, 64, 0, O::kBlocked},  // too deep
      {{true, false, true}, 1, 64, 64, 64, 64, 64, 1, O::kBlocked},       // bit depth 1
      {{true, false, false}, 1, 10, 64, 64, 64, 1, 0, O::kStraight},      // one row, ldc 1
      {{true, false, false}, 1, 10, 64, 64, 64, 3, 0, O::kBlocked},       // row of C at step 3
      {{false, false, true}, 1, 10, 64, 1, 64, 10, 0, O::kStraight},      // A's row, lda 1
      {{false, false, true}, 1, 10, 64, 5, 64, 10, 0, O::kBlocked},       // A's row at step 5
      {{true, false, false}, 10, 1, 64, 64, 64, 10, 0, O::kExchanged},    // C by columns
      {{true, false, true}, 10, 1, 64, 64, 64, 1, 0, O::kStraight},       // ldc = n
      {{true, false, true}, 10, 1, 64, 64, 64, 4, 0, O::kBlocked},        // C's column at step 4
      {{true, true, true}, 10, 1, 64, 64, 1, 1, 0, O::kStraight},         // B's column, ldb 1
      {{true, true, true}, 10, 1, 64, 64, 3, 1, 0, O::kBlocked},          // B's column at step 3
      {{true, false, true}, 3, 5, 64, 64, 64, 6, 0, O::kBlocked},         // ldc 6 > n
      {{true, false, false}, 3, 5, 64, 64, 64, 3, 0, O::kExchanged},
      {{true, false, true}, 3, 5, 64, 65, 64, 5, 0, O::kBlocked},         // lda > k
      {{true, false, true}, 3, 5, 64, 64, 65, 5, 0, O::kBlocked},         // ldb > k
      {{false, false, true}, 3, 5, 64, 3, 64, 5, 0, O::kBlocked},         // A by columns
      {{true, true, true}, 3, 5, 64, 64, 5, 5, 0, O::kBlocked},           // B by rows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseFastPath(c.layout.a, c.layout.b, c.layout.c, c.m, c.n, c.k, c.lda, c.ldb,
                             c.ldc, c.bit_depth),
              c.want)
        << c.m << "x" << c.n << "x" << c.k << " ld " << c.lda << "," << c.ldb << "," << c.ldc;
  }
}

TEST_F(QuantizedGemmTest, TheEnginesShapeAlwaysTakesTheFastPath) {
  // Flags (1, 0, 1), one row, dense operands, ldc = n, every depth 8 .. 2048.
  for (int32_t n : {1, 64, 129}) {
    for (int32_t k = 8; k <= 2048; ++k) {
      const EntryProduct p({true, false, true}, 1, n, k, 0, k * 7 + n);
      const uint64_t before = GemmEntryStatsForTest().fast_path_products;
      const std::vector<uint32_t> got = p.Run(-131, -127, 0.01f);
      ASSERT_EQ(GemmEntryStatsForTest().fast_path_products, before + 1) << n << " x " << k;
      ASSERT_EQ(got, p.Expected(-131, -127, 0.01f)) << n << " x " << k;
    }
  }
}

TEST_F(QuantizedGemmTest, APassWiderThanAMebibyteAtDepthEightFitsItsScratch) {
  // Two rows of depth 8 against 65,535 columns: one pass needs more than the
  // mebibyte per thread, on one thread and split over four.
  const EntryProduct p({true, false, true}, 2, 65535, 8, 0, 3);
  ASSERT_EQ(p.Path(), FastPathOrientation::kStraight);
  const std::vector<uint32_t> want = p.Expected(4, -6, 0.5f);
  EXPECT_EQ(p.Run(4, -6, 0.5f), want);
  SetGemmMaxThreads(4);
  EXPECT_EQ(p.Run(4, -6, 0.5f), want);
}

TEST_F(QuantizedGemmTest, VectorsWithAStrideAreReadAndWrittenWhereTheyAre) {
  // One-row and one-column operands whose elements are not adjacent.
  const struct {
    Layout layout;
    int32_t m, n, k, pad;
  } cases[] = {
      {{false, false, true}, 1, 10, 64, 4},  // A's row across a column-major A
      {{true, false, false}, 1, 10, 64, 2},  // C's row across a column-major C
      {{true, false, true}, 10, 1, 64, 3},   // C's column down a row-major C
      {{true, true, false}, 10, 1, 64, 5},   // B's column down a row-major B
  };
  for (const auto& c : cases) {
    const EntryProduct p(c.layout, c.m, c.n, c.k, c.pad, 77);
    SCOPED_TRACE(Describe(p));
    EXPECT_EQ(p.Path(), FastPathOrientation::kBlocked);
    EXPECT_EQ(p.Run(-5, 9, 0.25f), p.Expected(-5, 9, 0.25f));
  }
}

TEST_F(QuantizedGemmTest, ARowMajorResultWiderThanItsRowsKeepsItsPadding) {
  const EntryProduct p({true, false, true}, 3, 5, 64, 1, 5);
  ASSERT_EQ(p.ldc, 6);
  EXPECT_EQ(p.Path(), FastPathOrientation::kBlocked);
  const std::vector<uint32_t> c = p.Run(1, 2, 0.5f);
  EXPECT_EQ(c, p.Expected(1, 2, 0.5f));
  EXPECT_EQ(c[5], kPaddingBits);
  EXPECT_EQ(c[11], kPaddingBits);
  EXPECT_EQ(c[17], kPaddingBits);
}

TEST_F(QuantizedGemmTest, AnEmptyDepthWritesZeroTimesTheScale) {
  for (int layout = 0; layout < 8; ++layout) {
    const EntryProduct p(LayoutOf(layout), 3, 4, 0, 1, 3);
    const std::vector<uint32_t> c = p.Run(5, 5, 0.5f);
    EXPECT_EQ(c, p.Expected(5, 5, 0.5f));
    EXPECT_EQ(FromBits(c[Index(p.layout.c, 2, 3, p.ldc)]), 0.0f);
  }
}

TEST_F(QuantizedGemmTest, TheScratchGrowsOnlyForALargerNeed) {
  // The blocked product's int32 result takes ldc x rows x 4 bytes; a need
  // above anything before it replaces the buffer with one of that size.
  const EntryProduct big({true, false, true}, 1100, 2, 1, 1200, 1);
  const size_t need = size_t{1100} * big.ldc * 4;
  ASSERT_GT(need, GemmEntryStatsForTest().scratch_capacity);
  big.Run(0, 0, 1.0f);
  const GemmEntryStats after_big = GemmEntryStatsForTest();
  EXPECT_EQ(after_big.scratch_capacity, need);
  // A smaller need reuses it.
  const EntryProduct small({true, false, false}, 40, 30, 9, 3, 2);
  EXPECT_EQ(small.Run(3, 4, 1.0f), small.Expected(3, 4, 1.0f));
  EXPECT_EQ(GemmEntryStatsForTest().scratch_raw, after_big.scratch_raw);
  EXPECT_EQ(GemmEntryStatsForTest().scratch_capacity, need);
  // A larger one replaces it with exactly its need.
  const EntryProduct bigger({true, false, true}, 1101, 2, 1, 1200, 1);
  bigger.Run(0, 0, 1.0f);
  EXPECT_EQ(GemmEntryStatsForTest().scratch_capacity, size_t{1101} * bigger.ldc * 4);
}

TEST_F(QuantizedGemmTest, MoreThreadsGiveTheSameResults) {
  using O = FastPathOrientation;
  const struct {
    Layout layout;
    int32_t m, n, k, pad;
    O path;
  } cases[] = {
      {{true, false, true}, 300, 200, 100, 1, O::kBlocked},  // padded leading dimensions
      {{false, true, false}, 97, 501, 33, 0, O::kBlocked},   // transposed
      {{true, false, true}, 64, 300, 256, 0, O::kStraight},  // GEMM, rows split
      {{true, false, true}, 8, 3000, 100, 0, O::kStraight},  // GEMM, columns split
      {{true, false, false}, 300, 64, 256, 0, O::kExchanged},
      {{true, false, true}, 1, 5000, 512, 0, O::kStraight},   // GEMV
      {{true, false, true}, 4000, 1, 1700, 0, O::kStraight},  // GEMV over the rows of A
  };
  for (const auto& c : cases) {
    const EntryProduct p(c.layout, c.m, c.n, c.k, c.pad, c.n);
    SCOPED_TRACE(Describe(p));
    ASSERT_EQ(p.Path(), c.path);
    SetGemmMaxThreads(1);
    const std::vector<uint32_t> want = p.Run(-9, 130, 0.125f);
    EXPECT_EQ(want, p.Expected(-9, 130, 0.125f));
    for (int32_t cap : {2, 4, 0}) {
      SetGemmMaxThreads(cap);
      EXPECT_EQ(p.Run(-9, 130, 0.125f), want) << "cap " << cap;
    }
  }
}

TEST_F(QuantizedGemmTest, ANegativeThreadCapIsOneThread) {
  SetGemmMaxThreads(-4);
  EXPECT_EQ(GemmEntryStatsForTest().thread_cap, 1);
  const EntryProduct p({true, false, true}, 40, 30, 20, 1, 8);
  EXPECT_EQ(p.Run(1, 1, 1.0f), p.Expected(1, 1, 1.0f));
  SetGemmMaxThreads(3);
  EXPECT_EQ(GemmEntryStatsForTest().thread_cap, 3);
}

TEST_F(QuantizedGemmTest, ScratchSizeIsAtLeastOneMebibytePerThread) {
  EXPECT_EQ(FastPathScratchBytes(1, 64, 256, 1), size_t{1} << 20);
  EXPECT_EQ(FastPathScratchBytes(40, 64, 256, 4), size_t{4} << 20);
  // Depth 8, 65,535 columns: one pass needs more than a mebibyte.
  EXPECT_GT(FastPathScratchBytes(2, 65535, 8, 1), size_t{1} << 20);
  EXPECT_EQ(FastPathScratchBytes(2, 65535, 8, 3),
            3 * static_cast<size_t>(FastPathThreadScratchBytes(2, 65535, 8)));
  // 4096 threads need 4 GiB, beyond a 32-bit size_t.
  EXPECT_EQ(FastPathScratchBytes(8, 64, 2048, 4096), uint64_t{4096} << 20);
}

TEST_F(QuantizedGemmTest, ConcurrentCallersGetExactResultsWhileTheScratchGrows) {
  // Products from several threads at once, each with its own operands: a
  // blocked product, a GEMM and a GEMV on the fast path. Before each turn a
  // caller raises the thread cap, and with it the fast path's need of a
  // mebibyte per thread, above anything the scratch held before; the other
  // callers' products run under the cap of whoever set it last.
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  constexpr int kTurns = kThreads * kRounds;
  const size_t before = GemmEntryStatsForTest().scratch_capacity;
  const int32_t first_cap = static_cast<int32_t>(before >> 20) + 1;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> mismatches{0};
  auto caller = [&](int thread) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) {
    }
    for (int round = 0; round < kRounds; ++round) {
      const int turn = round * kThreads + thread;
      SetGemmMaxThreads(first_cap + turn);
      const EntryProduct products[] = {
          EntryProduct({true, false, true}, 40 + turn, 96, 7, 0, 100 + turn),
          EntryProduct({true, false, true}, 8, 64, 64 + 9 * turn, 0, 200 + turn),
          EntryProduct({true, false, true}, 1, 100 + turn, 200 + 3 * turn, 0, 300 + turn),
      };
      for (const EntryProduct& p : products) {
        if (p.Run(-turn, 128 - turn, 0.25f) != p.Expected(-turn, 128 - turn, 0.25f)) {
          mismatches.fetch_add(1);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(caller, t);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  const size_t after = GemmEntryStatsForTest().scratch_capacity;
  EXPECT_GT(after, before);
  EXPECT_LE(after, static_cast<size_t>(first_cap + kTurns - 1) << 20);
}

// Death suites run before the others, while this process has no worker
// threads yet, so the child can be forked.
using QuantizedGemmDeathTest = QuantizedGemmTest;

TEST_F(QuantizedGemmDeathTest, ABitDepthOtherThanZeroOrOneAborts) {
  const EntryProduct p({true, false, true}, 2, 3, 16, 0, 1);
  EXPECT_EXIT(p.Run(0, 0, 1.0f, 2), testing::KilledBySignal(SIGABRT), "");
  const EntryProduct empty({true, false, true}, 0, 3, 16, 0, 1);
  EXPECT_EXIT(empty.Run(0, 0, 1.0f, -1), testing::KilledBySignal(SIGABRT), "");
}

TEST_F(QuantizedGemmDeathTest, AScratchThatCannotBeHadIsAnAllocationFailure) {
  // ldc x rows x 4 = 2^62 bytes: beyond any memory, and on 32-bit hosts
  // beyond size_t, where it is refused before the heap is asked.
  if (!kHugeAllocationsReturnNull && sizeof(size_t) >= 8) return;
  const uint8_t a[1] = {1};
  const uint8_t b[1] = {1};
  float c[1];
  EXPECT_DEATH(QuantizedGemmToFloat(true, false, true, 1 << 30, 1, 1, a, 0, 1, b, 0, 1, c, 1.0f,
                                    1 << 30, 0),
               "^quarvel error: allocation failure\n");
}

TEST_F(QuantizedGemmDeathTest, AThreadCapWhoseScratchExceedsTheAddressSpaceIsAnAllocationFailure) {
  // 4096 slices of a mebibyte do not fit a 32-bit address space. On 64-bit
  // hosts they fit, and the product would only reserve 4 GiB.
  if (sizeof(size_t) >= 8) GTEST_SKIP() << "the scratch of 4096 threads fits this address space";
  const EntryProduct p({true, false, true}, 8, 64, 2048, 0, 11);
  ASSERT_EQ(p.Run(3, -7, 0.5f), p.Expected(3, -7, 0.5f));
  EXPECT_DEATH(
      {
        SetGemmMaxThreads(4096);
        p.Run(3, -7, 0.5f);
      },
      "^quarvel error: allocation failure\n");
}

}  // namespace
}  // namespace quarvel
