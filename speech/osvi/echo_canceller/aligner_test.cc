/*
 * Drives the aligner with synthetic signals and checks when it evaluates, which peak, lag and
 * confidence it finds, and when it latches. Copies of seeded random signals, shifted by a known
 * offset, put the correlation peak at a lag worked out by hand. Bit buffers, sample totals,
 * outstanding needs and the latch persist between steps, so tests that loop over cases with a
 * single step each make a fresh build per case. A second implementation over kissfft computes
 * peak, lag and confidence from the same bits, and its integers must match the aligner's exactly.
 */
#include "speech/osvi/echo_canceller/aligner.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"
#include "third_party/kissfft/kiss_fftr_s16.h"

namespace osvi {
namespace {

using osvi_testing::Bytes;
using osvi_testing::Record;

// Independent random samples: their rising-or-not bits have one sharp
// autocorrelation peak, so a shifted copy has one correlation peak.
std::vector<int16_t> RandomSignal(size_t n, uint32_t seed) {
  // The standard fixes the output sequence of mt19937, so a seed gives the same samples on each
  // platform and the exact lags asserted below are repeatable.
  std::mt19937 rng(seed);
  std::vector<int16_t> v(n);
  // The modulo gives 0 to 20000 and the subtraction moves that to -10000 to 10000, well inside
  // int16_t.
  for (auto& x : v) x = static_cast<int16_t>(static_cast<int32_t>(rng() % 20001) - 10000);
  return v;
}

// mixed[q] = reference[q + offset] where that exists, else unrelated noise.
std::vector<int16_t> Shifted(const std::vector<int16_t>& reference, int64_t offset, size_t n) {
  // Seed 99 differs from the seeds the tests use for their references, so the filler does not
  // correlate with them.
  std::vector<int16_t> noise = RandomSignal(n, 99);
  std::vector<int16_t> mixed(n);
  for (size_t q = 0; q < n; ++q) {
    // Signed 64-bit arithmetic lets the position go negative: with offset -2000, mixed[0] to
    // mixed[1999] are noise and mixed[2000] is reference[0].
    const int64_t p = static_cast<int64_t>(q) + offset;
    mixed[q] = p >= 0 && p < static_cast<int64_t>(reference.size()) ? reference[p] : noise[q];
  }
  return mixed;
}

// A snapshot taken right after one evaluation, because the next step overwrites the result and
// moves the totals from which the alignment index is computed.
struct Evaluation {
  AlignerResult result;
  int32_t alignment_index;
  uint64_t mixed_count;
};

class AlignerTest : public ::testing::Test {
 protected:
  // The result starts as a copy of the built one because a step does not write each field on each
  // path: a collecting call leaves it alone, and an evaluation with too little signal leaves
  // peak_correlation_index at its initial value. ASSERT_TRUE returns from the enclosing function,
  // which must therefore be void.
  void Build(const Bytes& record, uint32_t rate = 16000) {
    ASSERT_TRUE(build_.Build(record, rate)) << build_.messages();
    result_ = build_.state()->aligner_result;
  }
  const AlignerData* data() { return &build_.data()->aligner_data; }
  AlignerState* state() { return &build_.state()->aligner_state; }

