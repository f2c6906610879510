#include "speech/osvi/hotword/deep_hotword_score.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/hotword/deep_hotword_data.h"
#include "speech/osvi/hotword/deep_hotword_state.h"
#include "speech/osvi/hotword/deep_hotword_test_stage.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_hotword_testing::PhraseRecipe;
using osvi_hotword_testing::TargetRecipe;
using osvi_hotword_testing::TestScorer;
using osvi_hotword_testing::TestStage;
using osvi_testing::StderrCapture;

constexpr uint16_t kNever = 65535;  // a threshold no Q15 score reaches

// ---------------------------------------------------------------------------
// Validation and allocation

TEST(DeepHotwordDataTest, RefusesStagesScoringCannotServe) {
  const std::vector<TargetRecipe> two = {{1, 0}, {1, 0}};
  const PhraseRecipe one_target = {{0}, 100, 100, 100};
  struct Case {
    const char* name;
    int32_t window;
    int32_t frames_between;
    std::vector<TargetRecipe> targets;
    std::vector<PhraseRecipe> phrases;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no phrases", 4, 1, two, {}, "Hotword stage has 0 phrases; it needs at least one.\n"},
      {"no targets", 4, 1, {}, {one_target}, "Hotword stage has 0 targets; it needs at least one.\n"},
      {"empty window", 0, 1, two, {one_target},
       "Hotword sliding window of 0 posteriors is outside 1..65535.\n"},
      {"window beyond 16-bit positions", 65536, 1, two, {one_target},
       "Hotword sliding window of 65536 posteriors is outside 1..65535.\n"},
      {"window frames beyond 32 bits", 65535, 32769, two, {one_target},
       "Hotword sliding window of 65535 posteriors of 32769 frames does not fit 32 bits.\n"},
      {"no frames per posterior", 4, 0, two, {one_target},
       "Hotword sliding window of 4 posteriors of 0 frames does not fit 32 bits.\n"},
      {"phrase without targets", 4, 1, two, {{{}, 100, 100, 100}},
       "Hotword phrase 0 has 0 targets; it needs at least one.\n"},
      {"target id past the stage", 4, 1, two, {one_target, {{1, 2}, 100, 100, 100}},
       "Target id 2 of hotword phrase 1 is outside 0..1.\n"},
      {"negative target id", 4, 1, two, {{{-1}, 100, 100, 100}},
       "Target id -1 of hotword phrase 0 is outside 0..1.\n"},
      {"smoothing beyond the window", 4, 1, {{1, 0}, {5, 0}}, {one_target},
       "Smoothing window of 5 posteriors of target 1 is outside 1..4 (the sliding window).\n"},
      {"empty smoothing", 4, 1, {{0, 0}}, {one_target},
       "Smoothing window of 0 posteriors of target 0 is outside 1..4 (the sliding window).\n"},
      {"path table beyond 32 bits", 65535, 1, two,
       {{std::vector<int16_t>(32770, 0), 100, 100, 100}},
       "Hotword path search over 32770 targets and 65535 posteriors does not fit 32 bits.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStage stage(c.window, c.frames_between, 10, c.targets, c.phrases);
    {
      StderrCapture capture;
      EXPECT_EQ(ValidateDeepHotwordData(stage.data()), 0);
      EXPECT_EQ(capture.Take(), c.message);
    }
    StderrCapture capture;
    TestScorer scorer(stage.data());
    EXPECT_EQ(scorer.state(), nullptr);
    EXPECT_EQ(capture.Take(), c.message);
  }
}

TEST(DeepHotwordDataTest, AcceptsWindowsAtTheirLimits) {
  // The largest sliding window, whose length in frames just fits 32 bits,
  // and a smoothing window of the largest int16 length.
  TestStage stage(65535, 32768, 10, {{1, 0}, {32767, 0}},
                  {{{0, 1, 1}, 100, 100, 100}, {{1}, 100, 100, 100}});
  // 65535 x 32768 = 2147450880 frames, which is 32767 below INT32_MAX. The empty capture further
  // down shows that neither validation nor allocation printed anything.
  StderrCapture capture;
  EXPECT_EQ(ValidateDeepHotwordData(stage.data()), 1);
  TestScorer scorer(stage.data());
  ASSERT_NE(scorer.state(), nullptr);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_EQ(scorer.state()->best_scores_size, 65535);
  // The longest phrase sets the table size for the whole stage: 3 targets need 2 rows, and the
  // single-target phrase adds nothing.
  EXPECT_EQ(scorer.state()->best_indices_size, 2 * 65535);
  EXPECT_EQ(MaxPhraseTargets(stage.data()), 3);
}

TEST(DeepHotwordStateTest, StartsResetWithPhrasesLinked) {
  TestStage stage(5, 3, 10, {{2, 0}, {3, 0}},
                  {{{0, 1}, 100, 50, 60, "ok go"}, {{1, 1, 0}, 200, 200, 200, ""}});
  TestScorer scorer(stage.data());
  DeepHotwordState* s = scorer.state();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->num_hotwords, 2);
  EXPECT_EQ(s->num_targets, 2);
  EXPECT_EQ(s->frames_in_buffer, 0);
  EXPECT_EQ(s->smoothed_posteriors_i, 0);
  EXPECT_EQ(s->best_scores_size, 5);
  // Two rows of 5 positions, from the three-target phrase; the two-target phrase alone would need
  // one row.
  EXPECT_EQ(s->best_indices_size, 2 * 5);
  EXPECT_EQ(s->target_states[0].smoothed_posteriors_size, 5);
  EXPECT_EQ(s->target_states[0].raw_posteriors_size, 2);
  EXPECT_EQ(s->target_states[1].raw_posteriors_size, 3);
  EXPECT_EQ(s->enrollment_mode, 0);
  for (int h = 0; h < 2; ++h) {
    const DeepHotwordResult& r = scorer.result(h);
    EXPECT_EQ(r.fired, 0);
    EXPECT_EQ(r.low_confidence, 0);
    EXPECT_EQ(r.int_score, 0);
    // Before the first step the start time is -1 while the end time is 0, so a fresh result
    // differs from one that has been scored at time 0.
    EXPECT_EQ(r.start_time_ms, -1);
    EXPECT_EQ(r.end_time_ms, 0);
    EXPECT_EQ(r.end_hint, 0);
    EXPECT_EQ(r.result_details->frame_firing_indices_size, h == 0 ? 2 : 3);
  }
  EXPECT_EQ(std::string(scorer.result(0).phrase, scorer.result(0).phrase_length), "ok go");
  // Empty text is linked as a null pointer with length 0, so readers have to go by the length.
  EXPECT_EQ(scorer.result(1).phrase, nullptr);
  EXPECT_EQ(scorer.result(1).phrase_length, 0);
}

