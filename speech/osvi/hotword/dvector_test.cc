/*
 * Checks the d-vector path from raw network outputs to scores and updated models, against
 * hand-worked tables and a plain reference calculation. A small fixture keeps the verifier data,
 * the state and the models together in one heap arena. Tests write a model's content directly,
 * feed outputs as one utterance, then call the scoring or update function and read the result from
 * the state or the model. Cases that depend on the dot products are repeated for the available
 * kernel sets, because the results must not depend on which one runs.
 */
#include "speech/osvi/hotword/dvector.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/hotword/deep_verifier_data.h"
#include "speech/osvi/hotword/deep_verifier_state.h"
#include "speech/osvi/hotword/speaker_model.h"
#include "speech/osvi/nn/testing/kernel_paths_test_util.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_nn_testing::AvailableKernelSets;
using osvi_nn_testing::ScopedKernelSet;

// Values outside int8 pass through unclipped, so a test can feed 300 or -1000 to see what
// finalizing keeps. A negative such as -3 travels as 65533, and accumulation reads it back as -3.
std::vector<uint16_t> Output(const std::vector<int>& values) {
  std::vector<uint16_t> out;
  for (int v : values) out.push_back(static_cast<uint16_t>(static_cast<int16_t>(v)));
  return out;
}

// A verifier with `count` models of d-vectors of `dimension` values.
class Verifier {
 public:
  // The state has to exist before the models, whose allocation takes it as an argument. If the
  // sizes are refused, state_ stays null and no models are made.
  Verifier(int32_t dvector_type, int32_t dimension, int32_t count) {
    data_.verifier_id = 9;
    data_.dvector_type = dvector_type;
    // Speaker thresholds are in Q8, so these three stand for 0.5, 0.75 and 1.0.
    data_.threshold = 128;
    data_.adaptation_threshold = 192;
    data_.authentication_threshold = 256;
    InitHeapArena(&arena_);
    state_ = AllocDeepVerifierState(&data_, dimension, count, &arena_);
    for (int32_t i = 0; state_ != nullptr && i < count; ++i) {
      models_.push_back(AllocDeepVerifierSpeakerModel(&data_, state_, &arena_));
    }
  }
  // The state and the models are carved from the arena, so this one call releases them and nothing
  // is deleted singly.
  ~Verifier() { FreeArena(&arena_); }
  // A copy would hold the same state and model pointers, left dangling once the first owner frees
  // the arena.
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  DeepVerifierData* data() { return &data_; }
  DeepVerifierState* state() { return state_; }
  DeepVerifierSpeakerModel* model(int i) { return models_[static_cast<size_t>(i)]; }
  // With a count of 0 this may be null; scoring returns before it reads the array.
  DeepVerifierSpeakerModel* const* models() { return models_.data(); }
  const DeepVerifierResult& result() const { return state_->verifier_result; }

  // A fresh utterance of these outputs.
  void Hear(const std::vector<std::vector<int>>& outputs) {
    // Without the reset, frames and results of the previous utterance would carry over into this
    // one.
    ResetDeepVerifierState(state_);
    for (const auto& o : outputs) AccumulateDvector(Output(o).data(), &data_, state_);
  }
  // Gives model i these activations as its trained content.
  void Train(int i, const std::vector<int8_t>& activations, int32_t train_count = 1) {
    DeepVerifierSpeakerModel* m = model(i);
    // Only the given values are written, so the list must fit the model's padded array; padding
    // beyond it keeps its content.
    for (size_t k = 0; k < activations.size(); ++k) m->activations[k] = activations[k];
    m->train_count = train_count;
    // The magnitude must follow the activations, because scoring divides by the stored value and
    // does not recompute it.
    m->magnitude = SpeakerActivationsMagnitude(m->activations, m->activations_size);
  }
  std::vector<int8_t> Dvector() {
    const int8_t* d = FinalizeDvector(data_.dvector_type, state_);
    // Copies one whole group of 8 including padding, so this suits dimensions of 1 to 8 only.
    return std::vector<int8_t>(d, d + 8);
  }

 private:
  DeepVerifierData data_{};
  MemoryArena arena_;
  DeepVerifierState* state_ = nullptr;
  std::vector<DeepVerifierSpeakerModel*> models_;
};

