#include "speech/osvi/frontend/gain_lut.h"

#include <math.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

// The front end's default PCAN gain: strength 0.95, offset 0.001, 21 gain
// bits, smoothing 0 bits over a 3-bit input correction.
const PcanGainParams kDefaultPcan = {0.95f, 0.001f, -3, 21};

class GainLutTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  const int16_t* Build(GainFunction f, const void* params) {
    int32_t size = 0;
    const int16_t* table = BuildGainLut(f, params, nullptr, &size, &arena_);
    EXPECT_NE(table, nullptr);
    EXPECT_EQ(size, kGainLutSize);
    return table;
  }

  MemoryArena arena_;
};

// The evaluation written out with exact integers: t is the 10-bit fraction
// of the octave and y = y0 + round-ish(t (32 a1 + floor(a2 t / 32)) / 2^15),
// every shift a floor division, truncated to 16 bits.
int32_t ReferenceEval(uint32_t x, const int16_t* table) {
  if (x <= 2) return table[x];
  int n = 0;
  while (n < 32 && (static_cast<uint64_t>(1) << n) <= x) ++n;
  const uint64_t scaled = static_cast<uint64_t>(x) * 1024 >> (n - 1);  // 1024 + t
  const int64_t t = static_cast<int64_t>(scaled) - 1024;
  const int64_t y0 = table[4 * n - 6], a1 = table[4 * n - 5], a2 = table[4 * n - 4];
  auto floor_div = [](int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  const int64_t slope = a1 * 32 + floor_div(a2 * t, 32);
  const int64_t y = y0 + floor_div(t * slope + 16384, 32768);
  const int64_t wrapped = ((y % 65536) + 65536) % 65536;
  return static_cast<int32_t>(wrapped >= 32768 ? wrapped - 65536 : wrapped);
}

// The PCAN function written from its formula.
int16_t ReferencePcan(uint32_t x, const PcanGainParams& p) {
  const float v = static_cast<float>(pow(2.0, p.output_shift)) *
                  powf(static_cast<float>(x) / static_cast<float>(pow(2.0, p.input_shift)) +
                           p.offset,
                       -p.strength);
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(static_cast<int>(v + 0.5));
}

std::vector<uint32_t> SampleArguments() {
  std::vector<uint32_t> xs;
  for (uint32_t x = 0; x < 5000; ++x) xs.push_back(x);
  for (int n = 1; n <= 32; ++n) {
    const uint64_t c = static_cast<uint64_t>(1) << (n - 1);
    for (int64_t d = -3; d <= 3; ++d) {
      const int64_t x = static_cast<int64_t>(c) + d;
      if (x >= 0 && x <= 0xffffffffll) xs.push_back(static_cast<uint32_t>(x));
    }
  }
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) xs.push_back(static_cast<uint32_t>(rng()) >> (rng() % 32));
  xs.push_back(0xffffffffu);
  return xs;
}

TEST_F(GainLutTest, PcanFunctionMatchesItsFormula) {
  const PcanGainParams variants[] = {
      kDefaultPcan, {0.5f, 1.0f, 0, 10}, {0.95f, 0.001f, 5, 21}, {2.0f, 0.25f, -10, 3}};
  for (const PcanGainParams& p : variants) {
    for (uint32_t x : SampleArguments()) {
      ASSERT_EQ(PcanGainFunction(x, &p), ReferencePcan(x, p)) << x;
    }
  }
  // Near zero the power explodes and saturates.
  EXPECT_EQ(PcanGainFunction(0, &kDefaultPcan), 32767);
}

TEST_F(GainLutTest, PcanFunctionGivesZeroWhereTheFloatResultIsNaN) {
  // A negative base to a fractional power.
  const PcanGainParams negative = {0.5f, -1.0f, 0, 4};
  EXPECT_EQ(PcanGainFunction(0, &negative), 0);
}

TEST_F(GainLutTest, EvaluationMatchesTheIntegerFormula) {
  const int16_t* table = Build(PcanGainFunction, &kDefaultPcan);
  for (uint32_t x : SampleArguments()) ASSERT_EQ(EvalGainLut(x, table), ReferenceEval(x, table)) << x;
}

TEST_F(GainLutTest, ExactAtSmallArgumentsAndOctaveStarts) {
  const int16_t* table = Build(PcanGainFunction, &kDefaultPcan);
  for (uint32_t x = 0; x <= 2; ++x) EXPECT_EQ(EvalGainLut(x, table), table[x]);
  EXPECT_EQ(table[0], PcanGainFunction(0, &kDefaultPcan));
  EXPECT_EQ(table[1], PcanGainFunction(1, &kDefaultPcan));
  for (int n = 2; n <= 32; ++n) {
    const uint32_t start = 1u << (n - 1);
    EXPECT_EQ(EvalGainLut(start, table), table[4 * n - 6]) << n;
    EXPECT_EQ(table[4 * n - 6], PcanGainFunction(start, &kDefaultPcan)) << n;
  }
  EXPECT_EQ(EvalGainLut(0x80000000u, table), table[4 * 32 - 6]);
}