TEST(DeepHotwordStateTest, ResetForgetsEverythingButThePhrases) {
  TestStage stage(3, 1, 10, {{2, 0}}, {{{0, 0}, 0, 0, 0, "x"}});
  TestScorer scorer(stage.data());
  DeepHotwordState* s = scorer.state();
  // Four steps overrun the window of 3, which leaves the smoothed ring index at 1 and the buffers
  // non-zero, so the reset has something to clear. The last score is 20000 x 20000 >> 15 = 12207,
  // and the threshold of 0 makes it fire.
  for (int i = 0; i < 4; ++i) scorer.Step({20000}, 7 + i);
  s->enrollment_mode = 1;
  ASSERT_EQ(scorer.result(0).fired, 1);
  ResetDeepHotwordState(s);
  EXPECT_EQ(s->frames_in_buffer, 0);
  EXPECT_EQ(s->smoothed_posteriors_i, 0);
  EXPECT_EQ(s->target_states[0].raw_posteriors_sum, 0);
  EXPECT_EQ(s->target_states[0].raw_posterior_i, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->target_states[0].smoothed_posteriors[i], 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(s->target_states[0].raw_posteriors[i], 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->best_scores[i], 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->best_indices[i], 0);
  EXPECT_EQ(s->start_offsets[0], 0);
  EXPECT_EQ(s->prev_int_scores[0], 0);
  EXPECT_EQ(s->enrollment_mode, 0);
  const DeepHotwordResult& r = scorer.result(0);
  EXPECT_EQ(r.fired, 0);
  EXPECT_EQ(r.start_time_ms, -1);
  EXPECT_EQ(r.end_time_ms, 0);
  EXPECT_EQ(r.result_details->frame_firing_indices[0], 0);
  EXPECT_EQ(r.result_details->frame_firing_indices[1], 0);
  // The text link is set up with the state and has to survive a reset, since scoring does not
  // restore it.
  EXPECT_EQ(std::string(r.phrase, r.phrase_length), "x");

  int32_t count = 0;
  DeepHotwordResult* results = nullptr;
  int32_t* offsets = nullptr;
  GetDeepHotwordResults(stage.data(), s, &count, &results, &offsets);
  EXPECT_EQ(count, 1);
  // The getter hands out the state's own arrays, not copies, so a later step or reset changes what
  // the caller sees.
  EXPECT_EQ(results, s->hotword_results);
  EXPECT_EQ(offsets, s->start_offsets);
}

// ---------------------------------------------------------------------------
// Smoothing, seen through single-target phrases (whose score is the newest
// smoothed value).

TEST(DeepHotwordScoreTest, SmoothsByTruncatingMovingAverageWithThresholdGate) {
  const std::vector<uint16_t> posteriors = {100, 200, 201, 1200, 0, 0, 0, 3000, 30};
  // Window 3: sums 100, 300, 501, 1601, 1401, 1200, 0, 3000, 3030 over 3.
  const struct {
    // The gate acts on the average after division and leaves the running sum alone. With threshold
    // 400 the early averages 33, 100 and 167 become 0, yet the later 533 still includes the
    // posteriors behind them. The first average is 100 / 3 = 33 because the divisor is the full
    // window from the start.
    uint16_t threshold;
    std::vector<int32_t> scores;
  } cases[] = {
      {0, {33, 100, 167, 533, 467, 400, 0, 1000, 1010}},
      {400, {0, 0, 0, 533, 467, 400, 0, 1000, 1010}},  // exactly the threshold passes
      {1001, {0, 0, 0, 0, 0, 0, 0, 0, 1010}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    // A sliding window of 4 makes the smoothed ring wrap too.
    TestStage stage(4, 1, 10, {{3, c.threshold}}, {{{0}, kNever, kNever, kNever}});
    TestScorer scorer(stage.data());
    for (size_t i = 0; i < posteriors.size(); ++i) {
      scorer.Step({posteriors[i]}, static_cast<int64_t>(i));
      EXPECT_EQ(scorer.result(0).int_score, c.scores[i]) << "step " << i;
      // The raw ring has its own length of 3, independent of the sliding window, and its index
      // names the slot that the next step overwrites.
      EXPECT_EQ(scorer.state()->target_states[0].raw_posterior_i, static_cast<int16_t>((i + 1) % 3));
    }
    // The fill count stops at the window size while the write index keeps cycling: after 9
    // posteriors it is 9 % 4 = 1.
    EXPECT_EQ(scorer.state()->frames_in_buffer, 4);
    EXPECT_EQ(scorer.state()->smoothed_posteriors_i, static_cast<int32_t>(posteriors.size() % 4));
  }
}

// Lower and full threshold are equal here, so the low-confidence band is empty and a score of 999
// simply does not fire. The next posterior of 2 lifts the average to (1998 + 2) / 2 = 1000, which
// does.
TEST(DeepHotwordScoreTest, SingleTargetFiresFromExactlyTheThreshold) {
  // B = 3 frames per posterior, 10 ms frames, smoothing over 2 posteriors.
  TestStage stage(4, 3, 10, {{2, 0}}, {{{0}, 1000, 1000, 1000}});
  TestScorer scorer(stage.data());
  const struct {
    uint16_t posterior;
    int fired;
    int32_t score;
    int32_t len;  // min(smoothing window, posteriors held)
  } steps[] = {{1998, 0, 999, 1}, {2, 1, 1000, 2}, {2000, 1, 1001, 2}, {0, 1, 1000, 2},
               {0, 0, 0, 2}};
  int64_t frame = 40;
  for (const auto& st : steps) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(scorer.Step({st.posterior}, frame), st.fired);
    const DeepHotwordResult& r = scorer.result(0);
    EXPECT_EQ(r.fired, st.fired);
    EXPECT_EQ(r.low_confidence, 0);
    EXPECT_EQ(r.int_score, st.score);
    EXPECT_EQ(r.result_details->frame_firing_indices[0], frame);
    EXPECT_EQ(scorer.state()->start_offsets[0], st.len * 3);
    EXPECT_EQ(r.end_time_ms, (frame + 3) * 10);
    // A step covers B frames and ends after them: at frame 40 the phrase spans 400 to 430 ms. At
    // frame 43 two posteriors are held, so the end moves to 460 ms while the start stays at 400.
    EXPECT_EQ(r.start_time_ms, (frame + 3 - st.len * 3) * 10);
    frame += 3;
  }
}

// ---------------------------------------------------------------------------
// The ordered path of phrases with several targets.

TEST(DeepHotwordScoreTest, TwoTargetPathTakesTheLaterOfEqualValues) {
  // Both targets unsmoothed; B = 2 frames per posterior, 10 ms frames.
  TestStage stage(4, 2, 10, {{1, 0}, {1, 0}}, {{{0, 1}, 16384, 16384, 16384}});
  TestScorer scorer(stage.data());
  const std::vector<std::vector<uint16_t>> steps = {
      {16384, 0}, {8192, 0}, {16384, 0}, {0, 32768}, {0, 32768}};
  const int64_t first_frame = 100;
  // The second target is still silent in these three steps, so the product is 0 and nothing fires,
  // whatever the first target does.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(scorer.Step(steps[i], first_frame + 2 * static_cast<int64_t>(i)), 0);
  }
  // Window (oldest first) of the first target: 16384, 8192, 16384, 0. The
  // equal maximum at positions 0 and 2 resolves to 2.
  int64_t frame = first_frame + 6;
  EXPECT_EQ(scorer.Step(steps[3], frame), 1);
  const uint16_t* row0 = scorer.state()->best_indices;
  // The row holds the position of the best value so far. Position 1 keeps 0 because 8192 is
  // smaller, position 2 takes over on the tie, and position 3 keeps 2 because its value is 0.
  EXPECT_EQ(std::vector<uint16_t>(row0, row0 + 4), (std::vector<uint16_t>{0, 0, 2, 2}));
  // The reference points into the state, so it shows the new values after the further step below
  // without being fetched again.
  const DeepHotwordResult& r = scorer.result(0);
  EXPECT_EQ(r.int_score, 16384);  // 32768 x 16384 >> 15
  EXPECT_EQ(r.fired, 1);
  // Position 2 of 4 lies one step before the newest, so the first target fired at frame 106 - 2 =
  // 104, the third step.
  EXPECT_EQ(r.result_details->frame_firing_indices[0], frame + 2 * (2 + 1 - 4));
  EXPECT_EQ(r.result_details->frame_firing_indices[1], frame);
  // len = n - max(e0 - (w0 - 1), 0) = 4 - 2.
  EXPECT_EQ(scorer.state()->start_offsets[0], 2 * 2);
  EXPECT_EQ(r.end_time_ms, (frame + 2) * 10);
  EXPECT_EQ(r.start_time_ms, (frame + 2 - 4) * 10);

  // One more step: the window has wrapped to the posteriors of steps 1..4;
  // the maximum 16384 now sits at position 1.
  frame += 2;
  EXPECT_EQ(scorer.Step(steps[4], frame), 1);
  // The position dropped from 2 to 1 as the window moved, but the frame is the same as before: 108
  // + 2 x (1 + 1 - 4) = 104.
  EXPECT_EQ(r.result_details->frame_firing_indices[0], frame + 2 * (1 + 1 - 4));
  EXPECT_EQ(scorer.state()->start_offsets[0], 3 * 2);
  // The score is 16384 again, equal to the previous one, and only a falling score sets the hint.
  EXPECT_EQ(r.end_hint, 0);
}