TEST(DeepVerifierStateTest, AllocatesPaddedArraysAndStartsReset) {
  Verifier v(kDvectorAverage, 5, 3);
  DeepVerifierState* s = v.state();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->speakers_size, 3);
  EXPECT_EQ(s->activations_dimension, 5);
  EXPECT_EQ(s->num_frames, 0);
  EXPECT_EQ(s->verifier_result.best_speaker, -1);
  EXPECT_EQ(s->verifier_result.num_speakers, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->verifier_result.speaker_scores[i], 0.0f);
  // Runs to 8 although the dimension is 5, to cover the padding as well.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(s->activations_sum[i], 0);
    EXPECT_EQ(s->activations_work_buffer[i], 0);
  }
  v.Hear({{1, 2, 3, 4, 5}});
  // Nothing has been scored here, so the result is dirtied by hand to prove that the reset clears
  // it.
  s->verifier_result.speaker_detected = 1;
  s->verifier_result.best_speaker = 2;
  s->verifier_result.speaker_scores[1] = 0.5f;
  ResetDeepVerifierState(s);
  EXPECT_EQ(s->num_frames, 0);
  EXPECT_EQ(s->activations_sum[4], 0);
  EXPECT_EQ(s->verifier_result.speaker_detected, 0);
  EXPECT_EQ(s->verifier_result.best_speaker, -1);
  EXPECT_EQ(s->verifier_result.speaker_scores[1], 0.0f);
}

// The refused sizes sit just outside the limits, and each must give its exact message. The last
// call takes the largest dimension together with zero speakers, which are both allowed.
TEST(DeepVerifierStateTest, RefusesUnusableSizes) {
  DeepVerifierData data{};
  MemoryArena arena;
  InitHeapArena(&arena);
  const struct {
    int32_t dimension, speakers;
    const char* message;
  } cases[] = {
      {32768, 1, "Speaker d-vector of 32768 values is outside 0..32767.\n"},
      {-1, 1, "Speaker d-vector of -1 values is outside 0..32767.\n"},
      {4, -1, "Negative number of speaker models -1.\n"},
  };
  for (const auto& c : cases) {
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(AllocDeepVerifierState(&data, c.dimension, c.speakers, &arena), nullptr);
    EXPECT_EQ(capture.Take(), c.message);
  }
  EXPECT_NE(AllocDeepVerifierState(&data, 32767, 0, &arena), nullptr);
  FreeArena(&arena);
}

