/*
 * Exercises the steps that turn a pair of sample rates into a running decimator's memory. The
 * rates become parameters (mode, halvings and a ratio), the parameters become data, and the data
 * with a pass size becomes a cleared state, so each step needs the one before it to have
 * succeeded. Data and state go into a struct the caller passes or, when that is null, into one
 * taken from the arena, which must outlive both. Refused input gives 0 or null plus a line on
 * standard error, and the tests compare that text as well as the result.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/decimation/decimator.h"
#include "speech/osvi/decimation/ratio_approximation.h"
#include "speech/osvi/decimation/structs_alloc.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

// One pair of rates and the parameters expected for it at precision 4.
struct ParamsCase {
  int32_t input_rate;
  int32_t output_rate;
  int32_t mode;
  // The largest h with output_rate << h still at most input_rate: 96000 -> 16000 is a factor of 6,
  // so 2 halvings (4) fit and 3 (8) do not.
  int32_t halvings;
  // What the halvings leave over, as a fraction: 96000 / (16000 * 4) = 1.5 gives 3/2. Both parts
  // are 0 when nothing is left, as for 8000 -> 1000, which is exactly three halvings.
  int32_t numerator;
  int32_t denominator;
};

// The ratios are exact fractions with small denominators, so every reading
// of the expansion gives them.
const ParamsCase kParamsCases[] = {
    {16000, 8000, kDecimate16000To8000, 1, 0, 0},
    {24000, 16000, kDecimate24000To16000, 0, 3, 2},
    {44100, 16000, kDecimate44100To16000, 1, 441, 320},
    {48000, 16000, kDecimate48000To16000, 1, 3, 2},
    {32000, 16000, kDecimateCascade, 1, 0, 0},
    {22050, 8000, kDecimateCascade, 1, 441, 320},
    {22050, 16000, kDecimateCascade, 0, 441, 320},
    {48000, 44100, kDecimateCascade, 0, 160, 147},
    {16000, 11025, kDecimateCascade, 0, 640, 441},
    {96000, 16000, kDecimateCascade, 2, 3, 2},
    {44100, 22050, kDecimateCascade, 1, 0, 0},
    {8000, 1000, kDecimateCascade, 3, 0, 0},
    {44100, 8000, kDecimateCascade, 2, 441, 320},
    {16000, 16000, kDecimateCascade, 0, 0, 0},  // no stage: the data refuses it
    {2147483647, 1, kDecimateCascade, 30, 2, 1},
};

// The fixed modes report halvings and a ratio too, although only the cascade's data keeps them.
// The return value is asserted first because p starts uninitialised and its fields mean nothing
// after a refusal.
TEST(ComputeDecimatorParamsTest, ModesHalvingsAndRatios) {
  for (const ParamsCase& c : kParamsCases) {
    SCOPED_TRACE(std::to_string(c.input_rate) + " -> " + std::to_string(c.output_rate));
    DecimatorParams p;
    ASSERT_EQ(ComputeDecimatorParams(c.input_rate, c.output_rate, 4, &p), 1);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.halvings, c.halvings);
    EXPECT_EQ(p.numerator, c.numerator);
    EXPECT_EQ(p.denominator, c.denominator);
  }
}

TEST(ComputeDecimatorParamsTest, RefusesRatesItCannotServe) {
  struct Refusal {
    int32_t input_rate, output_rate;
    const char* line;
  };
  // The row -16000 -> -32000 has an output rate below its input rate, so a check for raising the
  // rate would let it through; it takes a check of the sign to refuse it. Equal rates are not
  // listed because this step accepts them.
  const Refusal refusals[] = {
      {16000, 0, "ComputeDecimatorParams: cannot convert 16000 Hz to 0 Hz\n"},
      {16000, -8000, "ComputeDecimatorParams: cannot convert 16000 Hz to -8000 Hz\n"},
      {0, 8000, "ComputeDecimatorParams: cannot convert 0 Hz to 8000 Hz\n"},
      {-16000, -32000, "ComputeDecimatorParams: cannot convert -16000 Hz to -32000 Hz\n"},
      {8000, 16000, "ComputeDecimatorParams: cannot convert 8000 Hz to 16000 Hz\n"},
  };
  for (const Refusal& r : refusals) {
    osvi_testing::StderrCapture capture;
    DecimatorParams p;
    EXPECT_EQ(ComputeDecimatorParams(r.input_rate, r.output_rate, 4, &p), 0);
    EXPECT_EQ(capture.Take(), r.line);
  }
}

TEST(ApproximateRatioTest, ConvergentsAndSemiconvergents) {
  struct Case {
    float x;
    int64_t max_denominator;
    int64_t numerator, denominator;
  };
  // The winner is the closest fraction within the bound. For 441/320 and q <= 10, 11/8 is off by
  // 0.003 and 7/5 by 0.022; for pi and q <= 99, 311/99 is off by 0.0002 and 22/7 by 0.0013.
  // Storing 441/320 as a float shifts it by at most 6e-8, while any other fraction with q <= 10000
  // is at least 1 / (320 * 10000), about 3e-7, away, so the rounding cannot change the answer.
  const Case cases[] = {
      {1.378125f, 1, 1, 1},       // only 1/1 and 2/1 fit; 1/1 is closer
      {1.378125f, 10, 11, 8},     // convergent 11/8 beats semiconvergent 7/5
      {1.378125f, 100, 113, 82},  // 441/320 = [1; 2, 1, 1, 1, 4, 2, 1, 2]
      {1.378125f, 10000, 441, 320},
      {3.14159265f, 100, 311, 99},  // semiconvergent 311/99 beats 22/7
      {3.14159265f, 7, 22, 7},
      {1.5f, 10000, 3, 2},  // the expansion ends: the exact convergent wins
      {2.0f, 10000, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " q <= " + std::to_string(c.max_denominator));
    int64_t p = 0, q = 0;
    ApproximateRatio(c.x, c.max_denominator, &p, &q);
    EXPECT_EQ(p, c.numerator);
    EXPECT_EQ(q, c.denominator);
  }
}

// The precision is a count of decimal digits that bounds the denominator by a power of ten: 2
// allows up to 100, where 113/82 is closest to 1.378125, and 0 allows only 1, which leaves 1/1. A
// negative precision is accepted and also ends at denominator 1.
TEST(ComputeDecimatorParamsTest, PrecisionBoundsTheDenominator) {
  DecimatorParams p;
  ASSERT_EQ(ComputeDecimatorParams(22050, 8000, 2, &p), 1);
  EXPECT_EQ(p.numerator, 113);
  EXPECT_EQ(p.denominator, 82);
  ASSERT_EQ(ComputeDecimatorParams(22050, 8000, 0, &p), 1);
  EXPECT_EQ(p.numerator, 1);
  EXPECT_EQ(p.denominator, 1);
  ASSERT_EQ(ComputeDecimatorParams(22050, 8000, -3, &p), 1);
  EXPECT_EQ(p.denominator, 1);
}

// Every pair gives a ratio that the data accepts and a fractional stage
// within 1 .. 2 inputs per output.
TEST(ComputeDecimatorParamsTest, RatiosAreUsableForManyRates) {
  const int32_t rates[] = {1,     7,     8000,  11025, 12000, 16000, 22050,  24000,
                           32000, 44100, 48000, 88200, 96000, 192000, 2147483647};
  for (int32_t in : rates) {
    for (int32_t out : rates) {
      // Higher output rates are refused when the parameters are computed, and equal rates leave no
      // stage for the data to accept.
      if (out >= in) continue;
      SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
      DecimatorParams p;
      ASSERT_EQ(ComputeDecimatorParams(in, out, 4, &p), 1);
      // Together these two lines pin the halving count exactly. The shift is done in 64 bits
      // because 2147483647 -> 1 has 30 halvings, and the second line then needs 1 << 31, which an
      // int32_t cannot hold.
      EXPECT_LE(static_cast<int64_t>(out) << p.halvings, in);
      EXPECT_GT(static_cast<int64_t>(out) << (p.halvings + 1), in);
      // A zero denominator marks a factor that is a pure power of two, with no fractional stage to
      // check.
      if (p.denominator != 0) {
        EXPECT_GE(p.denominator, 1);
        EXPECT_LE(p.denominator, 10000);
        EXPECT_GE(p.numerator, p.denominator);
        // The upper bound is inclusive: 2147483647 / 2^30 lies just under 2 and rounds to 2/1.
        EXPECT_LE(p.numerator, 2 * p.denominator);
        const double x = static_cast<double>(in) / (static_cast<double>(out) * (1 << p.halvings));
        // For any x some fraction with a denominator up to 10000 lies within 1/10001, so the
        // closest one meets this tolerance.
        EXPECT_NEAR(static_cast<double>(p.numerator) / p.denominator, x, 1e-4);
      }
      MemoryArena arena;
      InitHeapArena(&arena);
      DecimatorData data;
      EXPECT_EQ(PopulateDecimatorData(&p, &data, &arena), &data);
      FreeArena(&arena);
    }
  }
}

// Computing the parameters succeeds for equal rates, with no halvings and a 0/0 ratio; the refusal
// comes only when the data is built, as a cascade needs at least one stage.
TEST(PopulateDecimatorDataTest, EqualRatesLeaveNoStage) {
  DecimatorParams p;
  ASSERT_EQ(ComputeDecimatorParams(16000, 16000, 4, &p), 1);
  MemoryArena arena;
  InitHeapArena(&arena);
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(PopulateDecimatorData(&p, nullptr, &arena), nullptr);
  EXPECT_EQ(capture.Take(), "PopulateDecimatorData: unusable halving count 0\n");
  FreeArena(&arena);
}

// The parameters for 44100 -> 16000 carry one halving and 441/320, but a fixed mode has its own
// filter, so its data must drop both.
TEST(PopulateDecimatorDataTest, KeepsTheCascadeOnly) {
  MemoryArena arena;
  InitHeapArena(&arena);
  DecimatorParams p;
  ASSERT_EQ(ComputeDecimatorParams(44100, 16000, 4, &p), 1);
  DecimatorData* fixed = PopulateDecimatorData(&p, nullptr, &arena);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->mode, kDecimate44100To16000);
  EXPECT_EQ(fixed->ratio, nullptr);
  EXPECT_EQ(fixed->halvings, 0);

  ASSERT_EQ(ComputeDecimatorParams(22050, 8000, 4, &p), 1);
  DecimatorData* cascade = PopulateDecimatorData(&p, nullptr, &arena);
  ASSERT_NE(cascade, nullptr);
  EXPECT_EQ(cascade->mode, kDecimateCascade);
  EXPECT_EQ(cascade->halvings, 1);
  ASSERT_NE(cascade->ratio, nullptr);
  EXPECT_EQ(cascade->ratio->denominator, 320);
  // 441 - 320: each output moves 441/320 inputs, one whole input and 121/320 of another.
  EXPECT_EQ(cascade->ratio->increment, 121);

  ASSERT_EQ(ComputeDecimatorParams(32000, 16000, 4, &p), 1);
  DecimatorData* halving = PopulateDecimatorData(&p, nullptr, &arena);
  ASSERT_NE(halving, nullptr);
  EXPECT_EQ(halving->ratio, nullptr);
  EXPECT_EQ(halving->halvings, 1);
  FreeArena(&arena);
}

TEST(PopulateDecimatorDataTest, RefusesParametersNoStageCanServe) {
  struct Bad {
    DecimatorParams params;
    const char* line;
  };
  // The params initialisers run mode, numerator, denominator, halvings, unlike ParamsCase, where
  // the halvings come before the ratio. The ratio rows fall outside 1 .. 2 or have a negative
  // denominator; their zero halvings are not the fault, since a cascade may consist of a
  // fractional stage alone.
  const Bad bad[] = {
      {{5, 0, 0, 1}, "PopulateDecimatorData: unknown mode 5\n"},
      {{-1, 0, 0, 1}, "PopulateDecimatorData: unknown mode -1\n"},
      {{kDecimateCascade, 0, 0, 0}, "PopulateDecimatorData: unusable halving count 0\n"},
      {{kDecimateCascade, 0, 0, 200}, "PopulateDecimatorData: unusable halving count 200\n"},
      {{kDecimateCascade, 3, 4, 0}, "PopulateDecimatorData: unusable ratio 3/4\n"},
      {{kDecimateCascade, 9, 4, 0}, "PopulateDecimatorData: unusable ratio 9/4\n"},
      {{kDecimateCascade, 1, -1, 0}, "PopulateDecimatorData: unusable ratio 1/-1\n"},
  };
  for (const Bad& b : bad) {
    MemoryArena arena;
    InitHeapArena(&arena);
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(PopulateDecimatorData(&b.params, nullptr, &arena), nullptr);
    EXPECT_EQ(capture.Take(), b.line);
    FreeArena(&arena);
  }
}

// Uses 22050 -> 8000 because it has a ratio to allocate; a cascade of halvings alone leaves the
// ratio null. The newline that opens the expected ending requires another line to have been
// written before it.
TEST(PopulateDecimatorDataTest, ExhaustedArenaFails) {
  DecimatorParams p;
  ASSERT_EQ(ComputeDecimatorParams(22050, 8000, 4, &p), 1);
  MemoryArena arena;
  InitBufferArena(&arena, nullptr, 0);
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(PopulateDecimatorData(&p, nullptr, &arena), nullptr);
  EXPECT_THAT(capture.Take(), testing::EndsWith("\nPopulateDecimatorData: out of memory\n"));

  // With the data in place the ratio still needs the arena.
  DecimatorData data;
  EXPECT_EQ(PopulateDecimatorData(&p, &data, &arena), nullptr);
  EXPECT_THAT(capture.Take(), testing::EndsWith("\nPopulateDecimatorData: out of memory\n"));
}

// Returns the data by value, but its ratio still points into *arena, so the arena must stay alive
// as long as the copy is used. The checks are EXPECT because the ASSERT macros only work in
// functions returning void.
DecimatorData MakeData(int32_t input_rate, int32_t output_rate, MemoryArena* arena) {
  DecimatorParams p;
  EXPECT_EQ(ComputeDecimatorParams(input_rate, output_rate, 4, &p), 1);
  DecimatorData data{};
  EXPECT_EQ(PopulateDecimatorData(&p, &data, arena), &data);
  return data;
}

TEST(AllocDecimatorStateTest, ClearedStateOfEachMode) {
  MemoryArena arena;
  InitHeapArena(&arena);
  {
    DecimatorData d = MakeData(16000, 8000, &arena);
    DecimatorState* s = AllocDecimatorState(160, &d, nullptr, &arena);
    ASSERT_NE(s, nullptr);
    // This mode needs no buffer: its 15-sample window is read straight from the input, and the
    // caller keeps whatever was not consumed.
    EXPECT_EQ(s->staging, nullptr);
    EXPECT_EQ(s->resampler_24k, nullptr);
    EXPECT_EQ(s->resampler_44k, nullptr);
    EXPECT_EQ(s->resampler_48k, nullptr);
  }
  {
    DecimatorData d = MakeData(24000, 16000, &arena);
    DecimatorState* s = AllocDecimatorState(160, &d, nullptr, &arena);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->resampler_24k, nullptr);
    // Eight zeros stand before the signal, so the nine-tap window of the first output is full
    // after a single input sample.
    EXPECT_EQ(s->resampler_24k->history_count, 8u);
    EXPECT_EQ(s->resampler_24k->next_is_phase_a, 1);
    for (int16_t v : s->resampler_24k->history) EXPECT_EQ(v, 0);
  }
  {
    DecimatorData d = MakeData(44100, 16000, &arena);
    DecimatorState* s = AllocDecimatorState(160, &d, nullptr, &arena);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->resampler_44k, nullptr);
    EXPECT_EQ(s->resampler_44k->buffer_capacity, 160u);
    // Two zeros are buffered from the start, so four input samples complete the first window of
    // six.
    EXPECT_EQ(s->resampler_44k->buffer_count, 2u);
    EXPECT_EQ(s->resampler_44k->buffer[0], 0);
    EXPECT_EQ(s->resampler_44k->buffer[1], 0);
    EXPECT_EQ(s->resampler_44k->phase, 0u);
  }
  {
    DecimatorData d = MakeData(48000, 16000, &arena);
    DecimatorState* s = AllocDecimatorState(160, &d, nullptr, &arena);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->resampler_48k, nullptr);
    EXPECT_EQ(s->resampler_48k->history_count, 14u);
  }
  {
    DecimatorData d = MakeData(96000, 16000, &arena);  // 3/2, then two halvings
    DecimatorState* s = AllocDecimatorState(160, &d, nullptr, &arena);
    ASSERT_NE(s, nullptr);
    // Three stages have two gaps of 8 samples between them: 160 + 16 = 176.
    EXPECT_EQ(s->staging_size, 160u + 8u * 2u);
    ASSERT_NE(s->staging, nullptr);
    ASSERT_NE(s->fraction_stage, nullptr);
    EXPECT_EQ(s->num_halving_stages, 2);
    ASSERT_NE(s->halving_stages, nullptr);
    EXPECT_EQ(s->pending_count, 0u);
  }
  {
    DecimatorData d = MakeData(8000, 1000, &arena);  // three halvings, no ratio
    DecimatorState* s = AllocDecimatorState(1, &d, nullptr, &arena);
    ASSERT_NE(s, nullptr);
    // Without a ratio the three halvings are the only stages, so there are again two gaps: 1 + 16
    // = 17.
    EXPECT_EQ(s->staging_size, 1u + 8u * 2u);
    EXPECT_EQ(s->fraction_stage, nullptr);
    EXPECT_EQ(s->num_halving_stages, 3);
  }
  FreeArena(&arena);
}

// The 44100 -> 16000 FIR reads six buffered values, so a smaller buffer is
// raised to six rather than never producing output.
TEST(AllocDecimatorStateTest, TinyBufferStillHoldsOneWindow) {
  MemoryArena arena;
  InitHeapArena(&arena);
  DecimatorData d = MakeData(44100, 16000, &arena);
  DecimatorState* s = AllocDecimatorState(1, &d, nullptr, &arena);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->resampler_44k->buffer_capacity, 6u);
  FreeArena(&arena);
}

// DecimatorBudget counts a negative size as a pass of 0, so the caps would accept it; the sign has
// to be checked separately. The exact match also shows that no other line is written.
TEST(AllocDecimatorStateTest, RefusesNonPositiveBufferSizes) {
  MemoryArena arena;
  InitHeapArena(&arena);
  DecimatorData d = MakeData(48000, 16000, &arena);
  for (int32_t size : {0, -1, INT32_MIN}) {
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(AllocDecimatorState(size, &d, nullptr, &arena), nullptr);
    EXPECT_EQ(capture.Take(),
              "AllocDecimatorState: buffer size " + std::to_string(size) + " is not positive\n");
  }
  FreeArena(&arena);
}

// Sizes whose byte counts pass 2^32 must fail, not wrap into a small block
// where size_t has 32 bits.
TEST(AllocDecimatorStateTest, HugeBuffersFailCleanly) {
  struct Huge {
    int32_t input_rate, output_rate, size;
  };
  const Huge huge[] = {
      {44100, 16000, 1 << 30},     // 4 bytes per value: 2^32 bytes
      {44100, 16000, INT32_MAX},
      {32000, 16000, INT32_MAX},   // one stage: 2^32 - 2 bytes of staging
      {96000, 16000, INT32_MAX},   // staging beyond 2^31 samples
      {22050, 8000, 1 << 30},
  };
  // Small on purpose: 2^32 bytes wrapped to 32 bits would be 0, which would fit here and make the
  // allocation wrongly succeed.
  static uint8_t buffer[4096];
  for (const Huge& h : huge) {
    SCOPED_TRACE(std::to_string(h.input_rate) + " -> " + std::to_string(h.output_rate));
    MemoryArena arena;
    InitHeapArena(&arena);
    DecimatorData d = MakeData(h.input_rate, h.output_rate, &arena);
    // Only the state draws on this arena; the data sits in the heap arena, so a failure cannot
    // come from building the data.
    MemoryArena small;
    InitBufferArena(&small, buffer, sizeof(buffer));
    DecimatorState state;
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(AllocDecimatorState(h.size, &d, &state, &small), nullptr);
    // Matches the ending only, since the line about the cap may come first.
    EXPECT_THAT(capture.Take(),
                testing::EndsWith("AllocDecimatorState: out of memory for " +
                                  std::to_string(h.size) + " samples per pass\n"));
    FreeArena(&arena);
  }
}

// Even 16000 -> 8000, which has no buffers, must fail here: a null state means the record itself
// comes from the arena. A pass of 160 is far below the cap, so the message is the plain one
// without a size.
TEST(AllocDecimatorStateTest, ExhaustedArenaFailsForEveryMode) {
  const int32_t pairs[][2] = {{16000, 8000}, {24000, 16000}, {44100, 16000}, {48000, 16000},
                              {22050, 8000}};
  for (const auto& pair : pairs) {
    MemoryArena arena;
    InitHeapArena(&arena);
    DecimatorData d = MakeData(pair[0], pair[1], &arena);
    MemoryArena empty;
    InitBufferArena(&empty, nullptr, 0);
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(AllocDecimatorState(160, &d, nullptr, &empty), nullptr);
    EXPECT_THAT(capture.Take(), testing::EndsWith("\nAllocDecimatorState: out of memory\n"));
    FreeArena(&arena);
  }
}

TEST(DecimatorExtraSamplesNeededTest, PerMode) {
  // Indexed by the numeric value of the mode, so reordering the modes means reordering this table.
  const int32_t expected[] = {15, 0, 6, 0, 7};
  for (int32_t mode = 0; mode <= 4; ++mode) {
    // Nothing but the mode is set, and the ratio stays null, so the answer has to depend on the
    // mode alone.
    DecimatorData d{};
    d.mode = mode;
    EXPECT_EQ(DecimatorExtraSamplesNeeded(&d), expected[mode]);
  }
}

}  // namespace
}  // namespace osvi