TEST(DeepHotwordScoreTest, ThreeTargetPathTruncatesRowByRow) {
  TestStage stage(3, 1, 10, {{1, 0}, {1, 0}, {1, 0}}, {{{0, 1, 2}, 1, 1, 1}});
  TestScorer scorer(stage.data());
  // Each target reaches 32768, which is 1.0 in Q15, in its own step, so the one perfect path runs
  // through positions 0, 1 and 2.
  scorer.Step({32768, 16384, 0}, 10);
  scorer.Step({16384, 32768, 0}, 11);
  scorer.Step({0, 0, 32768}, 12);
  const DeepHotwordState* s = scorer.state();
  // Row 1: products 2^29, 2^30, 0; running maximum >> 15.
  EXPECT_EQ(std::vector<uint16_t>(s->best_scores, s->best_scores + 3),
            (std::vector<uint16_t>{16384, 32768, 32768}));
  // Rows lie one after another, 3 entries each: the first target's best position is 0 throughout,
  // and the second's moves to 1 once its peak is in.
  EXPECT_EQ(std::vector<uint16_t>(s->best_indices, s->best_indices + 6),
            (std::vector<uint16_t>{0, 0, 0, 0, 1, 1}));
  const DeepHotwordResult& r = scorer.result(0);
  EXPECT_EQ(r.int_score, 32768);
  // The path is read backwards. From the newest position 2, row 1 gives position 1, and row 0 at
  // that position gives 0, which map to frames 11 and 10.
  const int64_t* f = r.result_details->frame_firing_indices;
  EXPECT_EQ(f[0], 10);
  EXPECT_EQ(f[1], 11);
  EXPECT_EQ(f[2], 12);
  EXPECT_EQ(s->start_offsets[0], 3);
}

