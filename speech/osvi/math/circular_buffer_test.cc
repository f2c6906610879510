/*
 * Tests the rings in two ways: small cases with worked-out results, and long seeded runs of random
 * operations compared with deque models after each step. The fixture makes the rings from an arena
 * that lives as long as one test. RingModel mirrors the int16 ring including its already consumed
 * slots, because step backs and copies can reach those, while the int32 test needs only a deque of
 * the newest values.
 */
#include "speech/osvi/math/circular_buffer.h"

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"

namespace osvi {
namespace {

// Rings are returned by value but point into arena_, so they are usable only until TearDown frees
// it.
class RingTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  // A plain ring (capacity == size) or a mirrored one (capacity == 2 size).
  CircularBuffer MakeRing(uint32_t size, bool mirrored, int8_t preceding = 0) {
    CircularBuffer ring = {};
    ring.capacity = mirrored ? 2 * size : size;
    ring.preceding = preceding;
    EXPECT_EQ(AllocCircularBuffer(&ring, &arena_), 1);
    ResetCircularBuffer(&ring);
    // Set last: allocation and reset work from capacity, which for a mirrored ring is twice this
    // value.
    ring.size = size;
    return ring;
  }

  Int32CircularBuffer MakeInt32Ring(uint32_t size) {
    Int32CircularBuffer ring = {};
    ring.capacity = size;
    EXPECT_EQ(AllocInt32CircularBuffer(&ring, &arena_), 1);
    ResetInt32CircularBuffer(&ring);
    ring.size = size;
    return ring;
  }

  MemoryArena arena_;
};

// Consecutive values from first on: Iota(-100, 6) is -100 to -95. The sum is narrowed back to
// int16, so long random runs carry on past 32767 with negative values.
std::vector<int16_t> Iota(int16_t first, uint32_t n) {
  std::vector<int16_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(first + i);
  return v;
}

// n may exceed the ring size; the copy then goes round and repeats values.
std::vector<int16_t> CopyOut(const CircularBuffer& ring, int32_t offset, uint32_t n) {
  std::vector<int16_t> out(n);
  CircularBufferCopyOut(&ring, offset, n, out.data());
  return out;
}

// The ring as a model sees it: the values held, oldest first, and behind
// them the consumed values that still occupy the free slots (zeros from the
// reset at first). held + consumed always fill the ring exactly.
struct RingModel {
  // Front is the oldest value, the one at read.
  std::deque<int16_t> held;
  // Front is the slot the next write overwrites, back the value consumed last, the one just before
  // read.
  std::deque<int16_t> consumed;

  explicit RingModel(uint32_t size) : consumed(size, 0) {}