TEST(DvectorTest, AccumulatesAndFinalizesByType) {
  // Low bytes, worked out: 1000 is 0x3E8, and 0xE8 reads as -24; -1000 ends in 0x18, which is 24;
  // 300 is 0x12C, giving 44; -200 ends in 0x38, giving 56.
  const struct {
    int32_t type;
    std::vector<std::vector<int>> outputs;
    std::vector<int16_t> sums;
    std::vector<int8_t> dvector;
  } cases[] = {
      // Average: sums divided by the count, truncating toward zero.
      {kDvectorAverage, {{10, -3, 7}, {5, -4, -7}}, {15, -7, 0}, {7, -3, 0}},
      // The quotient keeps its low 8 bits.
      {kDvectorAverage, {{1000, -1000, 127}}, {1000, -1000, 127}, {-24, 24, 127}},
      // Maximum: the entries start at 0.
      {kDvectorMaximum, {{-5, 3, 9}, {-2, 7, 1}}, {0, 7, 9}, {0, 7, 9}},
      // Last: the newest output, its low 8 bits.
      {kDvectorLast, {{-5, 3, 9}, {300, -200, 1}}, {300, -200, 1}, {44, 56, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Verifier v(c.type, 3, 1);
    v.Hear(c.outputs);
    EXPECT_EQ(v.state()->num_frames, c.outputs.size());
    const int16_t* s = v.state()->activations_sum;
    EXPECT_EQ(std::vector<int16_t>(s, s + 3), c.sums);
    std::vector<int8_t> expected = c.dvector;
    expected.resize(8, 0);  // the padding stays zero
    EXPECT_EQ(v.Dvector(), expected);
  }
}

TEST(DvectorTest, AverageSumsWrapInSixteenBits) {
  Verifier v(kDvectorAverage, 1, 1);
  // 258 frames of 127 still fit at 32766; the 259th wraps, so 300 frames are well past the edge.
  v.Hear(std::vector<std::vector<int>>(300, {127}));
  EXPECT_EQ(v.state()->num_frames, 300);
  EXPECT_EQ(v.state()->activations_sum[0], 127 * 300 - 65536);  // -27436
  EXPECT_EQ(v.Dvector()[0], -91);  // -27436 / 300, truncated
}

TEST(DvectorTest, ScoresTable) {
  // In the tie row the d-vector's root is sqrt(50), rounded to 7. Model {3, 3} has dot 30 and
  // magnitude 4, and 30 / 28 is above 1.0, so it is capped and ties with the two equal models. The
  // opposite and silent rows still name speaker 0, because a trained model scoring 0 meets the
  // starting best of 0; -1 needs a table with no trained model.
  const struct {
    const char* name;
    std::vector<int> dvector;
    std::vector<std::vector<int8_t>> models;  // empty: untrained
    std::vector<float> scores;
    int32_t best;
  } cases[] = {
      // sqrt(1400) rounds down to 37: 37 x 37 x 256 < 1400 x 256, capped at 1.0.
      {"equal, root rounded down", {10, 20, 30}, {{10, 20, 30}}, {1.0f}, 0},
      // sqrt(60) rounds up to 8: 60 x 256 / 64 = 240.
      {"equal, root rounded up", {2, 4, 6, 2}, {{2, 4, 6, 2}}, {240 / 256.0f}, 0},
      {"opposite", {10, 20, 30}, {{-10, -20, -30}}, {0.0f}, 0},
      {"silent d-vector", {0, 0, 0}, {{10, 20, 30}}, {0.0f}, 0},
      // dot 100 x 256 / (sqrt(1400) = 37 x magnitude 10) = 69.
      {"weak", {10, 20, 30}, {{10, 0, 0}}, {69 / 256.0f}, 0},
      {"tie goes to the later", {5, 5}, {{5, 5}, {3, 3}, {5, 5}}, {1.0f, 1.0f, 1.0f}, 2},
      {"untrained take no part", {5, 5}, {{}, {5, 5}, {}}, {0.0f, 1.0f, 0.0f}, 1},
      {"nothing trained", {5, 5}, {{}, {}}, {0.0f, 0.0f}, -1},
  };
  for (int set : AvailableKernelSets()) {
    ScopedKernelSet kernels(set);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int32_t dimension = static_cast<int32_t>(c.dvector.size());
      const int32_t count = static_cast<int32_t>(c.models.size());
      // The "last" type makes the single output the d-vector itself, with no averaging to account
      // for.
      Verifier v(kDvectorLast, dimension, count);
      for (int32_t i = 0; i < count; ++i) {
        if (!c.models[static_cast<size_t>(i)].empty()) v.Train(i, c.models[static_cast<size_t>(i)]);
      }
      v.Hear({c.dvector});
      ScoreSpeakerDvectors(v.data(), v.models(), v.state());
      const DeepVerifierResult& r = v.result();
      // Exact comparison is right here: a whole number up to 256 divided by 256 has an exact
      // float.
      for (int32_t i = 0; i < count; ++i) EXPECT_EQ(r.speaker_scores[i], c.scores[i]) << i;
      EXPECT_EQ(r.best_speaker, c.best);
    }
  }
}

// The three flags are decided separately from the best score. In the last row 240 misses the
// detection threshold of 241, yet a threshold of 0 is met by any score, so the other two flags are
// set.
TEST(DvectorTest, ThresholdsCompareAtOrAbove) {
  // Scores in Q8 of 240 (see ScoresTable); thresholds on either side.
  const struct {
    uint16_t threshold, adaptation, authentication;
    int detected, adapt, authenticated;
  } cases[] = {
      {240, 241, 256, 1, 0, 0}, {239, 240, 240, 1, 1, 1}, {241, 0, 0, 0, 1, 1}};
  for (const auto& c : cases) {
    Verifier v(kDvectorLast, 4, 1);
    v.data()->threshold = c.threshold;
    v.data()->adaptation_threshold = c.adaptation;
    v.data()->authentication_threshold = c.authentication;
    v.Train(0, {2, 4, 6, 2});
    v.Hear({{2, 4, 6, 2}});
    ScoreSpeakerDvectors(v.data(), v.models(), v.state());
    EXPECT_EQ(v.result().speaker_detected, c.detected);
    EXPECT_EQ(v.result().should_adapt, c.adapt);
    EXPECT_EQ(v.result().authenticated, c.authenticated);
  }
}

TEST(DvectorTest, NoFramesOrNoSpeakersLeaveTheResultReset) {
  // The model is trained and would score if a frame had been heard, so only the empty utterance
  // can keep the result at its reset values.
  Verifier v(kDvectorLast, 2, 1);
  v.Train(0, {5, 5});
  ResetDeepVerifierState(v.state());
  ScoreSpeakerDvectors(v.data(), v.models(), v.state());
  EXPECT_EQ(v.result().best_speaker, -1);
  EXPECT_EQ(v.result().speaker_scores[0], 0.0f);

  Verifier none(kDvectorLast, 2, 0);
  none.Hear({{5, 5}});
  ScoreSpeakerDvectors(none.data(), none.models(), none.state());
  EXPECT_EQ(none.result().best_speaker, -1);
}

// Q8 score from the scoring formula with plain arithmetic.
uint32_t ReferenceScore(const std::vector<int8_t>& model, const std::vector<int8_t>& d) {
  // Plain 64-bit sums, using neither the library's dot product nor its integer root, so an error
  // in either shows up as a difference.
  int64_t md = 0, dd = 0, mm = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    md += model[i] * d[i];
    dd += d[i] * d[i];
    mm += model[i] * model[i];
  }
  auto rounded_root = [](int64_t a) { return static_cast<int64_t>(std::floor(std::sqrt(a) + 0.5)); };
  const int64_t c = std::max<int64_t>(md, 0) * 256;
  const int64_t f = rounded_root(dd) * rounded_root(mm);
  // A silent d-vector or model has a zero root and must be caught before the division. The cap
  // below is needed because roots may round down: {3, 3} against itself gives 18 x 256 / 16 = 288,
  // reported as 256.
  if (f == 0) return 0;
  if (f * 256 < c) return 256;
  return static_cast<uint32_t>(c / f);
}