TEST(DeepHotwordScoreTest, FinalProductKeepsItsLow31Bits) {
  // Values above 1.0 make the product pass 2^31: 65535 x 65535 = 0xFFFE0001,
  // of which 0x7FFE0001 >> 15 = 65532 remains.
  TestStage stage(2, 1, 10, {{1, 0}, {1, 0}}, {{{0, 1}, kNever, kNever, kNever}});
  TestScorer scorer(stage.data());
  // The first target's best value is stored unshifted in row 0, so the full 65535 reaches the
  // final product.
  scorer.Step({65535, 0}, 0);
  scorer.Step({0, 65535}, 1);
  EXPECT_EQ(scorer.result(0).int_score, 65532);
}

TEST(DeepHotwordScoreTest, PhraseLongerThanTheHeldWindowScoresZero) {
  TestStage stage(5, 2, 10, {{1, 0}, {1, 0}, {1, 0}}, {{{0, 1, 2}, 0, 0, 0}});
  TestScorer scorer(stage.data());
  for (int64_t frame : {20, 22}) {
    // Even a threshold of 0 fires: n < k scores 0, and 0 >= 0.
    EXPECT_EQ(scorer.Step({32768, 32768, 32768}, frame), 1);
    const DeepHotwordResult& r = scorer.result(0);
    EXPECT_EQ(r.int_score, 0);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(r.result_details->frame_firing_indices[t], frame);
    // A phrase that cannot fit yet has length 0, so its start and end times coincide: both are 220
    // ms at frame 20.
    EXPECT_EQ(scorer.state()->start_offsets[0], 0);
    EXPECT_EQ(r.start_time_ms, (frame + 2) * 10);
  }
  // With the third posterior the window holds as many steps as the phrase has targets, and a real
  // search runs. Full-scale values stay at 32768 through each product, since 2^30 >> 15 = 32768.
  scorer.Step({32768, 32768, 32768}, 24);
  EXPECT_EQ(scorer.result(0).int_score, 32768);
}

