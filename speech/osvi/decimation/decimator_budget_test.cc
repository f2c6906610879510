// The decimator's cap: every mode is built within its estimate for real pass
// sizes; at the cap the largest pass of the two modes with buffers is built
// and the next is refused with its line, before anything is allocated.
#include "speech/osvi/decimation/decimator_budget.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/resource_caps.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

// A decimator's data and state for one pair of rates, in an arena of its own.
class DecimatorBuild {
 public:
  DecimatorBuild(int32_t input_rate, int32_t output_rate) {
    InitHeapArena(&arena_);
    DecimatorParams params;
    EXPECT_EQ(ComputeDecimatorParams(input_rate, output_rate, 4, &params), 1);
    EXPECT_NE(PopulateDecimatorData(&params, &data_, &arena_), nullptr);
  }
  ~DecimatorBuild() { FreeArena(&arena_); }

  // Builds the state; the bytes it took, or -1 (with the lines written in
  // *messages) when it was refused.
  int64_t State(int32_t ideal_buffer_size, std::string* messages) {
    osvi_testing::StderrCapture capture;
    DecimatorState state;
    const size_t before = arena_.used;
    const bool built = AllocDecimatorState(ideal_buffer_size, &data_, &state, &arena_) != nullptr;
    *messages = capture.Take();
    return built ? static_cast<int64_t>(arena_.used - before) : -1;
  }
  const DecimatorData* data() const { return &data_; }

 private:
  MemoryArena arena_;
  DecimatorData data_ = {};
};

TEST(DecimatorBudgetTest, EveryModeIsBuiltWithinItsEstimate) {
  const int32_t rates[][2] = {{16000, 8000}, {24000, 16000}, {44100, 16000}, {48000, 16000},
                              {22050, 8000}, {32000, 16000}, {200000, 1}};
  for (const auto& r : rates) {
    for (int32_t ideal : {1, 160, 1024, 16384}) {
      SCOPED_TRACE(testing::Message() << r[0] << " -> " << r[1] << ", " << ideal);
      DecimatorBuild build(r[0], r[1]);
      std::string messages;
      const int64_t held = build.State(ideal, &messages);
      ASSERT_GE(held, 0) << messages;
      const ResourceBudget budget = DecimatorBudget(build.data(), ideal);
      EXPECT_LE(static_cast<uint64_t>(held), budget.bytes);
      EXPECT_LE(budget.bytes, static_cast<uint64_t>(held) + 1024);
      EXPECT_LE(budget.work_per_sample, kMaxWorkPerSample);
    }
  }
}

TEST(DecimatorBudgetTest, LargestAcceptedAndFirstRefusedPass) {
  const struct {
    int32_t input_rate, output_rate, largest_accepted;
    const char* refusal;
  } rows[] = {
      // The pre-filter's buffer: four bytes a sample.
      {44100, 16000, 16777088, "Decimator would hold 67108868 bytes, above the cap of 67108864.\n"},
      // The cascade's staging: two bytes a sample and a gap between stages.
      {22050, 8000, 33554152, "Decimator would hold 67108866 bytes, above the cap of 67108864.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input_rate);
    DecimatorBuild build(row.input_rate, row.output_rate);
    std::string messages;
    EXPECT_GT(build.State(row.largest_accepted, &messages), 0) << messages;
    EXPECT_EQ(build.State(row.largest_accepted + 1, &messages), -1);
    EXPECT_EQ(messages, std::string(row.refusal) + "AllocDecimatorState: out of memory for " +
                            std::to_string(row.largest_accepted + 1) + " samples per pass\n");
  }
}

}  // namespace
}  // namespace osvi