  // Feeds both signals in chunks until the aligner takes no more or latches;
  // returns every evaluation's result. The messages land in messages_.
  std::vector<Evaluation> Feed(const std::vector<int16_t>& reference,
                               const std::vector<int16_t>& mixed, int32_t chunk = 1000) {
    std::vector<Evaluation> evaluations;
    osvi_testing::StderrCapture capture;
    // Each signal has its own read position, since the aligner may take different amounts from the
    // two in one call, down to nothing from one of them.
    size_t r = 0, m = 0;
    // The latch has to be tested before each call, as a step after latching aborts the process.
    while (!state()->latched) {
      // An exhausted signal is offered with a count of 0 while the other may still be taken.
      const int32_t rn = static_cast<int32_t>(std::min<size_t>(chunk, reference.size() - r));
      const int32_t mn = static_cast<int32_t>(std::min<size_t>(chunk, mixed.size() - m));
      int32_t rc = -1, mc = -1;
      const int evaluated = AlignerStep(reference.data() + r, rn, mixed.data() + m, mn, data(),
                                        state(), &result_, &rc, &mc);
      EXPECT_LE(rc, rn);
      EXPECT_LE(mc, mn);
      r += rc;
      m += mc;
      if (evaluated) {
        // The index and total must be read here, before another step slides the mixed bits on.
        evaluations.push_back({result_, AlignmentIndex(state(), &result_), state()->mixed_count});
      } else if (rc == 0 && mc == 0) {
        // With nothing taken and nothing evaluated the state has not changed, so the same call
        // would repeat without end.
        break;
      }
    }
    messages_ += capture.Take();
    return evaluations;
  }

