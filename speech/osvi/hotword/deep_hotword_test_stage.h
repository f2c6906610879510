// Hand-made hotword stages for tests: DeepHotwordData built straight from
// Q15 values, without a model file, and a scorer that owns its arena.
#ifndef OSVI_HOTWORD_DEEP_HOTWORD_TEST_STAGE_H_
#define OSVI_HOTWORD_DEEP_HOTWORD_TEST_STAGE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/hotword/deep_hotword_data.h"
#include "speech/osvi/hotword/deep_hotword_score.h"
#include "speech/osvi/hotword/deep_hotword_state.h"

namespace osvi_hotword_testing {

struct TargetRecipe {
  int16_t smoothing;
  // Given in fixed point with no conversion here: 16384 stands for 0.5.
  uint16_t threshold;  // Q15
};

// The values reach HotwordData unchecked, so a test can also describe a stage that
// AllocDeepHotwordState refuses. Empty targets or text become a null pointer with size 0.
struct PhraseRecipe {
  std::vector<int16_t> targets;
  uint16_t threshold;  // Q15
  uint16_t lower;
  uint16_t enrollment;
  std::string text = "hey";
};

// Owns the arrays that its DeepHotwordData points to.
class TestStage {
 public:
  TestStage(int32_t sliding_window, int32_t frames_between_posteriors, int64_t ms_per_frame,
            std::vector<TargetRecipe> targets, std::vector<PhraseRecipe> phrases)
      : target_recipes_(std::move(targets)), phrase_recipes_(std::move(phrases)) {
    for (const TargetRecipe& t : target_recipes_) targets_.push_back({t.smoothing, t.threshold});
    // Iterates by reference over the member, not the moved-from parameter: target_ids and phrase
    // point into these elements, so phrase_recipes_ must not change after this loop.
    for (PhraseRecipe& p : phrase_recipes_) {
      osvi::HotwordData h{};
      h.threshold = p.threshold;
      h.lower_threshold = p.lower;
      h.enrollment_threshold = p.enrollment;
      h.num_targets = static_cast<int32_t>(p.targets.size());
      h.target_ids = p.targets.empty() ? nullptr : p.targets.data();
      // Length without a terminator: 3 for the default "hey".
      h.phrase_size = static_cast<int32_t>(p.text.size());
      h.phrase = p.text.empty() ? nullptr : &p.text[0];
      hotwords_.push_back(h);
    }
    data_.num_hotwords = static_cast<int32_t>(hotwords_.size());
    data_.num_targets = static_cast<int32_t>(targets_.size());
    // Taken after the loops, because push_back may move a vector's elements and leave an earlier
    // pointer dangling.
    data_.hotwords = hotwords_.empty() ? nullptr : hotwords_.data();
    data_.targets = targets_.empty() ? nullptr : targets_.data();
    data_.sliding_window_size = sliding_window;
    data_.ms_per_frame = ms_per_frame;
    data_.frames_between_posteriors = frames_between_posteriors;
  }
  // A copied data_ would still point into the vectors of the stage it came from.
  TestStage(const TestStage&) = delete;
  TestStage& operator=(const TestStage&) = delete;

  // TestScorer keeps this pointer, so the stage must outlive any scorer built on it.
  osvi::DeepHotwordData* data() { return &data_; }

 private:
  std::vector<TargetRecipe> target_recipes_;
  std::vector<PhraseRecipe> phrase_recipes_;
  std::vector<osvi::TargetData> targets_;
  std::vector<osvi::HotwordData> hotwords_;
  osvi::DeepHotwordData data_{};
};

// A scoring state in its own heap arena.
class TestScorer {
 public:
  // The state is null when the data is refused or the arena fails. A test can check state() for
  // that; result() and Step() need it non-null.
  explicit TestScorer(const osvi::DeepHotwordData* data) : data_(data) {
    osvi::InitHeapArena(&arena_);
    state_ = osvi::AllocDeepHotwordState(data, &arena_);
  }
  // The state lives in the arena, so this releases it too; a copied scorer would free the same
  // arena twice.
  ~TestScorer() { osvi::FreeArena(&arena_); }
  TestScorer(const TestScorer&) = delete;
  TestScorer& operator=(const TestScorer&) = delete;

  osvi::DeepHotwordState* state() { return state_; }
  // Refers to the live record, which later steps may overwrite; h must lie in 0 .. num_hotwords -
  // 1.
  const osvi::DeepHotwordResult& result(int h) const { return state_->hotword_results[h]; }

  // Scores one step; checks that the outputs are the state's own.
  int Step(const std::vector<uint16_t>& posteriors, int64_t frame) {
    // No stage has -1 phrases, so a count left unwritten fails the check below.
    int32_t count = -1;
    osvi::DeepHotwordResult* results = nullptr;
    int32_t* offsets = nullptr;
    // The vector's length is not passed on, so the caller must supply one posterior per target of
    // the stage.
    const int fired = osvi::DeepHotwordScore(posteriors.data(), frame, data_, state_, &count,
                                             &results, &offsets);
    EXPECT_EQ(count, data_->num_hotwords);
    EXPECT_EQ(results, state_->hotword_results);
    EXPECT_EQ(offsets, state_->start_offsets);
    return fired;
  }

 private:
  const osvi::DeepHotwordData* data_;
  osvi::MemoryArena arena_;
  osvi::DeepHotwordState* state_ = nullptr;
};

}  // namespace osvi_hotword_testing

#endif  // OSVI_HOTWORD_DEEP_HOTWORD_TEST_STAGE_H_