// ---------------------------------------------------------------------------
// Decisions, seen through an unsmoothed single target (score = posterior).

TEST(DeepHotwordScoreTest, DecisionTable) {
  // Threshold 10000, lower threshold 8000, enrolment threshold 9000.
  const struct {
    // Scores are fed in order, and the step before the last one matters as much as the last: the
    // band is tested on the previous score, which starts at 0. For 9000 then 7000, the previous
    // 9000 lies in 8000..9999 and the score falls, so the phrase fires with low confidence
    // although 7000 is below both thresholds.
    std::vector<uint16_t> scores;
    int enrollment;
    int fired, low_confidence, end_hint;  // after the last step
  } cases[] = {
      {{12000}, 0, 1, 0, 0},
      {{12000, 11000}, 0, 1, 0, 1},  // still above, but falling
      {{12000, 12000}, 0, 1, 0, 0},
      {{12000, 13000}, 0, 1, 0, 0},
      {{10000}, 0, 1, 0, 0},  // exactly the threshold
      {{9000}, 0, 0, 0, 0},   // previous score 0 is below the band
      {{9000, 8500}, 0, 1, 1, 1},  // falling from inside the band
      {{9000, 9500}, 0, 0, 1, 0},  // rising inside the band
      {{9000, 9000}, 0, 0, 1, 0},
      {{9000, 7000}, 0, 1, 1, 1},  // falling out of the band
      {{9000, 7000, 6000}, 0, 0, 0, 1},  // end_hint stays from the step before
      {{9000, 8500, 8000}, 0, 1, 1, 1},  // a gradual fall fires on every step
      {{12000, 11000, 9000}, 0, 0, 0, 1},  // previous at the threshold: no band
      {{12000, 11000, 9000, 8500}, 0, 1, 1, 1},
      {{7999, 7000}, 0, 0, 0, 0},
      {{8000, 7000}, 0, 1, 1, 1},   // the lower threshold belongs to the band
      {{10000, 9999}, 0, 0, 0, 0},  // previous equal to the threshold is not in the band
      {{8500, 8000}, 1, 0, 0, 0},   // enrolment: the band starts at 9000
      {{9200, 9100}, 1, 1, 1, 1},
      {{9000, 9500}, 1, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scores) + (c.enrollment ? " enrolment" : ""));
    TestStage stage(4, 1, 10, {{1, 0}}, {{{0}, 10000, 8000, 9000}});
    TestScorer scorer(stage.data());
    // Enrolment swaps the lower bound of the band from 8000 to 9000. The scores 8500 then 8000
    // would fire in normal mode, but here 8500 lies below the band.
    scorer.state()->enrollment_mode = c.enrollment;
    int fired = 0;
    // Only the last step's return value is kept. The frame stays at 0 because the decision does
    // not depend on time.
    for (uint16_t score : c.scores) fired = scorer.Step({score}, 0);
    const DeepHotwordResult& r = scorer.result(0);
    EXPECT_EQ(fired, c.fired);
    EXPECT_EQ(r.fired, c.fired);
    EXPECT_EQ(r.low_confidence, c.low_confidence);
    EXPECT_EQ(r.end_hint, c.end_hint);
    EXPECT_EQ(r.int_score, c.scores.back());
    // The score is stored even when nothing fired, as the next step's band test needs it.
    EXPECT_EQ(scorer.state()->prev_int_scores[0], c.scores.back());
  }
}