  EchoCancellerBuild build_;
  AlignerResult result_;
  std::string messages_;
};

TEST_F(AlignerTest, EvaluatesAfterTheMinimumSignalsThenEveryStep) {
  // The confidence of a full match is about 1.0, or 32768 in Q15, so a threshold of 2.0 stays out
  // of reach and the stepping can go on.
  Build(EchoCancellerRecord(Record().F32(5, 2.0f), Record()));  // never latches
  const std::vector<int16_t> reference = RandomSignal(30000, 1);
  const std::vector<int16_t> mixed = RandomSignal(14400 + 3 * 1600 + 100, 2);

  int32_t rc = 0, mc = 0;
  // The reference is one sample short of the 19200 needed, which holds back the evaluation
  // although the mixed need of 14400 is already met.
  EXPECT_EQ(AlignerStep(reference.data(), 19199, mixed.data(), 20000, data(), state(), &result_,
                        &rc, &mc),
            0);
  EXPECT_EQ(rc, 19199);
  EXPECT_EQ(mc, 14400);
  EXPECT_EQ(result_.estimated_lag, -1);  // not touched while collecting
  osvi_testing::StderrCapture capture;
  // The one missing reference sample triggers the evaluation even with no mixed input, since what
  // counts is that both outstanding needs are down to 0.
  EXPECT_EQ(AlignerStep(reference.data() + 19199, 5, mixed.data() + 14400, 0, data(), state(),
                        &result_, &rc, &mc),
            1);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(mc, 0);
  EXPECT_EQ(state()->num_reference_samples_needed_for_next_step, 0);
  EXPECT_EQ(state()->num_mixed_samples_needed_for_next_step, 1600);
  // Without sliding no further reference is taken.
  for (int step = 0; step < 3; ++step) {
    // Each round offers 1599 of the 1600 samples needed, then 100 more, of which one is taken. The
    // evaluation thus comes exactly on the step boundary.
    const int32_t start = 14400 + step * 1600;
    // The reference pointer can stay at the start of the signal: its need is 0, so nothing is read
    // from it.
    EXPECT_EQ(AlignerStep(reference.data(), 100, mixed.data() + start, 1599, data(), state(),
                          &result_, &rc, &mc),
              0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mc, 1599);
    EXPECT_EQ(AlignerStep(reference.data(), 100, mixed.data() + start + 1599, 100, data(), state(),
                          &result_, &rc, &mc),
              1);
    EXPECT_EQ(mc, 1);
  }
  EXPECT_EQ(state()->reference_count, 19200u);
  EXPECT_EQ(state()->mixed_count, 14400u + 3 * 1600);
  // The buffer holds 14400 bits, so it wrapped with the first evaluation and has since been
  // overwriting its oldest bits.
  EXPECT_EQ(state()->mixed_bit_buffer.wrapped, 1);
  EXPECT_EQ(state()->latched, 0);
}

TEST_F(AlignerTest, SlidingTakesTheReferenceInSteps) {
  Build(EchoCancellerRecord(Record().F32(5, 2.0f).I32(7, 1), Record()));
  const std::vector<int16_t> signal = RandomSignal(40000, 3);
  Feed(signal, signal, 400);
  // The 20800 samples left after the first 19200 make exactly 13 steps of 1600. The reference then
  // runs out with a whole new step outstanding.
  EXPECT_EQ(state()->num_reference_samples_needed_for_next_step, 1600);
  EXPECT_EQ(state()->reference_count, 19200u + 1600 * ((40000 - 19200) / 1600));
  EXPECT_EQ(state()->reference_bit_buffer.wrapped, 1);
}

// Mixed bit j equals reference bit j + d: the peak is at d, the lag o - d.
TEST_F(AlignerTest, FindsTheShiftOfACopy) {
  // The search covers lags 0 to 4799 and rejects a peak at 0, so 1 and 4799 are the outermost
  // valid shifts. At 4799 the required fall after the peak rests on the single value at lag 4800.
  for (int32_t d : {1, 7, 1234, 4799}) {
    SCOPED_TRACE(d);
    EchoCancellerBuild build;
    ASSERT_TRUE(build.Build(EchoCancellerRecord(Record().F32(5, 2.0f), Record()), 16000));
    const std::vector<int16_t> reference = RandomSignal(19200, 4);
    // Even for d = 4799 the last mixed sample is reference[19198], so no noise enters the copy.
    const std::vector<int16_t> mixed = Shifted(reference, d, 14400);
    AlignerResult result = build.state()->aligner_result;
    int32_t rc = 0, mc = 0;
    ASSERT_EQ(AlignerStep(reference.data(), 19200, mixed.data(), 14400, &build.data()->aligner_data,
                          &build.state()->aligner_state, &result, &rc, &mc),
              1);
    EXPECT_EQ(result.peak_correlation_index, d);
    EXPECT_EQ(result.estimated_lag, 4800 - d);
    // Both buffers still start at stream position 0, so the index equals the peak itself.
    EXPECT_EQ(AlignmentIndex(&build.state()->aligner_state, &result), d);
    // Every bit but the first agrees: the confidence is close to 1.0 in Q15
    // (the 16-bit transforms lose a few per cent).
    EXPECT_GT(result.confidence, 31000);
    // The upper bound leaves a little room above 32768, the value for full agreement.
    EXPECT_LT(result.confidence, 33500);
    EXPECT_EQ(result.latched, 0);
  }
}

TEST_F(AlignerTest, InvalidPeaksGiveMinusOne) {
  const std::vector<int16_t> reference = RandomSignal(19200, 5);
  // A shift of 4800 puts the true peak on the lag just past the search, which then stands above
  // anything found inside it. Constant samples give bits that are all 1, because an unchanged
  // sample counts as risen, and the ideal correlation is 14400 at each lag from 0 to 4800, with no
  // fall after any of them.
  const struct {
    const char* name;
    std::vector<int16_t> reference;
    std::vector<int16_t> mixed;
  } cases[] = {
      {"peak at lag 0", reference, Shifted(reference, 0, 14400)},
      {"peak at the last lag", reference, Shifted(reference, 4800, 14400)},
      {"flat correlation", std::vector<int16_t>(19200, 3), std::vector<int16_t>(14400, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoCancellerBuild build;
    // The threshold is low but above 0, so a confidence of 0 must not latch.
    ASSERT_TRUE(build.Build(EchoCancellerRecord(Record().F32(5, 0.01f), Record()), 16000));
    AlignerResult result = build.state()->aligner_result;
    int32_t rc = 0, mc = 0;
    ASSERT_EQ(AlignerStep(c.reference.data(), 19200, c.mixed.data(), 14400,
                          &build.data()->aligner_data, &build.state()->aligner_state, &result, &rc,
                          &mc),
              1);
    EXPECT_EQ(result.peak_correlation_index, -1);
    EXPECT_EQ(result.estimated_lag, 0);
    EXPECT_EQ(result.confidence, 0);
    EXPECT_EQ(result.latched, 0);
  }
}

// The echo lags the reference by 2000 samples more than the reference's
// head start: the first evaluations see mixed samples older than any
// reference bit, and the peak enters the search range as the mixed bits
// slide on.
TEST_F(AlignerTest, LatchesAtALaterEvaluation) {
  Build(DefaultEchoCancellerRecord());
  const std::vector<int16_t> reference = RandomSignal(19200, 6);
  // Mixed sample q is reference sample q - 2000. The oldest mixed bit held is number 0, 1600 and
  // 3200 at the three evaluations, which puts the peak at -2000, -400 and 1200; only the last lies
  // in the search range.
  const std::vector<int16_t> mixed = Shifted(reference, -2000, 30000);
  const std::vector<Evaluation> evaluations = Feed(reference, mixed);
  ASSERT_EQ(evaluations.size(), 3u);
  EXPECT_EQ(evaluations[0].result.latched, 0);
  EXPECT_EQ(evaluations[1].result.latched, 0);
  const Evaluation& last = evaluations[2];
  EXPECT_EQ(last.result.latched, 1);
  EXPECT_EQ(last.mixed_count, 14400u + 2 * 1600);
  EXPECT_EQ(last.result.peak_correlation_index, 1200);
  EXPECT_EQ(last.result.estimated_lag, 4800 - 1200);
  // The reference bits start at 0 and the mixed bits at 17600 - 14400 = 3200, so the index is 0 +
  // 1200 - 3200 = -2000, the offset given to Shifted.
  EXPECT_EQ(last.alignment_index, -2000);
  EXPECT_GE(last.result.confidence, data()->latch_threshold);
  EXPECT_EQ(messages_, "");
}

TEST_F(AlignerTest, LatchesAtTheFirstEvaluation) {
  Build(DefaultEchoCancellerRecord());
  const std::vector<int16_t> reference = RandomSignal(19200, 7);
  const std::vector<int16_t> mixed = Shifted(reference, 3000, 20000);
  // A chunk of 19200 meets both needs in the first call.
  const std::vector<Evaluation> evaluations = Feed(reference, mixed, 19200);
  ASSERT_EQ(evaluations.size(), 1u);
  EXPECT_EQ(evaluations[0].result.latched, 1);
  EXPECT_EQ(evaluations[0].alignment_index, 3000);
  EXPECT_EQ(state()->latched, 1);
}

TEST_F(AlignerTest, NotEnoughSignalIsReportedAndAThresholdOfZeroLatchesAnyway) {
  // In the first case the reference buffer keeps 14400 of the 16000 bits required. In the second
  // both buffers hold 14400, so the difference is 0, below the 2 extra reference bits an
  // evaluation demands. Both return a confidence of 0, and 0 >= 0 satisfies the threshold.
  const struct {
    const char* name;
    Bytes record;
    std::string message;
  } cases[] = {
      // Bit buffers shorter than the minimum signals never hold enough.
      {"short reference buffer",
       Record().Inline(1, Record().I32(1, 1000).I32(2, 900).F32(5, 0.0f)).I32(3, 100).ToBytes(),
       "Not enough reference (have 14400, need 16000) or mixed (have 14400, need 14400) samples "
       "available.\n"},
      {"no extra reference",
       Record().Inline(1, Record().I32(1, 900).I32(2, 900).F32(5, 0.0f)).ToBytes(),
       "There is not enough extra reference signal (compared to the mixed signal) to compute an "
       "alignment.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoCancellerBuild build;
    ASSERT_TRUE(build.Build(c.record, 16000)) << build.messages();
    const std::vector<int16_t> signal = RandomSignal(20000, 8);
    AlignerResult result = build.state()->aligner_result;
    int32_t rc = 0, mc = 0;
    osvi_testing::StderrCapture capture;
    ASSERT_EQ(AlignerStep(signal.data(), 20000, signal.data(), 14400, &build.data()->aligner_data,
                          &build.state()->aligner_state, &result, &rc, &mc),
              1);
    EXPECT_EQ(capture.Take(), c.message);
    EXPECT_EQ(result.confidence, 0);
    EXPECT_EQ(result.estimated_lag, 0);
    EXPECT_EQ(result.peak_correlation_index, 0);  // no peak search
    EXPECT_EQ(result.latched, 1);
  }
}

TEST_F(AlignerTest, BitsRiseOrStayAndTheFirstSampleMeetsZero) {
  Build(DefaultEchoCancellerRecord());
  const std::vector<int16_t> samples = {-1, -1, 5, 3, 3, 0, 7};
  int32_t rc = 0, mc = 0;
  // The mixed signal starts at the sample 5 and has its own previous sample, initially 0, so its
  // first bit is 1. The reference starts at -1, below 0, and its first bit is 0.
  AlignerStep(samples.data(), 7, samples.data() + 2, 5, data(), state(), &result_, &rc, &mc);
  const std::vector<int32_t> reference_bits(state()->reference_bit_buffer.buffer,
                                            state()->reference_bit_buffer.buffer + 7);
  EXPECT_EQ(reference_bits, (std::vector<int32_t>{0, 1, 1, 0, 1, 0, 1}));
  const std::vector<int32_t> mixed_bits(state()->mixed_bit_buffer.buffer,
                                        state()->mixed_bit_buffer.buffer + 5);
  EXPECT_EQ(mixed_bits, (std::vector<int32_t>{1, 0, 1, 0, 1}));
  EXPECT_EQ(state()->prev_reference_sample, 7);
  EXPECT_EQ(state()->reference_bit_buffer.write, 7);
}

TEST_F(AlignerTest, AlignmentIndexFromTheTotals) {
  Build(DefaultEchoCancellerRecord());
  // The rows cover full buffers, a mixed buffer that has slid by 6400, buffers not yet full, a
  // reference that has slid by 5800 with an invalid peak of -1, and totals beyond 32 bits. In the
  // second row the mixed bits start at 20800 - 14400 = 6400, giving 1200 - 6400 = -5200. The 2^32
  // and 2^33 in the last two rows vanish because the totals are reduced to their low 32 bits.
  const struct {
    uint64_t reference_count;
    int32_t reference_write;
    int32_t reference_wrapped;
    uint64_t mixed_count;
    int32_t mixed_write;
    int32_t mixed_wrapped;
    int32_t peak;
    int32_t expected;
  } cases[] = {
      {19200, 0, 1, 14400, 0, 1, 1234, 1234},
      {19200, 0, 1, 20800, 6400, 1, 1200, 1200 - 6400},
      {5000, 5000, 0, 300, 300, 0, 10, 10},
      {25000, 5800, 1, 14400, 0, 1, -1, 5800 - 1},
      {(uint64_t{1} << 32) + 19200, 0, 1, 14400, 0, 1, 7, 7},
      {19200, 0, 1, (uint64_t{1} << 33) + 14400, 0, 1, 7, 7},
  };
  for (const auto& c : cases) {
    state()->reference_count = c.reference_count;
    state()->reference_bit_buffer.write = c.reference_write;
    state()->reference_bit_buffer.wrapped = c.reference_wrapped;
    state()->mixed_count = c.mixed_count;
    state()->mixed_bit_buffer.write = c.mixed_write;
    state()->mixed_bit_buffer.wrapped = c.mixed_wrapped;
    result_.peak_correlation_index = c.peak;
    // These are the capacities of the default build at 16 kHz; a wrapped buffer is full whatever
    // its write position.
    const int32_t held_r = c.reference_wrapped ? 19200 : c.reference_write;
    const int32_t held_m = c.mixed_wrapped ? 14400 : c.mixed_write;
    EXPECT_EQ(AlignmentIndex(state(), &result_), c.expected);
    // This recomputes the expected column by the formula in unsigned arithmetic, which guards the
    // table itself against slips.
    EXPECT_EQ(c.expected, static_cast<int32_t>(static_cast<uint32_t>(c.reference_count) - held_r +
                                              c.peak -
                                              (static_cast<uint32_t>(c.mixed_count) - held_m)));
  }
}

// A plain evaluation from the formulas over kissfft's 16-bit real FFT, for
// one FFT size: bits in, peak and confidence out.
struct ReferenceOutcome {
  int32_t peak;
  int32_t lag;
  int32_t confidence;
};

// Follows the aligner's integer steps, including its roundings and wraps, but with 64-bit
// intermediates and plain loops. It needs at least one mixed bit, as it divides by their number,
// and no fewer reference than mixed bits.
ReferenceOutcome ReferenceEvaluation(const std::vector<int>& ref_bits, const std::vector<int>& mix_bits) {
  const int32_t n_r = static_cast<int32_t>(ref_bits.size());
  const int32_t n_m = static_cast<int32_t>(mix_bits.size());
  int32_t n = 1;
  while (n < n_r + n_m - 1) n *= 2;
  // Ends as the bit length of n: 19200 + 14400 - 1 = 33599 points give n = 65536 and v = 17.
  int32_t v = 0;
  while ((1 << v) <= n) ++v;
  std::vector<int16_t> a(n, 0), b(n, 0);
  for (int32_t i = 0; i < n_r; ++i) a[i] = ref_bits[i] ? 16384 : -16384;
  for (int32_t i = 0; i < n_m; ++i) b[i] = mix_bits[i] ? 16384 : -16384;
  // With null memory arguments kissfft allocates the configuration itself with malloc, so it is
  // released with free below.
  kiss_fftr_cfg forward = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  kiss_fftr_cfg inverse = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  std::vector<kiss_fft_cpx> fa(n / 2 + 1), fb(n / 2 + 1), cross(n / 2 + 1);
  kiss_fftr(forward, a.data(), fa.data());
  kiss_fftr(forward, b.data(), fb.data());
  std::vector<int64_t> re(n / 2), im(n / 2);
  int64_t largest = 0;
  for (int32_t j = 0; j < n / 2; ++j) {
    // Two int16_t products can sum to 2^31, which overflows int32_t. Adding as unsigned and
    // converting back wraps the way the aligner's arithmetic does.
    re[j] = static_cast<int32_t>(static_cast<uint32_t>(fa[j].r * fb[j].r) +
                                 static_cast<uint32_t>(fa[j].i * fb[j].i));
    im[j] = static_cast<int32_t>(static_cast<uint32_t>(fa[j].i * fb[j].r) -
                                 static_cast<uint32_t>(fa[j].r * fb[j].i));
    // In 64 bits the magnitude of -2^31 can be represented.
    largest = std::max<int64_t>({largest, std::llabs(re[j]), std::llabs(im[j])});
  }
  int32_t k = -15;
  if (largest > 0) {
    int32_t bits = 0;
    while ((int64_t{1} << bits) <= largest) ++bits;  // 32 - leading zeros
    // Equals bits - 15, which brings the largest value to 15 bits: 2^20 has 21 bits, so k = 6 and
    // the value becomes 16384.
    k = 17 - (32 - bits);
  }
  // Shifting by powers of two: floor division (arithmetic shift) or product.
  auto normalise = [k](int64_t x) {
    // Negative values are rounded towards minus infinity without right-shifting a negative number:
    // -5 with k = 1 gives -((5 + 1) >> 1) = -3, as an arithmetic shift does.
    const int64_t y = k >= 1 ? (x >= 0 ? x >> k : -((-x + (int64_t{1} << k) - 1) >> k)) : x * (int64_t{1} << -k);
    return static_cast<int16_t>(y);
  };
  for (int32_t j = 0; j < n / 2; ++j) cross[j] = {normalise(re[j]), normalise(im[j])};
  // The aligner leaves the Nyquist bin out of the product, so it has to be zero here too.
  cross[n / 2] = {0, 0};
  std::vector<int16_t> c(n);
  kiss_fftri(inverse, cross.data(), c.data());
  std::free(forward);
  std::free(inverse);
  const int32_t o = n_r - n_m;
  std::vector<int32_t> mag(o + 1);
  // The magnitude of -32768 does not fit int16_t and stays negative in the aligner, so it must not
  // become 32768 here.
  for (int32_t i = 0; i <= o; ++i) mag[i] = c[i] == -32768 ? -32768 : std::abs(c[i]);
  int32_t p = mag[0], at = 0, low = mag[0];
  for (int32_t i = 1; i < o; ++i) {
    if (mag[i] > p) {
      p = mag[i];
      at = i;
      // The minimum restarts just after each new peak. The array has o + 1 entries, so i + 1 is in
      // range even at i = o - 1.
      low = mag[i + 1];
    } else {
      low = std::min(low, mag[i]);
    }
  }
  if (!(p >= mag[o] && p > low && at != 0)) return {-1, 0, 0};
  // A bit scaled to 2^14 in both signals and the 1/n scalings leave the agreement times 2^28 / n^2
  // / 2^k in p, and n is 2^(v - 1). For v = 17 and k = -1, s is -3, so a peak of 1800 stands for
  // 1800 << 3 = 14400 agreeing bits.
  const int32_t s = (30 - 2 * v) - k;
  // Shifting by the full width or more is undefined in C++, so such shifts are given the result 0.
  const int64_t scaled = s >= 1 ? (s > 31 ? 0 : p >> s) : (-s > 31 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(p) << -s));
  // The aligner stores the peak before it gives up on a negative agreement, hence the index is
  // kept while lag and confidence are 0.
  if (scaled < 0) return {at, 0, 0};
  return {at, o - at, static_cast<int32_t>(scaled * 32768 / n_m)};
}

// Derives the bits as the aligner does, starting from a previous sample of 0, but keeps them all.
// The result matches the aligner's buffers only while those have not dropped any bits.
std::vector<int> Bits(const std::vector<int16_t>& samples) {
  std::vector<int> bits(samples.size());
  int16_t previous = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    bits[i] = previous <= samples[i];
    previous = samples[i];
  }
  return bits;
}

TEST_F(AlignerTest, MatchesAPlainEvaluationBitForBit) {
  const struct {
    const char* name;
    int32_t shift;
    double noise;  // fraction of mixed samples replaced by noise
  } cases[] = {{"clean copy", 777, 0.0}, {"noisy copy", 2500, 0.4}, {"unrelated", 100, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoCancellerBuild build;
    ASSERT_TRUE(build.Build(EchoCancellerRecord(Record().F32(5, 2.0f), Record()), 16000));
    const std::vector<int16_t> reference = RandomSignal(19200, 9);
    std::vector<int16_t> mixed = Shifted(reference, c.shift, 14400);
    std::mt19937 rng(10);
    for (auto& x : mixed) {
      // The draws lie in [0, 1), so a fraction of 0.0 replaces nothing and 1.0 replaces
      // everything. The distribution's algorithm may differ between standard libraries, which does
      // no harm because both evaluations get the same samples.
      if (std::uniform_real_distribution<double>(0, 1)(rng) < c.noise) x = static_cast<int16_t>(rng());
    }
    AlignerResult result = build.state()->aligner_result;
    int32_t rc = 0, mc = 0;
    AlignerStep(reference.data(), 19200, mixed.data(), 14400, &build.data()->aligner_data,
                &build.state()->aligner_state, &result, &rc, &mc);
    const ReferenceOutcome expected = ReferenceEvaluation(Bits(reference), Bits(mixed));
    EXPECT_EQ(result.peak_correlation_index, expected.peak);
    EXPECT_EQ(result.estimated_lag, expected.lag);
    EXPECT_EQ(result.confidence, expected.confidence);
  }
}

// More than 2^17 mixed bits: the agreement count times 32768 passes 32 bits,
// and the confidence is formed in 64 bits (in 32 it would wrap to a small
// value and the copy would never latch).
TEST_F(AlignerTest, ConfidenceOfLongSignalsDoesNotWrap) {
  // 10.4 s of reference and 10 s of mixed signal at 16 kHz: an agreement of
  // about 145000 bits.
  Build(EchoCancellerRecord(
      Record().I32(1, 10400).I32(2, 10400).I32(3, 10000).I32(4, 10000).F32(5, 0.5f), Record()));
  const std::vector<int16_t> reference = RandomSignal(166400, 11);
  const std::vector<int16_t> mixed = Shifted(reference, 2345, 160000);
  int32_t rc = 0, mc = 0;
  ASSERT_EQ(AlignerStep(reference.data(), 166400, mixed.data(), 160000, data(), state(), &result_,
                        &rc, &mc),
            1);
  // An agreement of 145000 times 32768 is 4751360000, and divided by 160000 gives 29696. Reduced
  // to 32 bits the product would be 456392704 and the confidence 2852, far below the threshold of
  // 0.5, or 16384.
  const ReferenceOutcome expected = ReferenceEvaluation(Bits(reference), Bits(mixed));
  EXPECT_EQ(result_.peak_correlation_index, 2345);
  EXPECT_EQ(result_.peak_correlation_index, expected.peak);
  EXPECT_EQ(result_.confidence, expected.confidence);
  EXPECT_GT(result_.confidence, 28000);
  EXPECT_EQ(result_.latched, 1);
}

// Without a mixed signal (a minimum of 0 mixed samples) the first
// evaluation has only reference bits. The correlation is then zero at every
// lag, so there is no valid peak. The transform size, chosen for
// n_r + n_m - 1 points, is here even shorter than the 17 reference bits.
TEST_F(AlignerTest, EvaluationWithoutMixedBitsFindsNoPeak) {
  // At a rate of 1000 a millisecond is one sample, so the lengths in the record are sample counts:
  // 17 reference bits, no mixed minimum, a step of 1.
  Build(EchoCancellerRecord(Record().I32(1, 17).I32(2, 17).I32(3, 0).I32(4, 10).I32(6, 1).F32(5, 0.5f),
                            Record()),
        1000);
  ASSERT_EQ(data()->num_ffts, 2);
  const std::vector<int16_t> reference = RandomSignal(17, 12);
  int32_t rc = 0, mc = 0;
  osvi_testing::StderrCapture capture;
  // The mixed need starts at 0 and the count is 0, so the null pointer is not read.
  ASSERT_EQ(AlignerStep(reference.data(), 17, nullptr, 0, data(), state(), &result_, &rc, &mc), 1);
  // A minimum of 0 is met and 17 extra reference bits exceed the 2 required, so neither shortage
  // message applies.
  EXPECT_EQ(capture.Take(), "");
  EXPECT_EQ(rc, 17);
  EXPECT_EQ(mc, 0);
  // Here -1 marks a missing peak, unlike the shortage cases, which leave the index untouched.
  EXPECT_EQ(result_.peak_correlation_index, -1);
  EXPECT_EQ(result_.estimated_lag, 0);
  EXPECT_EQ(result_.confidence, 0);
  EXPECT_EQ(result_.latched, 0);
  EXPECT_EQ(state()->num_mixed_samples_needed_for_next_step, 1);
}

TEST_F(AlignerTest, ACallAfterLatchingAborts) {
  Build(DefaultEchoCancellerRecord());
  // Setting the flag directly spares the test a full alignment.
  state()->latched = 1;
  int32_t rc = 0, mc = 0;
  const int16_t sample = 0;
  // The statement runs in a child process, and the pattern is matched against what that process
  // writes to stderr. The unescaped dot stands for the apostrophe.
  EXPECT_DEATH(AlignerStep(&sample, 1, &sample, 1, data(), state(), &result_, &rc, &mc),
               "Can.t align after latching\\.");
}

}  // namespace
}  // namespace osvi
