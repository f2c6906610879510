/*
 * Multiplies pseudo-random operands and compares the whole result buffer, padding included, with
 * one built from the naive oracle. A Product fills its operands once; Run multiplies them under a
 * given state and offsets, while Expected puts the oracle's sums where the result layout wants
 * them. Both start from buffers full of kSentinel, so a write into the padding shows up as a
 * mismatch. The states differ in thread cap and cache budgets, neither of which may change an
 * element. Worked examples and empty products are checked against fixed values instead.
 */
#include "quarvel/blocked_gemm.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/neon_query.h"
#include "quarvel/testing/gemm_oracle.h"

namespace quarvel {
namespace {

// Widening to 64 bits before the multiplication keeps the index from overflowing int32_t. With ld
// 8, element (2, 3) is at 19 row-major and at 26 column-major.
int64_t ElementIndex(bool row_major, int32_t i, int32_t j, int32_t ld) {
  return row_major ? int64_t{i} * ld + j : int64_t{i} + int64_t{j} * ld;
}

constexpr int32_t kSentinel = 0x5EB7CAFE;

// States live until the process ends (their worker threads do).
GemmGlobalState* NewPersistentState(int32_t thread_cap, int32_t l1 = 16384, int32_t l2 = 393216) {
  // The vector is itself never destroyed, so no destructor runs on it at exit and the states stay
  // reachable.
  static std::vector<GemmGlobalState*>* states = new std::vector<GemmGlobalState*>;
  GemmGlobalState* state = new GemmGlobalState;
  state->thread_cap = thread_cap;
  state->l1_cache_bytes = l1;
  state->l2_cache_bytes = l2;
  states->push_back(state);
  return state;
}

// Budgets small enough that modest products need several outer and inner
// blocks in every dimension.
GemmGlobalState* NewSmallBudgetState(int32_t thread_cap) {
  return NewPersistentState(thread_cap, 1024, 8192);
}

struct Shape {
  int32_t m, n, k;
};

struct Offsets {
  int32_t a, b;
};

// A product's operands, stored with leading dimensions `pad` beyond the
// minimum, and its result, whose padding holds kSentinel.
struct Product {
  Product(bool a_row_major, bool b_row_major, bool c_row_major, Shape shape, int32_t pad,
          uint32_t seed)
      : a_row_major(a_row_major), b_row_major(b_row_major), c_row_major(c_row_major),
        shape(shape) {
    lda = (a_row_major ? shape.k : shape.m) + pad;
    ldb = (b_row_major ? shape.n : shape.k) + pad;
    ldc = (c_row_major ? shape.n : shape.m) + pad;
    // The spare last element keeps the buffer non-empty when a dimension is 0. A row-major 3 x 4
    // operand A with pad 3 gets lda 7 and 3 x 7 + 1 = 22 bytes.
    a.resize(static_cast<size_t>(lda) * (a_row_major ? shape.m : shape.k) + 1);
    b.resize(static_cast<size_t>(ldb) * (b_row_major ? shape.k : shape.n) + 1);
    uint32_t s = seed;
    // Takes the top byte of each step, because the low bits of such a generator repeat quickly.
    // Padding bytes are random too, so reading with a wrong leading dimension changes the sums,
    // and s runs on from a into b.
    for (uint8_t& v : a) v = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
    for (uint8_t& v : b) v = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
  }

  std::vector<int32_t> Run(GemmGlobalState* state, Offsets offsets, int32_t bit_depth = 0) const {
    std::vector<int32_t> c(ResultSize(), kSentinel);
    BlockedGemmCase(a_row_major, b_row_major, c_row_major, state, shape.m, shape.n, shape.k,
                    a.data(), offsets.a, lda, b.data(), offsets.b, ldb, c.data(), ldc, bit_depth);
    return c;
  }