TEST(DeepHotwordScoreTest, ReportsEveryPhraseAndFiresWhenAnyDoes) {
  TestStage stage(4, 1, 10, {{1, 0}, {1, 0}},
                  {{{0}, 20000, 20000, 20000}, {{1}, 5000, 5000, 5000}, {{0, 1}, 1, 1, 1}});
  TestScorer scorer(stage.data());
  EXPECT_EQ(scorer.Step({0, 0}, 0), 0);  // one posterior held: the pair scores 0
  EXPECT_EQ(scorer.result(2).fired, 0);
  // The pair may use one step for both targets, since positions need not increase: 10000 x 6000 >>
  // 15 = 1831, well above its threshold of 1. The first phrase stays below 20000, so the return
  // value of 1 comes from the other two.
  EXPECT_EQ(scorer.Step({10000, 6000}, 1), 1);
  EXPECT_EQ(scorer.result(0).fired, 0);
  EXPECT_EQ(scorer.result(1).fired, 1);
  EXPECT_EQ(scorer.result(2).fired, 1);
  EXPECT_EQ(scorer.result(2).int_score, (10000 * 6000) >> 15);
  // The pair's first target still has 10000 in the window, but its last target counts at the
  // newest step, where it is 0.
  EXPECT_EQ(scorer.Step({0, 0}, 1), 0);
}

TEST(DeepHotwordScoreTest, TimesWrapInThirtyTwoBits) {
  // Only the low word of the frame index counts, and the products wrap.
  TestStage stage(4, 16, 3, {{1, 0}}, {{{0}, 0, 0, 0}});
  TestScorer scorer(stage.data());
  // The low word is 16 below 2^31, so adding the 16 frames of one posterior crosses the sign bit;
  // the high word of 5 must not reach the times.
  const int64_t frame = (int64_t{5} << 32) + 0x7FFFFFF0;
  scorer.Step({1}, frame);
  const DeepHotwordResult& r = scorer.result(0);
  // End: (0x7FFFFFF0 + 16) x 3 = 0x80000000 x 3 wraps to 0x80000000.
  EXPECT_EQ(r.end_time_ms, INT32_MIN);
  // Start: (0x80000000 - 16) x 3 = 0x17FFFFFD0, low word 0x7FFFFFD0.
  EXPECT_EQ(r.start_time_ms, 0x7FFFFFD0);
  // The firing frame, unlike the times, keeps all 64 bits of the index.
  EXPECT_EQ(r.result_details->frame_firing_indices[0], frame);
}

// ---------------------------------------------------------------------------
// An independent reference: smoothing from the whole posterior history and
// the best path by brute force over every non-decreasing tuple of positions.
// Because >> 15 is monotone, the row-by-row search must find the same value;
// positions are compared when the best tuple is unique.

class ReferenceScorer {
 public:
  ReferenceScorer(int32_t window, int32_t frames_between, int64_t ms,
                  const std::vector<TargetRecipe>& targets, const std::vector<PhraseRecipe>& phrases)
      : window_(window), frames_between_(frames_between), ms_(ms), targets_(targets),
        phrases_(phrases), history_(targets.size()), prev_(phrases.size(), 0),
        end_hint_(phrases.size(), 0) {}

  struct Expected {
    int32_t score;
    int fired, low_confidence, end_hint;
    // False when several position tuples share the best value; the fields that depend on the path
    // are then not compared.
    bool positions_known;
    std::vector<int64_t> firing_frames;
    int32_t start_offset;
    int64_t start_time_ms, end_time_ms;
  };