  // Each value takes over the oldest free slot, so one entry leaves consumed for each that joins
  // held. The caller must keep values.size() within consumed.size(), since popping an empty deque
  // is undefined.
  void Write(const std::vector<int16_t>& values) {
    for (int16_t v : values) {
      consumed.pop_front();
      held.push_back(v);
    }
  }
  void Push(int16_t v) {
    // A full ring has no free slot, so the oldest value is first moved to consumed, where Write
    // discards it. Size 3 holding 1, 2, 3 becomes 2, 3, 4 after a push of 4.
    if (consumed.empty()) {
      consumed.push_back(held.front());
      held.pop_front();
    }
    Write({v});
  }
  void ReadStep(uint32_t n) {
    // Consumed values are kept in order at the back, which is what lets StepBack return them.
    for (uint32_t i = 0; i < n; ++i) {
      consumed.push_back(held.front());
      held.pop_front();
    }
  }
  void StepBack(uint32_t n) {
    // Takes the latest consumed value first, so order is restored: after 1, 2, 3 were read, a step
    // back of 2 brings back 3, then 2, and held starts 2, 3.
    for (uint32_t i = 0; i < n; ++i) {
      held.push_front(consumed.back());
      consumed.pop_back();
    }
  }
  // n values from `offset` after the oldest held one, going round the ring.
  std::vector<int16_t> CopyOut(int32_t offset, uint32_t n) const {
    // Laid out in ring order from the write position: free slots first, then held values. The
    // oldest held value is therefore at index consumed.size().
    std::vector<int16_t> ring(consumed.begin(), consumed.end());
    ring.insert(ring.end(), held.begin(), held.end());
    const int64_t size = static_cast<int64_t>(ring.size());
    std::vector<int16_t> out;
    for (uint32_t i = 0; i < n; ++i) {
      int64_t p = (static_cast<int64_t>(consumed.size()) + offset + i) % size;
      // The remainder takes the sign of the dividend in C++. In a full ring of 6, offset -1 gives
      // p = -1, which becomes 5, the newest value.
      if (p < 0) p += size;
      out.push_back(ring[static_cast<size_t>(p)]);
    }
    return out;
  }
};

// A failed ASSERT leaves only this helper, not the test that called it, so the caller has to look
// at HasFatalFailure afterwards.
void ExpectMatchesModel(const CircularBuffer& ring, const RingModel& model, bool mirrored) {
  const uint32_t count = static_cast<uint32_t>(model.held.size());
  ASSERT_EQ(CircularBufferCount(&ring), count);
  ASSERT_EQ(CircularBufferFreeSpace(&ring), ring.size - count);
  ASSERT_EQ(ring.empty, count == 0 ? 1 : 0);
  ASSERT_LT(ring.read, ring.size);
  ASSERT_LT(ring.write, ring.size);
  ASSERT_EQ(CopyOut(ring, 0, count), std::vector<int16_t>(model.held.begin(), model.held.end()));
  if (mirrored) {
    // Compares every slot, not just the held ones, since a step back can make consumed slots held
    // again.
    for (uint32_t k = 0; k < ring.size; ++k) {
      ASSERT_EQ(ring.data[k], ring.data[k + ring.size]) << k;
    }
    // The mirror makes the held values one contiguous block at read.
    std::vector<int16_t> block(ring.data + ring.read, ring.data + ring.read + count);
    ASSERT_EQ(block, std::vector<int16_t>(model.held.begin(), model.held.end()));
  }
  // No ring operation writes in front of data[0], so the slot must still be zero from the reset.
  if (ring.preceding == 1) {
    ASSERT_EQ(ring.data[-1], 0);
  }
}

// Random writes, read steps, step backs and copies (fixed seed) against the
// model, for plain and mirrored rings of several sizes.
TEST_F(RingTest, RandomOperationsMatchDequeModel) {
  // The standard fixes the output of mt19937 for a given seed, and reducing it with % instead of a
  // library distribution keeps the run the same on every platform.
  std::mt19937 rng(1234567);
  for (bool mirrored : {false, true}) {
    // At size 1 both indices are always 0, so the empty flag alone tells the two states apart.
    for (uint32_t size : {1u, 2u, 3u, 7u, 16u, 33u, 480u}) {
      SCOPED_TRACE(testing::Message() << (mirrored ? "mirrored" : "plain") << " size " << size);
      // Even sizes get a preceding slot and odd ones do not, so both layouts are exercised.
      CircularBuffer ring = MakeRing(size, mirrored, size % 2 == 0 ? 1 : 0);
      RingModel model(size);
      int16_t next = 1;
      for (int step = 0; step < 4000; ++step) {
        const uint32_t count = static_cast<uint32_t>(model.held.size());
        const uint32_t free = size - count;
        // Mirrored rings draw from cases 0 to 3 only, because CircularBufferPush stores a single
        // copy and would break the mirror.
        switch (rng() % (mirrored ? 4 : 5)) {
          case 0: {
            // Ranges from 0 to free inclusive, so writes of nothing and writes that exactly fill
            // the ring both occur.
            const uint32_t n = rng() % (free + 1);
            std::vector<int16_t> values = Iota(next, n);
            next = static_cast<int16_t>(next + n);
            if (mirrored) {
              CircularBufferWriteMirrored(&ring, values.data(), n);
            } else {
              CircularBufferWrite(&ring, values.data(), n);
            }
            model.Write(values);
            break;
          }
          case 1: {
            const uint32_t n = rng() % (count + 1);
            CircularBufferReadStep(&ring, n);
            model.ReadStep(n);
            break;
          }
          case 2: {
            // May go back over all the free space, including slots that still hold zeros from the
            // reset.
            const uint32_t n = rng() % (free + 1);
            CircularBufferStepBack(&ring, n);
            model.StepBack(n);
            break;
          }
          case 3: {
            // Gives 1 - size to size, for example -2 to 3 at size 3, which stays within one ring
            // length either way.
            const int32_t offset =
                static_cast<int32_t>(rng() % (2 * size)) - static_cast<int32_t>(size) + 1;
            // Up to two ring lengths, so a copy can pass the end more than once.
            const uint32_t n = rng() % (2 * size + 1);
            ASSERT_EQ(CopyOut(ring, offset, n), model.CopyOut(offset, n))
                << "offset " << offset << " n " << n;
            break;
          }
          case 4: {  // plain rings only
            CircularBufferPush(&ring, next);
            model.Push(next);
            next = static_cast<int16_t>(next + 1);
            break;
          }
        }
        ExpectMatchesModel(ring, model, mirrored);
        // Stops at the first mismatch; otherwise the remaining steps would report failures that
        // merely follow from it.
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(RingTest, FullAndEmptyWhenReadEqualsWrite) {
  CircularBuffer ring = MakeRing(5, false);
  EXPECT_EQ(CircularBufferCount(&ring), 0u);
  EXPECT_EQ(CircularBufferFreeSpace(&ring), 5u);

  std::vector<int16_t> values = Iota(10, 5);
  // Write reaches 5 and wraps to 0, which equals read, so only the empty flag shows that the ring
  // is full.
  CircularBufferWrite(&ring, values.data(), 5);
  EXPECT_EQ(ring.read, ring.write);
  EXPECT_EQ(CircularBufferCount(&ring), 5u);
  EXPECT_EQ(CircularBufferFreeSpace(&ring), 0u);

  // A read step of 0 must not turn the full ring into an empty one.
  CircularBufferReadStep(&ring, 0);
  EXPECT_EQ(CircularBufferCount(&ring), 5u);

  // Read is now 3 and write 0, so the count comes from the wrapped branch: 5 - 3 + 0 = 2.
  CircularBufferReadStep(&ring, 3);
  EXPECT_EQ(CircularBufferCount(&ring), 2u);
  EXPECT_EQ(ring.empty, 0);
  CircularBufferReadStep(&ring, 2);  // reaches write
  EXPECT_EQ(ring.empty, 1);
  EXPECT_EQ(CircularBufferCount(&ring), 0u);
}

TEST_F(RingTest, MirroredWriteAcrossTheEndGivesTheUnwrappedBlock) {
  const uint32_t size = 8;
  CircularBuffer unwrapped = MakeRing(size, true);
  CircularBuffer wrapped = MakeRing(size, true);
  // Non-zero filler moves the indices to 6 and leaves old values behind, so a slot the next write
  // misses would show.
  std::vector<int16_t> filler = Iota(-100, 6);
  CircularBufferWriteMirrored(&wrapped, filler.data(), 6);
  CircularBufferReadStep(&wrapped, 6);  // read = write = 6

  std::vector<int16_t> frame = Iota(1, 7);  // 2 values before the end, 5 after
  CircularBufferWriteMirrored(&unwrapped, frame.data(), 7);
  // The first copy fills slots 6 to 12. The second fills 14 and 15, then 0 to 4, and write ends at
  // 6 + 7 - 8 = 5.
  CircularBufferWriteMirrored(&wrapped, frame.data(), 7);
  EXPECT_EQ(wrapped.write, 5u);
  EXPECT_EQ(std::vector<int16_t>(wrapped.data + wrapped.read, wrapped.data + wrapped.read + 7),
            frame);
  EXPECT_EQ(std::vector<int16_t>(unwrapped.data + unwrapped.read,
                                 unwrapped.data + unwrapped.read + 7),
            frame);
}

TEST_F(RingTest, StepBack) {
  CircularBuffer ring = MakeRing(6, false);
  std::vector<int16_t> values = Iota(1, 4);
  CircularBufferWrite(&ring, values.data(), 4);
  CircularBufferReadStep(&ring, 4);  // read = write = 4, empty

  CircularBufferStepBack(&ring, 0);  // a step back of 0 leaves `empty` alone
  EXPECT_EQ(ring.empty, 1);
  EXPECT_EQ(CircularBufferCount(&ring), 0u);

  CircularBufferStepBack(&ring, 3);
  EXPECT_EQ(ring.read, 1u);
  EXPECT_EQ(ring.empty, 0);
  EXPECT_EQ(CopyOut(ring, 0, 3), (std::vector<int16_t>{2, 3, 4}));

  // Past index 0: size is added first. Slots 4 and 5 still hold zeros.
  CircularBufferStepBack(&ring, 3);
  EXPECT_EQ(ring.read, 4u);
  // Three values were held and three slots free, so this step fills the ring with read equal to
  // write again.
  EXPECT_EQ(CircularBufferCount(&ring), 6u);
  EXPECT_EQ(CopyOut(ring, 0, 6), (std::vector<int16_t>{0, 0, 1, 2, 3, 4}));
  // Copies at offsets before read and past the end go round the ring.
  EXPECT_EQ(CopyOut(ring, -1, 3), (std::vector<int16_t>{4, 0, 0}));
  // Offset 5 is slot (4 + 5) % 6 = 3, the newest value, and the next slot is the oldest.
  EXPECT_EQ(CopyOut(ring, 5, 2), (std::vector<int16_t>{4, 0}));
}

TEST_F(RingTest, PushDropsTheOldestWhenFull) {
  CircularBuffer ring = MakeRing(3, false);
  // The fourth push overwrites slot 0 and moves read to 1, so the values in order sit in slots 1,
  // 2 and 0.
  for (int16_t v : {1, 2, 3, 4}) CircularBufferPush(&ring, v);
  EXPECT_EQ(CircularBufferCount(&ring), 3u);
  EXPECT_EQ(ring.read, 1u);
  EXPECT_EQ(CopyOut(ring, 0, 3), (std::vector<int16_t>{2, 3, 4}));
}

TEST_F(RingTest, ReadTakesTheOldestValues) {
  CircularBuffer ring = MakeRing(4, false);
  std::vector<int16_t> values = Iota(1, 3);
  CircularBufferWrite(&ring, values.data(), 3);
  int16_t out[2] = {};
  CircularBufferRead(&ring, 2, out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(CircularBufferCount(&ring), 1u);
}

TEST_F(RingTest, AllocationZeroesAlignsAndResetClearsPrecedingSlot) {
  CircularBuffer ring = MakeRing(9, true, 1);
  ASSERT_NE(ring.data, nullptr);
  // The alignment holds for data itself, not for the preceding slot in front of it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.data) % 16, 0u);
  for (int i = -1; i < 18; ++i) EXPECT_EQ(ring.data[i], 0) << i;

  std::vector<int16_t> values = Iota(7, 9);
  CircularBufferWriteMirrored(&ring, values.data(), 9);
  // Set by hand, as the ring operations leave this slot alone.
  ring.data[-1] = 99;
  ResetCircularBuffer(&ring);
  EXPECT_EQ(ring.read, 0u);
  EXPECT_EQ(ring.write, 0u);
  EXPECT_EQ(ring.empty, 1);
  for (int i = -1; i < 18; ++i) EXPECT_EQ(ring.data[i], 0) << i;
}

TEST_F(RingTest, CapacityZeroAllocatesNothing) {
  // Even with a preceding slot requested, capacity 0 gives a null data pointer, which the reset in
  // MakeRing has to tolerate.
  CircularBuffer ring = MakeRing(0, false, 1);
  EXPECT_EQ(ring.data, nullptr);
  EXPECT_EQ(CircularBufferCount(&ring), 0u);
  EXPECT_EQ(CircularBufferFreeSpace(&ring), 0u);
  // A count of 0 returns before either the ring's data or the null output is touched.
  CircularBufferCopyOut(&ring, 0, 0, nullptr);

  Int32CircularBuffer powers = MakeInt32Ring(0);
  EXPECT_EQ(powers.items, nullptr);
  Int32CircularBufferPush(&powers, 5);  // nothing can be held: ignored
  EXPECT_EQ(Int32CircularBufferCount(&powers), 0u);
  EXPECT_EQ(powers.empty, 1);
  // Size 0 must return before the modulo, which would divide by zero.
  EXPECT_EQ(Int32CircularBufferMean(&powers, 0, 1), 0);
}

TEST_F(RingTest, AllocationFailsWhenTheArenaIsExhausted) {
  alignas(16) uint8_t buffer[64];
  MemoryArena small;
  InitBufferArena(&small, buffer, sizeof buffer);
  CircularBuffer ring = {};
  // 64 values need 128 bytes as int16 and 256 as int32, more than the 64-byte buffer holds.
  ring.capacity = 64;
  EXPECT_EQ(AllocCircularBuffer(&ring, &small), 0);
  Int32CircularBuffer powers = {};
  powers.capacity = 64;
  EXPECT_EQ(AllocInt32CircularBuffer(&powers, &small), 0);
  FreeArena(&small);
}

TEST_F(RingTest, Int32PushDropsTheOldestWhenFull) {
  Int32CircularBuffer ring = MakeInt32Ring(3);
  for (int32_t v : {1, 2, 3, 4}) Int32CircularBufferPush(&ring, v);
  EXPECT_EQ(Int32CircularBufferCount(&ring), 3u);
  EXPECT_EQ(ring.read, 1u);
  EXPECT_EQ(ring.items[ring.read], 2);
  // One-value ranges read single positions; position 2 is index (1 + 2) % 3 = 0, past the wrap.
  EXPECT_EQ(Int32CircularBufferMean(&ring, 0, 1), 2);
  EXPECT_EQ(Int32CircularBufferMean(&ring, 1, 2), 3);
  EXPECT_EQ(Int32CircularBufferMean(&ring, 2, 3), 4);
}

TEST_F(RingTest, Int32Mean) {
  Int32CircularBuffer ring = MakeInt32Ring(4);
  Int32CircularBufferPush(&ring, 1);
  Int32CircularBufferPush(&ring, 2);
  const struct {
    uint32_t first, last;
    int32_t mean;
  } cases[] = {
      {0, 0, 0},  // empty range
      {0, 2, 1},  // 3 / 2 truncates
      {1, 2, 2},
      {2, 1, 0},  // first > last
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Int32CircularBufferMean(&ring, c.first, c.last), c.mean) << c.first << ".." << c.last;
  }

  Int32CircularBuffer negative = MakeInt32Ring(2);
  Int32CircularBufferPush(&negative, -1);
  Int32CircularBufferPush(&negative, -2);
  EXPECT_EQ(Int32CircularBufferMean(&negative, 0, 2), -1);  // -3 / 2 toward zero

  // Sums beyond 32 bits: the 64-bit accumulator keeps them exact.
  Int32CircularBuffer large = MakeInt32Ring(3);
  for (int i = 0; i < 3; ++i) Int32CircularBufferPush(&large, INT32_MAX);
  EXPECT_EQ(Int32CircularBufferMean(&large, 0, 3), INT32_MAX);
}

// Pushes and means against a deque holding the newest `size` values.
TEST_F(RingTest, Int32RandomPushesMatchDequeModel) {
  std::mt19937 rng(424242);
  for (uint32_t size : {1u, 2u, 5u, 200u}) {
    Int32CircularBuffer ring = MakeInt32Ring(size);
    std::deque<int32_t> model;
    // Enough steps to fill the ring and then go round it at least twice more.
    for (int step = 0; step < 3 * static_cast<int>(size) + 50; ++step) {
      // Covers the full int32 range, so sums often exceed 32 bits.
      const int32_t value = static_cast<int32_t>(rng());
      Int32CircularBufferPush(&ring, value);
      model.push_back(value);
      if (model.size() > size) model.pop_front();
      ASSERT_EQ(Int32CircularBufferCount(&ring), model.size());
      const uint32_t count = static_cast<uint32_t>(model.size());
      // May equal count, which leaves an empty range with an expected mean of 0.
      const uint32_t first = rng() % (count + 1);
      const uint32_t last = first + rng() % (count - first + 1);
      int64_t sum = 0;
      for (uint32_t i = first; i < last; ++i) sum += model[i];
      const int32_t want = last > first ? static_cast<int32_t>(sum / (last - first)) : 0;
      ASSERT_EQ(Int32CircularBufferMean(&ring, first, last), want) << first << ".." << last;
    }
  }
}

}  // namespace
}  // namespace osvi