  std::vector<int32_t> Expected(Offsets offsets) const {
    std::vector<int32_t> c(ResultSize(), kSentinel);
    const std::vector<int32_t> sums =
        quarvel_testing::NaiveSums(a_row_major, b_row_major, shape.m, shape.n, shape.k, a.data(),
                                   offsets.a, lda, b.data(), offsets.b, ldb);
    for (int32_t i = 0; i < shape.m; ++i) {
      for (int32_t j = 0; j < shape.n; ++j) {
        // The oracle's sums lie row by row without padding whatever layout the result has, so only
        // the destination index depends on c_row_major and ldc.
        c[ElementIndex(c_row_major, i, j, ldc)] = sums[static_cast<size_t>(i) * shape.n + j];
      }
    }
    return c;
  }

  size_t ResultSize() const {
    return static_cast<size_t>(ldc) * (c_row_major ? shape.m : shape.n) + 1;
  }

  bool a_row_major, b_row_major, c_row_major;
  Shape shape;
  int32_t lda, ldb, ldc;
  std::vector<uint8_t> a, b;
};

std::string Describe(const Product& p, Offsets o) {
  return testing::PrintToString(p.a_row_major) + testing::PrintToString(p.b_row_major) +
         testing::PrintToString(p.c_row_major) + " " + std::to_string(p.shape.m) + "x" +
         std::to_string(p.shape.n) + "x" + std::to_string(p.shape.k) + " offsets " +
         std::to_string(o.a) + "," + std::to_string(o.b);
}

// The larger pairs test wrapping. With 25500 and -25500 each term is at least 25500 x 25245 =
// 643747500 in magnitude, so four terms already pass the int32 range; INT32_MAX overflows as soon
// as a nonzero byte is added.
const Offsets kOffsets[] = {{0, 0}, {-128, 5}, {-1, -255}, {127, 300}, {25500, -25500},
                            {INT32_MIN, INT32_MAX}};

TEST(BlockedGemmTest, EveryLayoutMatchesTheOracle) {
  GemmGlobalState* state = NewPersistentState(1);
  GemmGlobalState* small = NewSmallBudgetState(1);
  const Shape shapes[] = {{3, 5, 4},  {5, 3, 4},   {1, 1, 1},   {12, 4, 2},  {13, 7, 1},
                          {7, 13, 3}, {40, 40, 17}, {33, 2, 65}, {50, 60, 100}, {60, 50, 99}};
  // Bits 4, 2 and 1 are the row-major flags of A, B and the result, so layout 5 means A and the
  // result row-major and B column-major.
  for (int layout = 0; layout < 8; ++layout) {
    for (const Shape& shape : shapes) {
      for (int32_t pad : {0, 3}) {
        const Product p(layout & 4, layout & 2, layout & 1, shape, pad, layout * 31 + shape.k);
        for (const Offsets& o : kOffsets) {
          SCOPED_TRACE(Describe(p, o) + " pad " + std::to_string(pad));
          const std::vector<int32_t> want = p.Expected(o);
          EXPECT_EQ(p.Run(state, o), want);
          EXPECT_EQ(p.Run(small, o), want);
        }
      }
    }
  }
}

TEST(BlockedGemmTest, ProductsThatCrossTheDefaultBlocks) {
  // 300 x 296 x 1000: two row and two column blocks, transposed or not;
  // 500 x 3 x 2048: three row blocks and three depth slices.
  GemmGlobalState* state = NewPersistentState(1);
  const Shape shapes[] = {{300, 296, 1000}, {296, 300, 1000}, {500, 3, 2048}, {3, 500, 2047}};
  for (const Shape& shape : shapes) {
    // All column-major, then A and the result row-major, then A and B row-major, so each flag
    // takes both values.
    for (int layout : {0, 5, 6}) {
      const Product p(layout & 4, layout & 2, layout & 1, shape, 1, shape.m + layout);
      const Offsets o{-3, 17};
      SCOPED_TRACE(Describe(p, o));
      EXPECT_EQ(p.Run(state, o), p.Expected(o));
    }
  }
}

TEST(BlockedGemmTest, WorkedExamples) {
  GemmGlobalState* state = NewPersistentState(1);
  // (1 - 128)(4 + 5) + (2 - 128)(5 + 5) + (3 - 128)(6 + 5) = -3778.
  const uint8_t lhs[] = {1, 2, 3};
  const uint8_t rhs[] = {4, 5, 6};
  int32_t result = 0;
  BlockedGemmCase(true, false, true, state, 1, 1, 3, lhs, -128, 3, rhs, 5, 3, &result, 1, 0);
  EXPECT_EQ(result, -3778);

  // Depth 1: (lhs + L)(rhs + R).
  BlockedGemmCase(true, false, true, state, 1, 1, 1, lhs + 2, 4, 1, rhs + 1, -9, 1, &result, 1, 1);
  EXPECT_EQ(result, (3 + 4) * (5 - 9));

  // All bytes 255 at depth 2048: 255 x 255 x 2048 in every element.
  const std::vector<uint8_t> ones(13 * 2048, 255);
  std::vector<int32_t> all(13 * 5, 0);
  BlockedGemmCase(true, false, false, state, 13, 5, 2048, ones.data(), 0, 2048, ones.data(), 0,
                  2048, all.data(), 13, 0);
  for (int32_t v : all) EXPECT_EQ(v, 133171200);
}

TEST(BlockedGemmTest, BitDepthOneComputesWhatZeroComputes) {
  GemmGlobalState* state = NewPersistentState(1);
  const Product p(false, true, false, Shape{17, 9, 33}, 2, 99);
  EXPECT_EQ(p.Run(state, {-7, 9}, 1), p.Run(state, {-7, 9}, 0));
}

TEST(BlockedGemmTest, EmptyProductsWriteNothing) {
  GemmGlobalState* state = NewPersistentState(1);
  // With k 0 the 5 x 4 window exists and its sums would be 0, yet the sentinel must survive there
  // as well.
  const Shape shapes[] = {{0, 5, 4}, {5, 0, 4}, {5, 4, 0}, {0, 0, 0}};
  for (const Shape& shape : shapes) {
    const Product p(true, false, true, shape, 2, 5);
    const std::vector<int32_t> c = p.Run(state, {1, 1});
    for (int32_t v : c) EXPECT_EQ(v, kSentinel);
  }
}

TEST(BlockedGemmTest, MoreThreadsGiveTheSameResults) {
  GemmGlobalState* one = NewPersistentState(1);
  const Shape shapes[] = {{200, 150, 300}, {150, 200, 301}, {64, 64, 64}, {1000, 4, 40},
                          {37, 500, 129}};
  for (int32_t cap : {2, 4}) {
    GemmGlobalState* many = NewPersistentState(cap);
    GemmGlobalState* many_small = NewSmallBudgetState(cap);
    for (const Shape& shape : shapes) {
      for (int layout : {0, 3, 4, 7}) {
        const Product p(layout & 4, layout & 2, layout & 1, shape, 1, layout + shape.n);
        const Offsets o{-100, 33};
        SCOPED_TRACE(Describe(p, o) + " cap " + std::to_string(cap));
        const std::vector<int32_t> want = p.Run(one, o);
        EXPECT_EQ(want, p.Expected(o));
        EXPECT_EQ(p.Run(many, o), want);
        EXPECT_EQ(p.Run(many_small, o), want);
      }
    }
    // Without this check the comparisons could pass with every product computed on the calling
    // thread.
    EXPECT_GT(many->worker_pool.WorkerCount(), 0);
  }
}

TEST(BlockedGemmTest, PortableAndNeonKernelsGiveTheSameProducts) {
  GemmGlobalState* small = NewSmallBudgetState(1);
  const Product p(true, true, false, Shape{50, 60, 100}, 1, 4);
  std::vector<std::vector<int32_t>> results;
  for (int forced : {0, 1}) {
    // A false return skips this kernel choice. Each result is compared with the oracle rather than
    // with the other one, so the test still says something when only one is left.
    if (!osvi_platform::SetNeonOverrideForTest(forced)) continue;
    results.push_back(p.Run(small, {-128, 127}));
  }
  osvi_platform::SetNeonOverrideForTest(-1);
  for (const std::vector<int32_t>& r : results) EXPECT_EQ(r, p.Expected({-128, 127}));
}

}  // namespace
}  // namespace quarvel