  std::vector<Expected> Step(const std::vector<uint16_t>& posteriors, int64_t frame,
                             int enrollment) {
    // All targets are advanced before any phrase is scored, because phrases can share targets and
    // one phrase can name a target more than once.
    for (size_t t = 0; t < targets_.size(); ++t) history_[t].push_back(Smooth(t, posteriors[t]));
    const int32_t steps = static_cast<int32_t>(history_[0].size());
    n_ = std::min(steps, window_);
    std::vector<Expected> out;
    for (size_t h = 0; h < phrases_.size(); ++h) out.push_back(ScorePhrase(h, frame, enrollment));
    return out;
  }

 private:
  uint16_t Smooth(size_t t, uint16_t posterior) {
    raw_.resize(targets_.size());
    raw_[t].push_back(posterior);
    const size_t c = static_cast<size_t>(targets_[t].smoothing);
    int64_t sum = 0;
    // Sums the last c raw values afresh, or fewer while the history is short, but the division
    // below uses c in both cases, as the scorer does.
    for (size_t i = raw_[t].size() > c ? raw_[t].size() - c : 0; i < raw_[t].size(); ++i) {
      sum += raw_[t][i];
    }
    const int64_t smoothed = sum / static_cast<int64_t>(c);
    return smoothed < targets_[t].threshold ? 0 : static_cast<uint16_t>(smoothed);
  }

  // Smoothed value of target t at window position m (0 = oldest held).
  uint32_t At(int32_t t, int32_t m) const {
    const std::vector<uint16_t>& h = history_[static_cast<size_t>(t)];
    // The history is never trimmed, so window positions count from its end: with 9 values and 4
    // held, position 0 is entry 5.
    return h[h.size() - static_cast<size_t>(n_) + static_cast<size_t>(m)];
  }

  // Best chain value of targets 0 .. depth over positions <= limit.
  void Search(const std::vector<int16_t>& ids, size_t depth, int32_t from, uint32_t value,
              std::vector<int32_t>* tuple) {
    for (int32_t m = from; m < n_; ++m) {
      const uint32_t s = At(ids[depth], m);
      // Shifting after each product repeats the scorer's truncation; shifting once at the end
      // could give a different low bit.
      const uint32_t v = depth == 0 ? s : (value * s) >> 15;
      tuple->push_back(m);
      // The search stops at the second-to-last target, since the last one is fixed at the newest
      // position. For a two-target phrase this is already true at depth 0.
      if (depth + 2 == ids.size()) {
        // The first tuple is accepted even with value 0, so a best tuple exists when all products
        // are 0. A better value restarts the tie count at 1.
        if (ties_ == 0 || v > best_) {
          best_ = v;
          best_tuple_ = *tuple;
          ties_ = 1;
        } else if (v == best_) {
          ++ties_;
        }
      } else {
        // Starting the next target at m rather than m + 1 lets consecutive targets share a
        // position.
        Search(ids, depth + 1, m, v, tuple);
      }
      tuple->pop_back();
    }
  }

  Expected ScorePhrase(size_t h, int64_t frame, int enrollment) {
    const PhraseRecipe& p = phrases_[h];
    const int32_t k = static_cast<int32_t>(p.targets.size());
    Expected e{};
    e.positions_known = true;
    int32_t len = 0;
    if (n_ < k) {
      e.score = 0;
      e.firing_frames.assign(static_cast<size_t>(k), frame);
    } else if (k == 1) {
      e.score = static_cast<int32_t>(At(p.targets[0], n_ - 1));
      e.firing_frames = {frame};
      len = std::min<int32_t>(targets_[static_cast<size_t>(p.targets[0])].smoothing, n_);
    } else {
      best_ = 0;
      ties_ = 0;
      best_tuple_.clear();
      std::vector<int32_t> tuple;
      Search(p.targets, 0, 0, 0, &tuple);
      const uint64_t last = At(p.targets[static_cast<size_t>(k - 1)], n_ - 1);
      e.score = static_cast<int32_t>(((last * best_) & 0x7FFFFFFFu) >> 15);
      e.positions_known = ties_ == 1;
      if (e.positions_known) {
        for (int32_t position : best_tuple_) {
          e.firing_frames.push_back(frame + int64_t{frames_between_} * (position + 1 - n_));
        }
        e.firing_frames.push_back(frame);
        const int32_t w0 = targets_[static_cast<size_t>(p.targets[0])].smoothing;
        len = n_ - std::max(best_tuple_[0] - (w0 - 1), 0);
      }
    }
    e.start_offset = len * frames_between_;
    const int32_t prev = prev_[h];
    const int32_t lower = enrollment ? p.enrollment : p.lower;
    if (e.score >= p.threshold) {
      e.fired = 1;
      end_hint_[h] = e.score < prev;
    } else if (lower <= prev && prev < p.threshold) {
      e.low_confidence = 1;
      if (e.score < prev) {
        e.fired = 1;
        end_hint_[h] = 1;
      }
    }
    e.end_hint = end_hint_[h];
    prev_[h] = e.score;
    // Small frame indices: no 32-bit wrap to model.
    e.end_time_ms = (frame + frames_between_) * ms_;
    e.start_time_ms = (frame + frames_between_ - e.start_offset) * ms_;
    return e;
  }