TEST(DvectorTest, ScoresMatchAPlainReferenceOnEveryKernelSet) {
  // The fixed seed gives the same vectors on each run, so a failing trial can be repeated.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-128, 127);
  for (int set : AvailableKernelSets()) {
    ScopedKernelSet kernels(set);
    for (int trial = 0; trial < 200; ++trial) {
      // Lengths 1 to 70 take in whole groups of 8 as well as every possible remainder.
      const int32_t dimension = 1 + trial % 70;
      Verifier v(kDvectorLast, dimension, 3);
      std::vector<std::vector<int8_t>> models(3);
      for (int i = 0; i < 3; ++i) {
        for (int32_t k = 0; k < dimension; ++k) models[i].push_back(static_cast<int8_t>(value(rng)));
        v.Train(i, models[i]);
      }
      std::vector<int> heard;
      std::vector<int8_t> d;
      // The noise is -8 to 7 after the division by 16, and the clamp keeps the sum within int8, so
      // the cast below loses nothing.
      for (int32_t k = 0; k < dimension; ++k) {
        // Close to model 0 on odd trials, so high scores occur too.
        const int x = trial % 2 ? std::max(-128, std::min(127, models[0][k] + value(rng) / 16))
                                : value(rng);
        heard.push_back(x);
        d.push_back(static_cast<int8_t>(x));
      }
      v.Hear({heard});
      ScoreSpeakerDvectors(v.data(), v.models(), v.state());
      uint32_t best = 0;
      int32_t best_speaker = -1;
      for (int i = 0; i < 3; ++i) {
        const uint32_t g = ReferenceScore(models[i], d);
        EXPECT_EQ(v.result().speaker_scores[i], g / 256.0f) << trial << " " << i;
        // Compared before best is raised, with equality counting, so the later of two equal scores
        // wins as it does in the code under test.
        if (g >= best) best_speaker = i;
        best = std::max(best, g);
      }
      EXPECT_EQ(v.result().best_speaker, best_speaker);
      // 128 is the detection threshold the fixture sets.
      EXPECT_EQ(v.result().speaker_detected, best >= 128 ? 1 : 0);
    }
  }
}

