/*
 * Checks how the builders turn a configuration record and a sample rate into the echo canceller's
 * fixed data, and then into a freshly reset stream state. Most tests encode a record, run it
 * through EchoCancellerBuild and compare sizes, windows, shared pointers or the text on standard
 * error with numbers worked out by hand. The refusal and smallest-configuration tables mark both
 * sides of the accepted limits. The last test calls the builders directly, data first and then
 * state, because it has to control how much memory their arena holds.
 */
#include "speech/osvi/echo_canceller/structs_alloc.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"

namespace osvi {
namespace {

using osvi_testing::Bytes;
using osvi_testing::Record;

// The Hann window the builders must produce, from its formula.
float HannValue(int32_t i, int32_t n, bool use_sqrt) {
  // The angle step is divided in float and only then widened to double. The order matters: the LPC
  // window is compared for exact equality, so a step computed in double throughout could differ in
  // the last bit.
  const double d = static_cast<double>(6.2831855f / static_cast<float>(n));
  // The half-sample offset makes the window symmetric, with samples i and n - 1 - i equal and none
  // of them exactly zero.
  float w = static_cast<float>(0.5 - 0.5 * std::cos((i + 0.5) * d));
  return use_sqrt ? std::sqrt(w) : w;
}

// The window value in Q12, where 4096 stands for 1.0, rounded half up. For n = 2048 and i = 0 the
// plain window gives about 0.002, so 0, while the square root gives about 3.14, so 3. The peak
// stays at 4096 at most, well within int16_t.
int16_t HannQ12(int32_t i, int32_t n, bool use_sqrt) {
  return static_cast<int16_t>(std::floor(static_cast<double>(HannValue(i, n, use_sqrt) * 4096.0f) + 0.5));
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length test must come first: the sizes are unsigned, so the subtraction would wrap for a
  // text shorter than the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(StructsAllocTest, DefaultsAt16kHz) {
  EchoCancellerBuild build;
  // A failed build leaves data() null, so the test has to stop here rather than go on to
  // dereference it.
  ASSERT_TRUE(build.Build(DefaultEchoCancellerRecord(), 16000)) << build.messages();
  EXPECT_EQ(build.messages(), "");
  const AlignerData& aligner = build.data()->aligner_data;
  // At 16 samples per millisecond, 19200 is 1200 ms of reference, 14400 is 900 ms of mixed signal
  // and 1600 is a 100 ms step.
  EXPECT_EQ(aligner.min_reference_samples, 19200);
  EXPECT_EQ(aligner.max_reference_samples, 19200);
  EXPECT_EQ(aligner.min_mixed_samples, 14400);
  EXPECT_EQ(aligner.max_mixed_samples, 14400);
  EXPECT_EQ(aligner.signal_step_samples, 1600);
  EXPECT_EQ(aligner.latch_threshold, 4587);
  EXPECT_EQ(aligner.slide_reference_signal, 0);
  // One more than the base-2 logarithm of the largest FFT: 19200 + 14400 - 1 = 33599 needs 65536
  // points, which is 2 to the 16th, hence 17. With equal minimum and maximum signals a single FFT
  // size is enough.
  EXPECT_EQ(aligner.max_fft_shift, 17);
  ASSERT_EQ(aligner.num_ffts, 1);
  EXPECT_EQ(aligner.sample_fft_data[0].fft_size, 65536);
  EXPECT_EQ(aligner.inverse_fft_data[0].fft_size, 65536);

  const EraserData& eraser = build.data()->eraser_data;
  // A 128 ms support is 2048 samples at this rate; the hop is half of it and the window is two
  // hops long.
  EXPECT_EQ(eraser.sample_step, 1024);
  EXPECT_EQ(eraser.window_size, 2048);
  EXPECT_EQ(eraser.fft_data.fft_size, 2048);
  EXPECT_EQ(eraser.clean_ifft_data.fft_size, 2048);
  EXPECT_EQ(eraser.frequency_smoothing_iterations, 3);
  EXPECT_EQ(eraser.eraser_type, kProjectionEraser);
  // ASSERT rather than EXPECT, so a wrong window reports its first bad index instead of up to 2048
  // failures.
  for (int32_t i = 0; i < 2048; ++i) ASSERT_EQ(eraser.window[i], HannQ12(i, 2048, false)) << i;
  EXPECT_EQ(build.data()->sample_buffer_history_samples, 1024);
  // The ring size here equals the 19200 reference samples plus the 1024 samples of history.
  EXPECT_EQ(EchoCancellerRingSize(build.data()), 20224u);

  const EchoCancellerState& state = *build.state();
  EXPECT_EQ(state.aligner_state.reference_bit_buffer.capacity, 19200);
  EXPECT_EQ(state.aligner_state.mixed_bit_buffer.capacity, 14400);
  EXPECT_EQ(state.aligner_state.num_reference_samples_needed_for_next_step, 19200);
  EXPECT_EQ(state.aligner_state.num_mixed_samples_needed_for_next_step, 14400);
  EXPECT_EQ(state.aligner_state.reference_fft_state[0].fft_size, 65536);
  EXPECT_EQ(state.aligner_state.inverse_fft_state[0].num_bins, 32769);
  // New memory starts zeroed, so the lag of -1, like the empty flag of 1 below, shows that the
  // reset really ran.
  EXPECT_EQ(state.aligner_result.estimated_lag, -1);
  EXPECT_EQ(state.aligner_result.latched, 0);
  EXPECT_EQ(state.aligner_result.peak_correlation_index, 0);
  EXPECT_EQ(state.reference_buffer.size, 20224u);
  EXPECT_EQ(state.mixed_buffer.capacity, 20224u);
  EXPECT_EQ(state.mixed_buffer.empty, 1);
  const EraserState& e = state.eraser_state;
  EXPECT_EQ(e.reference_sample_buffer.size, 2048u);
  EXPECT_EQ(e.reference_sample_buffer.capacity, 4096u);
  EXPECT_EQ(e.mixed_sample_buffer.size, 2048u);
  // The eraser works on the bins below the Nyquist bin, 2048 / 2 = 1024, whereas the inverse FFT
  // state below also counts that bin and has 1025.
  EXPECT_EQ(e.num_bins, 1024);
  EXPECT_EQ(e.frame_size, 2048);
  EXPECT_EQ(e.reference_fft_state.fft_size, 2048);
  EXPECT_EQ(e.clean_ifft_state.num_bins, 1025);
  EXPECT_EQ(e.clean_sample_buffer_used, 0);
  EXPECT_EQ(e.initial_samples_written, 0);
}

TEST(StructsAllocTest, LpcEraserAt16kHz) {
  EchoCancellerBuild build;
  // Selecting the LPC eraser takes both the type in field 3 and the union in field 4. The empty
  // innermost record leaves the subband settings at their defaults, which is where the lag and
  // order of 3 checked below come from.
  const Bytes record =
      EchoCancellerRecord(Record(), Record().U8(3, kLpcEraser).Union(4, Record().Inline(2, Record())));
  ASSERT_TRUE(build.Build(record, 16000)) << build.messages();
  const EraserData& eraser = build.data()->eraser_data;
  const LPCEraserData& lpc = eraser.additional_data;
  EXPECT_EQ(lpc.window_size, 2048);
  for (int32_t i = 0; i < 2048; ++i) {
    // The LPC eraser uses the square-root window and keeps it twice, as Q12 in the eraser's data
    // and as float in its own. Both copies have to come from the same formula.
    ASSERT_EQ(eraser.window[i], HannQ12(i, 2048, true)) << i;
    ASSERT_EQ(lpc.window[i], HannValue(i, 2048, true)) << i;
  }
  EXPECT_EQ(lpc.subband_eraser_data.cross_correlation_data.max_lag, 3);
  EXPECT_EQ(lpc.subband_eraser_data.predictor_order, 3);
  const LPCEraserState& states = build.state()->eraser_state.additional_state;
  // One subband state per erased bin. The size is asserted before the loop because the loop takes
  // its bound from it.
  ASSERT_EQ(states.subband_eraser_states_size, 1024);
  for (int32_t i = 0; i < states.subband_eraser_states_size; ++i) {
    const SubbandEraserState& s = states.subband_eraser_states[i];
    // Lags run from 0 to max_lag, so a max_lag of 3 gives a dimension of 4.
    ASSERT_EQ(s.auto_correlation_state.dimension, 4);
    ASSERT_EQ(s.cross_correlation_state.dimension, 4);
    ASSERT_EQ(s.predictor_order, 3);
    // The counter starts at 1, not 0, so zeroed memory alone is not a valid subband state and
    // every bin has to go through the reset.
    ASSERT_EQ(s.update_counter, 1);
    ASSERT_EQ(s.past_reference_stft_coefficients_head, 0);
  }
}

// The FFT covers the window whatever the rate: at 48 kHz a 6144-sample window
// takes an 8192-point FFT, and every bin below its Nyquist bin is erased.
TEST(StructsAllocTest, WindowShorterThanTheFftAt48kHz) {
  EchoCancellerBuild build;
  ASSERT_TRUE(build.Build(DefaultEchoCancellerRecord(), 48000)) << build.messages();
  EXPECT_EQ(build.data()->eraser_data.sample_step, 3072);
  EXPECT_EQ(build.data()->eraser_data.window_size, 6144);
  EXPECT_EQ(build.data()->eraser_data.fft_data.fft_size, 8192);
  EXPECT_EQ(build.state()->eraser_state.num_bins, 4096);
  EXPECT_EQ(build.data()->aligner_data.max_fft_shift, 18);
}

// With shorter minimum signals the aligner keeps one FFT size per power of
// two; all sizes of one array share the largest one's buffers.
TEST(StructsAllocTest, SeveralFftSizesShareTheirBuffers) {
  EchoCancellerBuild build;
  const Bytes record = EchoCancellerRecord(Record().I32(1, 100).I32(3, 100), Record());
  ASSERT_TRUE(build.Build(record, 16000)) << build.messages();
  const AlignerData& aligner = build.data()->aligner_data;
  // 1600 + 1600 - 1 bits need 4096 points (13 bits); the largest 65536.
  ASSERT_EQ(aligner.num_ffts, 5);
  const AlignerState& state = build.state()->aligner_state;
  for (int32_t i = 0; i < aligner.num_ffts; ++i) {
    SCOPED_TRACE(i);
    // Sizes run from the largest down, halving at each index: 65536, 32768, 16384, 8192, 4096.
    // Index 0 therefore has the buffers big enough for all the others.
    EXPECT_EQ(aligner.sample_fft_data[i].fft_size, 65536 >> i);
    EXPECT_EQ(aligner.inverse_fft_data[i].fft_size, 65536 >> i);
    EXPECT_EQ(state.reference_fft_state[i].fft_size, 65536 >> i);
    EXPECT_EQ(state.inverse_fft_state[i].num_bins, (65536 >> i) / 2 + 1);
    // Since the sizes share input and output, running one transform overwrites what another size
    // left there; a result must be used before the next size runs.
    EXPECT_EQ(state.reference_fft_state[i].input, state.reference_fft_state[0].input);
    EXPECT_EQ(state.reference_fft_state[i].output, state.reference_fft_state[0].output);
    EXPECT_EQ(state.mixed_fft_state[i].input, state.mixed_fft_state[0].input);
    EXPECT_EQ(state.mixed_fft_state[i].output, state.mixed_fft_state[0].output);
    EXPECT_EQ(state.inverse_fft_state[i].input, state.inverse_fft_state[0].input);
    EXPECT_EQ(state.inverse_fft_state[i].output, state.inverse_fft_state[0].output);
    // Each smaller size needs working state of its own. Index 0 is left out because it would be
    // compared with itself.
    if (i > 0) {
      EXPECT_NE(state.reference_fft_state[i].state, state.reference_fft_state[0].state);
    }
  }
  // The reference and mixed transforms must not share buffers, so that both spectra can exist at
  // the same time.
  EXPECT_NE(state.reference_fft_state[0].input, state.mixed_fft_state[0].input);
}

TEST(StructsAllocTest, LatchThresholdInQ15) {
  const struct {
    float threshold;
    // Q15 multiplies by 32768 and drops the fraction: 0.14 gives 4587.52 and so 4587. A threshold
    // of 1.0 gives 32768, one more than int16_t can hold. NaN needs a defined result because
    // converting it directly to an integer is undefined in C++.
    int32_t q15;
  } cases[] = {{0.0f, 0}, {0.14f, 4587}, {1.0f, 32768}, {-0.5f, -16384}, {NAN, 0}};
  for (const auto& c : cases) {
    EchoCancellerBuild build;
    ASSERT_TRUE(build.Build(EchoCancellerRecord(Record().F32(5, c.threshold), Record()), 16000));
    EXPECT_EQ(build.data()->aligner_data.latch_threshold, c.q15) << c.threshold;
  }
}

struct Refusal {
  const char* name;
  Bytes record;
  uint32_t sample_rate;
  std::string message;  // the end of what the refusal prints
};

// These helpers change one part of the record and leave the rest at its defaults, so a refusal can
// be traced to the field under test.
Bytes WithAligner(const Record& aligner) { return EchoCancellerRecord(aligner, Record()); }
Bytes WithEraser(const Record& eraser) { return EchoCancellerRecord(Record(), eraser); }
Bytes WithSubband(const Record& subband) {
  return WithEraser(Record().U8(3, kLpcEraser).Union(4, Record().Inline(2, subband)));
}

TEST(StructsAllocTest, UnusableConfigurationsAreRefused) {
  // The minimum signals are judged against the maximum by FFT size, not sample by sample. 80000 +
  // 14400 - 1 needs 131072 points and is refused there, while 48000 + 14400 - 1 = 62399 still fits
  // 65536 and is only stopped by the ring size. At rate 8 a 100 ms step is 800 / 1000, which
  // integer division makes 0. The INT32_MAX lag yields a total far beyond 32 bits, so sizes must
  // be summed in 64 bits before they meet the cap.
  const Refusal cases[] = {
      {"rate 0", DefaultEchoCancellerRecord(), 0, ":108 CHECK_TRUE(params->sample_rate > 0)\n"},
      {"step 0 ms", WithAligner(Record().I32(6, 0)), 16000,
       ":109 CHECK_TRUE(config->signal_step_ms > 0)\n"},
      {"negative step", WithAligner(Record().I32(6, -100)), 16000,
       ":109 CHECK_TRUE(config->signal_step_ms > 0)\n"},
      {"projection with no support", WithEraser(Record().I32(1, 0)), 16000,
       ":85 CHECK_INT_GE(frame_size, 2)\nframe_size=0\n2=2\n"},
      {"projection with one bin", WithEraser(Record().I32(1, 2)), 1000,
       ":85 CHECK_INT_GE(frame_size, 2)\nframe_size=1\n2=2\n"},
      {"projection with negative support", WithEraser(Record().I32(1, -128)), 16000,
       ":85 CHECK_INT_GE(frame_size, 2)\nframe_size=-1024\n2=2\n"},
      {"lpc with no support",
       WithEraser(Record().I32(1, 0).U8(3, 1).Union(4, Record().Inline(2, Record()))), 16000,
       "Echo canceller eraser support of 0 ms gives a step of 0 samples.\n"},
      {"lpc with negative support",
       WithEraser(Record().I32(1, -128).U8(3, 1).Union(4, Record().Inline(2, Record()))), 16000,
       "Echo canceller eraser support of -128 ms gives a step of -1024 samples.\n"},
      {"no reference", WithAligner(Record().I32(2, 0)), 16000,
       "Echo canceller aligner needs a reference and a mixed signal: max_reference_samples 0, "
       "max_mixed_samples 14400.\n"},
      {"no mixed signal", WithAligner(Record().I32(4, 0)), 16000,
       "Echo canceller aligner needs a reference and a mixed signal: max_reference_samples 19200, "
       "max_mixed_samples 0.\n"},
      {"minimum signals too short", WithAligner(Record().I32(1, 0).I32(3, 0)), 16000,
       "Echo canceller aligner needs at least 3 samples: min_reference_samples 0, "
       "min_mixed_samples 0.\n"},
      {"step of no samples", DefaultEchoCancellerRecord(), 8,
       "Echo canceller aligner step is 0 samples.\n"},
      {"minimum above maximum", WithAligner(Record().I32(1, 5000)), 16000,
       "Echo canceller aligner minimum signals (80000, 14400) need more than the maximum ones "
       "(19200, 14400).\n"},
      {"minimum reference above the rings", WithAligner(Record().I32(1, 3000)), 16000,
       "Echo canceller min_reference_samples 48000 is above its sample buffers' 20224.\n"},
      {"minimum mixed above the rings", WithAligner(Record().I32(3, 1500)), 16000,
       "Echo canceller min_mixed_samples 24000 is above its sample buffers' 20224.\n"},
      {"step above the rings", WithAligner(Record().I32(6, 2000)), 16000,
       "Echo canceller signal_step_samples 32000 is above its sample buffers' 20224.\n"},
      {"more smoothing passes than bins", WithEraser(Record().I32(2, 1025)), 16000,
       "Echo canceller frequency_smoothing_iterations 1025 is above the eraser's 1024 frequency "
       "bins.\n"},
      {"negative lag", WithSubband(Record().Inline(1, Record().I32(1, -1))), 16000,
       "Echo canceller subband eraser cannot use max_lag -1 with predictor_order 3.\n"},
      {"no predictor", WithSubband(Record().I16(2, 0)), 16000,
       "Echo canceller subband eraser cannot use max_lag 3 with predictor_order 0.\n"},
      {"lags shorter than the predictor", WithSubband(Record().Inline(1, Record().I32(1, 1))), 16000,
       "Echo canceller subband eraser cannot use max_lag 1 with predictor_order 3.\n"},
      {"lag beyond any array", WithSubband(Record().Inline(1, Record().I32(1, INT32_MAX))), 16000,
       "Echo canceller would hold 70368746475080 bytes, above the cap of 67108864.\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EchoCancellerBuild build;
    EXPECT_FALSE(build.Build(c.record, c.sample_rate));
    EXPECT_EQ(build.data(), nullptr);
    // Only the end is compared, since check lines begin with a source path; the line number and
    // the printed values still have to match.
    EXPECT_TRUE(EndsWith(build.messages(), c.message)) << build.messages();
  }
}

// Compares the whole output, so the path and line number are part of the contract and a second
// message after the first would also fail.
TEST(StructsAllocTest, CheckLinesNameTheirSources) {
  EchoCancellerBuild rate;
  EXPECT_FALSE(rate.Build(DefaultEchoCancellerRecord(), 0));
  EXPECT_EQ(rate.messages(),
            "speech/osvi/echo_canceller/structs_alloc.cc:108 CHECK_TRUE(params->sample_rate > 0)\n");
  EchoCancellerBuild support;
  EXPECT_FALSE(support.Build(WithEraser(Record().I32(1, 0)), 16000));
  EXPECT_EQ(support.messages(),
            "speech/osvi/echo_canceller/eraser.cc:85 CHECK_INT_GE(frame_size, 2)\nframe_size=0\n2=2\n");
}

TEST(StructsAllocTest, SmallestUsableConfigurations) {
  // Accepted neighbours of the refusals above, built at 1000 Hz so that one millisecond is one
  // sample. A 2 ms support gives a step of 1, which the LPC eraser takes and the projection
  // refuses. The lag limit is not simply the predictor order: order 5 works with lag 2, yet order
  // 3 is refused with lag 1.
  const struct {
    const char* name;
    Bytes record;
  } cases[] = {
      {"lpc order 1, lag 0", WithSubband(Record().I16(2, 1).Inline(1, Record().I32(1, 0)))},
      {"lpc order 2, lag 1", WithSubband(Record().I16(2, 2).Inline(1, Record().I32(1, 1)))},
      {"lpc order 5, lag 2", WithSubband(Record().I16(2, 5).Inline(1, Record().I32(1, 2)))},
      {"lpc step 1", WithEraser(Record().I32(1, 2).U8(3, 1).Union(4, Record().Inline(2, Record())))},
      {"three aligner samples", WithAligner(Record().I32(1, 2).I32(3, 1))},
      // 64 bins at 1000 Hz: as many passes as bins, or none.
      {"smoothing over every bin", WithEraser(Record().I32(2, 64))},
      {"no smoothing", WithEraser(Record().I32(2, -5))},
      // Only the projection smooths.
      {"lpc ignores the smoothing count",
       WithEraser(Record().I32(2, INT32_MAX).U8(3, 1).Union(4, Record().Inline(2, Record())))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoCancellerBuild build;
    EXPECT_TRUE(build.Build(c.record, 1000)) << build.messages();
  }
}

// The readers let no other eraser type through; one met at a reset is an
// internal error.
TEST(StructsAllocTest, ResetWithAnUnknownEraserTypeAborts) {
  EchoCancellerBuild build;
  ASSERT_TRUE(build.Build(DefaultEchoCancellerRecord(), 16000));
  // The type is overwritten after a valid build, so the reset is the first code to meet the bad
  // value.
  build.state()->eraser_state.eraser_type = 2;
  EXPECT_DEATH(ResetEraserState(&build.state()->eraser_state),
               "EraserState\\.eraser_type is not a valid type for EraserState\\.additional_state");
}

// A buffer arena that runs out at any point fails the build cleanly.
TEST(StructsAllocTest, ArenaExhaustionFailsTheBuild) {
  EchoCancellerConfig config;
  // An empty buffer carries no fields, so the configuration read from it holds the defaults.
  ReadBuffer empty = {nullptr, 0, 0};
  int ok = 0;
  MemoryArena heap;
  InitHeapArena(&heap);
  ASSERT_NE(ReadEchoCancellerConfig(&empty, &config, &ok, &heap), nullptr);
  FreeArena(&heap);
  const EchoCancellerParams params = {16000};
  std::vector<uint8_t> memory(4 << 20);
  size_t needed = 0;
  {
    MemoryArena arena;
    InitBufferArena(&arena, memory.data(), memory.size());
    EchoCancellerData* data = PopulateEchoCancellerData(&params, &config, nullptr, &arena);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(AllocEchoCancellerState(data, nullptr, &arena), nullptr);
    // The first pass runs with ample room and records the exact number of bytes that data and
    // state take together.
    needed = arena.used;
  }
  // The same memory is reused, so alignment padding falls in the same places and the measured size
  // still applies. At needed - 1, a single missing byte must already fail the build.
  for (size_t capacity : {size_t{0}, size_t{64}, size_t{4096}, needed / 2, needed - 1}) {
    SCOPED_TRACE(capacity);
    osvi_testing::StderrCapture quiet;
    MemoryArena arena;
    InitBufferArena(&arena, memory.data(), capacity);
    EchoCancellerData* data = PopulateEchoCancellerData(&params, &config, nullptr, &arena);
    // Either builder may be the one that runs out. Null data is already the expected failure; if
    // the data did fit, the state must not.
    if (data != nullptr) {
      EXPECT_EQ(AllocEchoCancellerState(data, nullptr, &arena), nullptr);
    }
  }
}

}  // namespace
}  // namespace osvi