  int32_t window_, frames_between_;
  int64_t ms_;
  std::vector<TargetRecipe> targets_;
  std::vector<PhraseRecipe> phrases_;
  std::vector<std::vector<uint16_t>> raw_;
  std::vector<std::vector<uint16_t>> history_;  // smoothed values, all steps
  std::vector<int32_t> prev_;
  std::vector<int> end_hint_;
  int32_t n_ = 0;
  uint32_t best_ = 0;
  int64_t ties_ = 0;
  std::vector<int32_t> best_tuple_;
};

TEST(DeepHotwordScoreTest, MatchesBruteForceOnRandomSmallWindows) {
  std::mt19937 rng(12345);
  auto uniform = [&rng](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  int compared_positions = 0;
  int firings = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int32_t window = uniform(1, 7);
    const int32_t frames_between = uniform(1, 3);
    const int num_targets = uniform(1, 4);
    std::vector<TargetRecipe> targets;
    for (int t = 0; t < num_targets; ++t) {
      targets.push_back({static_cast<int16_t>(uniform(1, window)),
                         static_cast<uint16_t>(uniform(0, 3) == 0 ? uniform(0, 12000) : 0)});
    }
    std::vector<PhraseRecipe> phrases;
    for (int h = uniform(1, 3); h > 0; --h) {
      PhraseRecipe p;
      for (int k = uniform(1, 4); k > 0; --k) {
        p.targets.push_back(static_cast<int16_t>(uniform(0, num_targets - 1)));
      }
      p.threshold = static_cast<uint16_t>(uniform(0, 12000));
      p.lower = static_cast<uint16_t>(uniform(0, p.threshold));
      p.enrollment = static_cast<uint16_t>(uniform(0, p.threshold));
      phrases.push_back(p);
    }
    // Coarse values make ties (and so the later-wins rule) common.
    const bool coarse = uniform(0, 1) == 0;
    const int enrollment = uniform(0, 1);
    TestStage stage(window, frames_between, 10, targets, phrases);
    TestScorer scorer(stage.data());
    ASSERT_NE(scorer.state(), nullptr);
    scorer.state()->enrollment_mode = enrollment;
    ReferenceScorer reference(window, frames_between, 10, targets, phrases);
    for (int step = 0; step < 3 * window + 5; ++step) {
      std::vector<uint16_t> posteriors;
      for (int t = 0; t < num_targets; ++t) {
        posteriors.push_back(static_cast<uint16_t>(coarse ? uniform(0, 4) * 8192
                                                          : uniform(0, 32768)));
      }
      const int64_t frame = 1000 + int64_t{step} * frames_between;
      const int fired = scorer.Step(posteriors, frame);
      const auto expected = reference.Step(posteriors, frame, enrollment);
      int any = 0;
      for (size_t h = 0; h < phrases.size(); ++h) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " step " << step << " phrase "
                                          << h);
        const DeepHotwordResult& r = scorer.result(static_cast<int>(h));
        const auto& e = expected[h];
        ASSERT_EQ(r.int_score, e.score);
        EXPECT_EQ(r.fired, e.fired);
        EXPECT_EQ(r.low_confidence, e.low_confidence);
        EXPECT_EQ(r.end_hint, e.end_hint);
        any |= e.fired;
        firings += e.fired;
        if (e.positions_known) {
          ++compared_positions;
          const int64_t* f = r.result_details->frame_firing_indices;
          EXPECT_EQ(std::vector<int64_t>(f, f + phrases[h].targets.size()), e.firing_frames);
          EXPECT_EQ(scorer.state()->start_offsets[h], e.start_offset);
          EXPECT_EQ(r.start_time_ms, e.start_time_ms);
          EXPECT_EQ(r.end_time_ms, e.end_time_ms);
        }
      }
      EXPECT_EQ(fired, any);
    }
  }
  // The random cases must actually exercise positions and firings.
  EXPECT_GT(compared_positions, 1000);
  EXPECT_GT(firings, 500);
}

}  // namespace
}  // namespace osvi