// The expected mean is carried as a truncated integer from step to step, as the model's own is.
// The third value hears 9, 9, 8, -1 and goes 9, 9, 8, then (-1 + 3 x 8) / 4 = 5, whereas one
// division of the full sum, 25 / 4, would give 6.
TEST(DvectorTest, EnrolmentThenAdaptationsFormARunningMean) {
  for (int set : AvailableKernelSets()) {
    ScopedKernelSet kernels(set);
    Verifier v(kDvectorLast, 3, 1);
    DeepVerifierSpeakerModel* m = v.model(0);
    const std::vector<std::vector<int>> utterances = {
        {-3, 100, 9}, {-2, 50, 9}, {7, -128, 8}, {127, 127, -1}};
    const float scores[] = {0.5f, 2.0f / 3.0f, 0.75f, 0.8f};
    std::vector<int64_t> mean = {0, 0, 0};
    for (size_t u = 0; u < utterances.size(); ++u) {
      v.Hear({utterances[u]});
      float score = -1.0f;
      UpdateSpeakerDvector(v.data(), v.state(), m, &score);
      EXPECT_EQ(m->train_count, static_cast<int32_t>(u + 1));
      EXPECT_NEAR(score, scores[u], 1e-6);
      int64_t squares = 0;
      for (size_t k = 0; k < 3; ++k) {
        // The number of utterances already folded in. It is 0 on the first pass, where the formula
        // reduces to the utterance itself, which is what enrolment stores.
        const int64_t n = static_cast<int64_t>(u);
        mean[k] = (utterances[u][k] + n * mean[k]) / (n + 1);
        EXPECT_EQ(m->activations[k], mean[k]) << u << " " << k;
        squares += mean[k] * mean[k];
      }
      // The magnitude belongs to the truncated means just stored, not to the utterance.
      EXPECT_EQ(m->magnitude, static_cast<int16_t>(std::floor(std::sqrt(squares) + 0.5)));
    }
    // The first adaptation's mean of -3 and -2 truncates toward zero.
    v.Hear({{-3, 0, 0}});
    // Puts the model back to one utterance, so old and new weigh the same: (-2 + 1 x -3) / 2 = -2.
    v.Train(0, {-3, 0, 0}, 1);
    v.Hear({{-2, 0, 0}});
    float score = 0.0f;
    UpdateSpeakerDvector(v.data(), v.state(), m, &score);
    EXPECT_EQ(m->activations[0], -2);
    // The update runs over the padded length, and zeros averaged with zeros keep the padding at
    // zero.
    for (int k = 3; k < 8; ++k) EXPECT_EQ(m->activations[k], 0);
  }
}

TEST(DvectorTest, UpdateWithoutFramesChangesNothing) {
  Verifier v(kDvectorLast, 2, 1);
  v.Train(0, {4, 3}, 2);
  ResetDeepVerifierState(v.state());
  // Starts at a value no score can take, so the check below proves that the score was written even
  // without frames.
  float score = -1.0f;
  UpdateSpeakerDvector(v.data(), v.state(), v.model(0), &score);
  EXPECT_EQ(v.model(0)->train_count, 2);
  EXPECT_EQ(v.model(0)->activations[0], 4);
  EXPECT_EQ(v.model(0)->magnitude, 5);
  EXPECT_NEAR(score, 2.0f / 3.0f, 1e-6);

  // Never trained and never fed: the score follows a train count of 0 and no enrolment happens.
  Verifier fresh(kDvectorLast, 2, 1);
  UpdateSpeakerDvector(fresh.data(), fresh.state(), fresh.model(0), &score);
  EXPECT_EQ(score, 0.0f);
  EXPECT_EQ(fresh.model(0)->train_count, 0);
}

// Starts one below the largest count, so the first update reaches INT32_MAX and the second must
// stay there.
TEST(DvectorTest, HugeTrainCountsNeitherOverflowNorWrap) {
  Verifier v(kDvectorLast, 2, 1);
  DeepVerifierSpeakerModel* m = v.model(0);
  v.Train(0, {100, -100}, INT32_MAX - 1);
  v.Hear({{-128, 127}});
  float score = 0.0f;
  UpdateSpeakerDvector(v.data(), v.state(), m, &score);
  EXPECT_EQ(m->train_count, INT32_MAX);
  // (-128 + n x 100) / (n + 1) = 100 - 228 / (n + 1): just below 100.
  EXPECT_EQ(m->activations[0], 99);
  // The mirror case is -100 + 227 / (n + 1), just above -100, and truncation toward zero gives
  // -99.
  EXPECT_EQ(m->activations[1], -99);
  // The exact value is 1 - 1 / 2^31, which is too close to 1 for a float to tell apart.
  EXPECT_EQ(score, 1.0f);
  UpdateSpeakerDvector(v.data(), v.state(), m, &score);
  EXPECT_EQ(m->train_count, INT32_MAX);
  // The same utterance again gives a mean just below 99, which truncates to 98.
  EXPECT_EQ(m->activations[0], 98);
}

}  // namespace
}  // namespace osvi