// f(x) = x: every octave's quadratic is the exact line, so the evaluation
// shows the fraction t directly.
int16_t Identity(uint32_t x, const void*) { return static_cast<int16_t>(x > 32767 ? 32767 : x); }

TEST_F(GainLutTest, ThreeIsHalfwayThroughTheSecondOctave) {
  const int16_t* table = Build(Identity, nullptr);
  // Bit length 2 covers 2 .. 3: y0 = 2, a1 = 4 * 3 - 3 * 2 - 4 = 2, a2 = 0.
  EXPECT_EQ(table[2], 2);
  EXPECT_EQ(table[3], 2);
  EXPECT_EQ(table[4], 0);
  // t = (3 << 9) & 0x3ff = 512: y = 2 + (512 * (2 << 5) + 0x4000) >> 15 = 3.
  EXPECT_EQ(EvalGainLut(3, table), 3);
  // Up to bit length 11 the 10-bit fraction resolves every argument.
  for (uint32_t x = 2; x < 2048; ++x) ASSERT_EQ(EvalGainLut(x, table), static_cast<int32_t>(x));
}

TEST_F(GainLutTest, CloseToASmoothFunctionOverTheWholeRange) {
  const int16_t* table = Build(PcanGainFunction, &kDefaultPcan);
  for (uint32_t x : SampleArguments()) {
    if (x < 3) continue;
    // The octave where the function leaves saturation has a knee no
    // quadratic follows; every octave below 32767 at its start is smooth.
    const uint32_t octave_start = 1u << (31 - __builtin_clz(x));
    if (PcanGainFunction(octave_start, &kDefaultPcan) == 32767) continue;
    const int32_t exact = PcanGainFunction(x, &kDefaultPcan);
    const int32_t approx = EvalGainLut(x, table);
    // A three-point quadratic follows x^-0.95 over an octave within 1.5%;
    // the 10-bit fraction and the 16-bit coefficients add a little.
    ASSERT_LE(std::abs(approx - exact), 2 + exact / 50) << x;
  }
  EXPECT_NEAR(EvalGainLut(0xffffffffu, table), PcanGainFunction(0xffffffffu, &kDefaultPcan), 1);
}

// Drops from full scale to zero within the octave 2048 .. 4095.
int16_t Cliff(uint32_t x, const void*) { return x < 3000 ? 32767 : 0; }

TEST_F(GainLutTest, RefusesAFunctionThatFallsTooFastWithinOneOctave) {
  osvi_testing::StderrCapture capture;
  int32_t size = 0;
  EXPECT_EQ(BuildGainLut(Cliff, nullptr, nullptr, &size, &arena_), nullptr);
  // y0 = 32767, ym = f(3072) = 0, y1 = 0: a1 = -98301.
  EXPECT_EQ(capture.Take(),
            "Gain table coefficients -98301, 65534 of bit length 12 do not fit in 16 bits.\n");
}

TEST_F(GainLutTest, GivenTableMustHoldEveryEntry) {
  int16_t table[kGainLutSize] = {};
  int32_t size = kGainLutSize - 1;
  {
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(BuildGainLut(PcanGainFunction, &kDefaultPcan, table, &size, &arena_), nullptr);
    EXPECT_EQ(capture.Take(), "Gain table of 124 entries is smaller than 125.\n");
  }
  size = 1000;
  EXPECT_EQ(BuildGainLut(PcanGainFunction, &kDefaultPcan, table, &size, &arena_), table);
  EXPECT_EQ(size, kGainLutSize);
}

TEST_F(GainLutTest, AllocatesTwoHundredFiftyBytesWhenNoTableIsGiven) {
  alignas(16) uint8_t buffer[512];
  MemoryArena small;
  InitBufferArena(&small, buffer, sizeof(buffer));
  int32_t size = 0;
  const int16_t* table = BuildGainLut(PcanGainFunction, &kDefaultPcan, nullptr, &size, &small);
  EXPECT_EQ(static_cast<const void*>(table), static_cast<void*>(buffer));
  EXPECT_EQ(small.used, 250u);
}

// y0 = ym = 32767 and y1 = 20000 in the octave 2048 .. 4095: the quadratic
// peaks near 34363 at a quarter of the octave.
int16_t Overshoot(uint32_t x, const void*) {
  if (x < 2048) return 32767;
  if (x <= 3072) return 32767;
  return 20000;
}

TEST_F(GainLutTest, AnOvershootingQuadraticWrapsToSixteenBits) {
  const int16_t* table = Build(Overshoot, nullptr);
  EXPECT_EQ(table[4 * 12 - 5], 12767);   // a1
  EXPECT_EQ(table[4 * 12 - 4], -25534);  // a2
  const uint32_t quarter = 2048 + 512;   // t = 256
  const int32_t value = EvalGainLut(quarter, table);
  EXPECT_EQ(value, ReferenceEval(quarter, table));
  EXPECT_LT(value, 0);
  EXPECT_EQ(value, 34363 - 65536);
}

}  // namespace
}  // namespace osvi
