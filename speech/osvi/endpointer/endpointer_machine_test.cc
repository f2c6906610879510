#include "speech/osvi/endpointer/endpointer_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "speech/osvi/data/memory_arena.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

constexpr EndpointerMachineConfig kDefaults = {20, 15, 40, 15, 9, 8, 10, 12};

EndpointerMachineConfig WithMargin(int32_t margin) {
  EndpointerMachineConfig config = kDefaults;
  config.endpoint_margin = margin;
  return config;
}

// Decisions for frames 0, 1, 2, ... from runs of (length, decision).
std::vector<int> Runs(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int> decisions;
  for (const auto& run : runs) decisions.insert(decisions.end(), run.first, run.second);
  return decisions;
}

// What the machine reports after one step.
struct Snapshot {
  int event;
  int64_t event_frame_index;
  int64_t last_output;
  int ep_state;
  int64_t owed;

  bool operator==(const Snapshot& o) const {
    return event == o.event && event_frame_index == o.event_frame_index &&
           last_output == o.last_output && ep_state == o.ep_state && owed == o.owed;
  }
};

Snapshot Take(const EndpointerMachineState& s) {
  return {s.event, s.event_frame_index, s.last_frame_index_output, s.ep_state,
          s.remaining_speech_frames_to_output};
}

std::string Describe(const Snapshot& s) {
  return "event " + std::to_string(s.event) + " efi " + std::to_string(s.event_frame_index) +
         " L " + std::to_string(s.last_output) + " state " + std::to_string(s.ep_state) + " R " +
         std::to_string(s.owed);
}

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  EndpointerMachineState* NewMachine(const EndpointerMachineConfig& config) {
    EndpointerMachineState* state = InitEndpointerMachine(nullptr, config, &arena_);
    EXPECT_NE(state, nullptr);
    return state;
  }

  // The snapshot after each step.
  static std::vector<Snapshot> Run(EndpointerMachineState* state, const std::vector<int>& d) {
    std::vector<Snapshot> trace;
    for (int decision : d) {
      EndpointerMachineStep(decision, state);
      trace.push_back(Take(*state));
    }
    return trace;
  }

  MemoryArena arena_;
};

// A stretch of steps [first, last] over which the report follows one rule:
// L = l + l_slope * step and R = r + r_slope * step.
struct TraceRow {
  int64_t first, last;
  int event;
  int64_t event_frame_index;
  int64_t l, l_slope;
  int ep_state;
  int64_t r, r_slope;
};

void ExpectTrace(const std::vector<Snapshot>& trace, const std::vector<TraceRow>& rows) {
  ASSERT_EQ(static_cast<int64_t>(trace.size()), rows.back().last + 1);
  int64_t next = 0;
  for (const TraceRow& row : rows) {
    ASSERT_EQ(row.first, next) << "rows must cover every step";
    for (int64_t t = row.first; t <= row.last; ++t) {
      const Snapshot want = {row.event, row.event_frame_index, row.l + row.l_slope * t,
                             row.ep_state, row.r + row.r_slope * t};
      ASSERT_EQ(trace[t], want) << "step " << t << ": got " << Describe(trace[t]) << ", want "
                                << Describe(want);
    }
    next = row.last + 1;
  }
}

TEST_F(MachineTest, SilenceStaysNonSpeechTwentyFramesBehind) {
  EndpointerMachineState* m = NewMachine(kDefaults);
  ExpectTrace(Run(m, Runs({{100, 0}})), {
                                            {0, 19, 0, 0, -1, 0, kEpNonSpeech, 0, 0},
                                            {20, 99, 0, 0, -20, 1, kEpNonSpeech, 0, 0},
                                        });
}

TEST_F(MachineTest, OnsetThenOffsetWithMargin) {
  // Speech decisions for frames 50..99, non-speech around them.
  EndpointerMachineState* m = NewMachine(kDefaults);
  ExpectTrace(Run(m, Runs({{50, 0}, {50, 1}, {100, 0}})),
              {
                  {0, 19, 0, 0, -1, 0, kEpNonSpeech, 0, 0},
                  {20, 49, 0, 0, -20, 1, kEpNonSpeech, 0, 0},
                  // Speech is held back while the onset builds up.
                  {50, 58, 0, 0, 29, 0, kEpNonSpeech, 0, 0},
                  // 10 speech decisions in the onset window: possible onset at 50.
                  {59, 59, 0, 0, 29, 0, kEpPossibleOnset, 0, 0},
                  // Confirmed: speech from 20 frames before the onset.
                  {60, 128, 1, 30, 0, 1, kEpSpeech, 0, 0},
                  // 9 speech decisions left in the last 39.
                  {129, 129, 1, 30, 129, 0, kEpPossibleOffset, 0, 0},
                  // Offset confirmed: 8 margin frames (130..137) are owed.
                  {130, 130, 1, 30, 129, 0, kEpNonSpeech, 8, 0},
                  {131, 131, 1, 30, 131, 0, kEpNonSpeech, 6, 0},
                  {132, 137, 1, 30, 0, 1, kEpNonSpeech, 137, -1},
                  {138, 157, 1, 30, 137, 0, kEpNonSpeech, 0, 0},
                  {158, 199, 0, 138, -20, 1, kEpNonSpeech, 0, 0},
              });
}

TEST_F(MachineTest, TenSpeechDecisionsStartSpeechAtTheFirstFrameOutput) {
  EndpointerMachineState* m = NewMachine(kDefaults);
  ExpectTrace(Run(m, Runs({{1, 0}, {10, 1}, {190, 0}})),
              {
                  {0, 9, 0, 0, -1, 0, kEpNonSpeech, 0, 0},
                  {10, 10, 0, 0, -1, 0, kEpPossibleOnset, 0, 0},
                  {11, 39, 1, 0, 0, 1, kEpSpeech, 0, 0},
                  {40, 40, 1, 0, 40, 0, kEpPossibleOffset, 0, 0},
                  {41, 41, 1, 0, 40, 0, kEpNonSpeech, 8, 0},
                  {42, 42, 1, 0, 42, 0, kEpNonSpeech, 6, 0},
                  {43, 48, 1, 0, 0, 1, kEpNonSpeech, 48, -1},
                  {49, 68, 1, 0, 48, 0, kEpNonSpeech, 0, 0},
                  {69, 200, 0, 49, -20, 1, kEpNonSpeech, 0, 0},
              });
}

TEST_F(MachineTest, DecisionOfFrameZeroNeverCounts) {
  // Nine speech decisions after frame 0 are one short of an onset, whatever
  // frame 0 said.
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    FreeArena(&arena_);
    InitHeapArena(&arena_);
    EndpointerMachineState* m = NewMachine(kDefaults);
    ExpectTrace(Run(m, Runs({{1, first}, {9, 1}, {30, 0}})),
                {
                    {0, 21, 0, 0, -1, 0, kEpNonSpeech, 0, 0},
                    // The speech decisions leaving the onset window let the
                    // non-speech output catch up two frames per step.
                    {22, 22, 0, 0, 0, 0, kEpNonSpeech, 0, 0},
                    {23, 23, 0, 0, 2, 0, kEpNonSpeech, 0, 0},
                    {24, 39, 0, 0, -20, 1, kEpNonSpeech, 0, 0},
                });
  }
}

TEST_F(MachineTest, PossibleOnsetWaitsWhileBetweenDetectAndConfirm) {
  EndpointerMachineConfig config = kDefaults;
  config.onset_detect_dur = 2;
  config.onset_confirm_dur = 5;
  EndpointerMachineState* m = NewMachine(config);
  ExpectTrace(Run(m, Runs({{1, 0}, {3, 1}, {37, 0}})),
              {
                  {0, 2, 0, 0, -1, 0, kEpNonSpeech, 0, 0},
                  // 3 speech decisions: more than 2, fewer than 5.
                  {3, 15, 0, 0, -1, 0, kEpPossibleOnset, 0, 0},
                  // Frame 1 leaves the onset window: back to non-speech.
                  {16, 19, 0, 0, -1, 0, kEpNonSpeech, 0, 0},
                  {20, 40, 0, 0, -20, 1, kEpNonSpeech, 0, 0},
              });
}

// With a margin of 2, the speech state may only output as far as the frame at
// which an offset could end speech at the earliest. For speech 50..99 that is
// frame 119: the speech state can let go at step 129 at the earliest, the
// offset is then confirmed at step 130 and speech ends at 130 - 12 + 2 - 1.
// Frame 119 goes out as soon as the horizon reaches it, and the final label
// sequence is the one the offset rule gives.
TEST_F(MachineTest, SpeechHorizonIsTheEarliestEndOfSpeech) {
  EndpointerMachineState* m = NewMachine(WithMargin(2));
  ExpectTrace(Run(m, Runs({{50, 0}, {50, 1}, {61, 0}})),
              {
                  {0, 1, 0, 0, -1, 0, kEpNonSpeech, 0, 0},
                  {2, 49, 0, 0, -2, 1, kEpNonSpeech, 0, 0},
                  {50, 58, 0, 0, 47, 0, kEpNonSpeech, 0, 0},
                  {59, 59, 0, 0, 47, 0, kEpPossibleOnset, 0, 0},
                  {60, 118, 1, 48, 0, 1, kEpSpeech, 0, 0},
                  {119, 128, 1, 48, 119, 0, kEpSpeech, 0, 0},
                  {129, 129, 1, 48, 119, 0, kEpPossibleOffset, 0, 0},
                  {130, 130, 1, 48, 119, 0, kEpNonSpeech, 0, 0},
                  {131, 160, 0, 120, -2, 1, kEpNonSpeech, 0, 0},
              });
}

TEST_F(MachineTest, HorizonValuesAfterSpeech) {
  EndpointerMachineState* m = NewMachine(WithMargin(2));
  Run(m, Runs({{50, 0}, {50, 1}}));
  // Frame 99 was the last speech decision; I = 100. Four speech decisions
  // reach the offset threshold at k = 3 (f = 12), ten reach the maintenance
  // threshold at k = 9 (h = 40 - 9 = 31): 2 + 100 + 31 - 12 - 1.
  EXPECT_EQ(EndpointerSpeechHorizon(m), 120);
  Run(m, Runs({{10, 0}}));
  // Ten non-speech decisions later f = 2 and h = 21: each non-speech step
  // moves I one frame on and h one back, so the horizon stays.
  EXPECT_EQ(EndpointerSpeechHorizon(m), 120);
}

// The horizon is formed in 32 bits on the low word of the frame counter; the
// sanitizer build checks that nothing overflows on the way.
TEST_F(MachineTest, HorizonUsesTheLowWordOfTheFrameCounter) {
  EndpointerMachineState* m = NewMachine(kDefaults);
  struct Case {
    int64_t frames;
    int64_t horizon;
  };
  const Case cases[] = {
      {0, 20},                                // max(0 - 12 - 1, 0) + 20
      {100, 107},                             // 100 - 13 + 20
      {(int64_t{1} << 32) + 100, 107},        // only the low word counts
      {(int64_t{1} << 31) + 5, -2147483636},  // 2^31 - 8 + 20 wraps
      {(int64_t{1} << 31) + 20, 20},          // negative before the margin: 0 + 20
  };
  for (const Case& c : cases) {
    m->input_frame_index = c.frames;
    EXPECT_EQ(EndpointerSpeechHorizon(m), c.horizon) << c.frames;
  }
}

// An offset that owes exactly one margin frame outputs that frame only, and
// the next speech segment is output as it happens.
TEST_F(MachineTest, OneOwedMarginFrameThenSpeechAgain) {
  EndpointerMachineState* m = NewMachine(WithMargin(13));
  ExpectTrace(Run(m, Runs({{50, 0}, {50, 1}, {100, 0}, {61, 1}})),
              {
                  {0, 12, 0, 0, -1, 0, kEpNonSpeech, 0, 0},
                  {13, 49, 0, 0, -13, 1, kEpNonSpeech, 0, 0},
                  {50, 58, 0, 0, 36, 0, kEpNonSpeech, 0, 0},
                  {59, 59, 0, 0, 36, 0, kEpPossibleOnset, 0, 0},
                  {60, 128, 1, 37, 0, 1, kEpSpeech, 0, 0},
                  {129, 129, 1, 37, 129, 0, kEpPossibleOffset, 0, 0},
                  // 130 - 12 + 13 = 131: frame 130 is owed.
                  {130, 130, 1, 37, 129, 0, kEpNonSpeech, 1, 0},
                  {131, 143, 1, 37, 130, 0, kEpNonSpeech, 0, 0},
                  {144, 199, 0, 131, -13, 1, kEpNonSpeech, 0, 0},
                  {200, 208, 0, 131, 186, 0, kEpNonSpeech, 0, 0},
                  {209, 209, 0, 131, 186, 0, kEpPossibleOnset, 0, 0},
                  {210, 260, 1, 187, 0, 1, kEpSpeech, 0, 0},
              });
}

TEST_F(MachineTest, InitStoresCopiesAndRingCapacity) {
  EndpointerMachineState* m = NewMachine(kDefaults);
  EXPECT_EQ(m->ep_state, kEpNonSpeech);
  EXPECT_EQ(m->endpoint_margin, 20);
  EXPECT_EQ(m->onset_window, 15);
  EXPECT_EQ(m->speech_on_window, 39);
  EXPECT_EQ(m->offset_window, 15);
  EXPECT_EQ(m->onset_detect_dur, 9);
  EXPECT_EQ(m->onset_confirm_dur, 8);
  EXPECT_EQ(m->on_maintain_dur, 9);
  EXPECT_EQ(m->offset_confirm_dur, 12);
  EXPECT_EQ(m->offset_threshold, 3);
  EXPECT_EQ(m->input_buffer.size, 39u);
  EXPECT_EQ(m->input_buffer.capacity, 39u);
  EXPECT_EQ(m->input_buffer.empty, 1);
  EXPECT_EQ(m->input_frame_index, 0);
  EXPECT_EQ(m->last_frame_index_output, -1);
  EXPECT_EQ(m->event, 0);
  EXPECT_EQ(m->event_frame_index, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m->input_buffer.data) % 16, 0u);

  EndpointerMachineConfig offset_heavy = kDefaults;
  offset_heavy.offset_window = 10;
  offset_heavy.offset_confirm_dur = 14;
  EXPECT_EQ(NewMachine(offset_heavy)->offset_threshold, 0);
}

TEST_F(MachineTest, CapacityIsTheLargestWindow) {
  struct Case {
    EndpointerMachineConfig config;
    int64_t capacity;
  };
  const Case cases[] = {
      {kDefaults, 39},
      {{20, 50, 40, 15, 9, 8, 10, 12}, 50},
      {{20, 15, 10, 60, 9, 8, 10, 12}, 60},
      {{20, 5, 10, 6, 9, 8, 30, 12}, 29},
      {{0, 0, 1, 0, 0, 0, 1, 0}, 0},
      {{5, -3, -7, 0, 1, 1, -2, 1}, 0},
      {{0, 0, 0, 1, 0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(EndpointerDecisionCapacity(c.config), c.capacity);
}

TEST_F(MachineTest, UnusableSettingsAreRefused) {
  const std::string no_room = "Endpointer machine windows leave no room for decisions.\n";
  const std::string out_of_range =
      "Endpointer machine speech_on_window or on_maintain_dur is out of range.\n";
  const std::string too_large = "Endpointer machine windows of 65537 decisions are above 65536.\n";
  struct Case {
    EndpointerMachineConfig config;
    std::string message;
  };
  const Case refused[] = {
      {{0, 0, 1, 0, 0, 0, 1, 0}, no_room},
      {{20, -1, -5, -2, 9, 8, -10, 12}, no_room},
      {{20, 15, INT32_MIN, 15, 9, 8, 10, 12}, out_of_range},
      {{20, 15, 40, 15, 9, 8, INT32_MIN, 12}, out_of_range},
      {{20, 65537, 40, 15, 9, 8, 10, 12}, too_large},
      {{20, 15, 65538, 15, 9, 8, 10, 12}, too_large},
      {{20, 15, 40, 65537, 9, 8, 10, 12}, too_large},
      {{20, 15, 40, 15, 9, 8, 65538, 12}, too_large},
      {{20, 15, 40, INT32_MAX, 9, 8, 10, 12},
       "Endpointer machine windows of 2147483647 decisions are above 65536.\n"},
  };
  for (const Case& c : refused) {
    osvi_testing::StderrCapture capture;
    EXPECT_FALSE(EndpointerMachineConfigUsable(c.config));
    EXPECT_EQ(InitEndpointerMachine(nullptr, c.config, &arena_), nullptr);
    EXPECT_EQ(capture.Take(), c.message + c.message);
  }
  EXPECT_EQ(arena_.block_count, 0);
  EXPECT_TRUE(EndpointerMachineConfigUsable(kDefaults));
  // The largest ring accepted: 65536 decisions.
  EXPECT_TRUE(EndpointerMachineConfigUsable({20, 15, 65537, 15, 9, 8, 10, 12}));
  EXPECT_TRUE(EndpointerMachineConfigUsable({20, 65536, 40, 15, 9, 8, 10, 12}));
}

TEST_F(MachineTest, SingleSlotRingRuns) {
  EndpointerMachineState* m = NewMachine({0, 0, 0, 1, 0, 0, 0, 0});
  ASSERT_EQ(m->input_buffer.size, 1u);
  std::mt19937 random(7);
  for (int t = 0; t < 200; ++t) EndpointerMachineStep(static_cast<int>(random() & 1), m);
  EXPECT_LE(m->last_frame_index_output, 199);
}

TEST_F(MachineTest, StateFailsWhenTheArenaFails) {
  MemoryArena empty;
  InitBufferArena(&empty, nullptr, 0);
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(InitEndpointerMachine(nullptr, kDefaults, &empty), nullptr);
  capture.Take();

  // Room for the state but not for its ring.
  alignas(16) static uint8_t buffer[sizeof(EndpointerMachineState) + 16];
  MemoryArena small;
  InitBufferArena(&small, buffer, sizeof(buffer));
  EXPECT_EQ(InitEndpointerMachine(nullptr, kDefaults, &small), nullptr);
  capture.Take();
}

TEST_F(MachineTest, ResetStartsOver) {
  const std::vector<int> d = Runs({{1, 0}, {30, 1}, {50, 0}, {12, 1}, {3, 0}});
  EndpointerMachineState* m = NewMachine(kDefaults);
  const std::vector<Snapshot> first = Run(m, d);
  ResetEndpointerMachine(m);
  EXPECT_EQ(m->input_frame_index, 0);
  EXPECT_EQ(m->input_buffer.empty, 1);
  EXPECT_EQ(m->speech_on_window, 39);
  EXPECT_EQ(m->offset_threshold, 3);
  for (uint32_t i = 0; i < m->input_buffer.capacity; ++i) EXPECT_EQ(m->input_buffer.data[i], 0);
  EXPECT_EQ(Run(m, d), first);
}

TEST_F(MachineTest, UnknownStateAborts) {
  EndpointerMachineState* m = NewMachine(kDefaults);
  m->ep_state = 4;
  EXPECT_DEATH(EndpointerMachineStep(0, m), "Unknown EP state\n");
}

// Random strings with runs of speech and non-speech over several settings.
class MachinePropertyTest : public MachineTest,
                            public ::testing::WithParamInterface<EndpointerMachineConfig> {};

std::vector<int> RandomRuns(std::mt19937* random, int length) {
  std::vector<int> d;
  int current = 0;
  std::uniform_int_distribution<int> stay(0, 9);
  for (int t = 0; t < length; ++t) {
    if (stay(*random) == 0) current ^= 1;
    d.push_back(current);
  }
  return d;
}

TEST_P(MachinePropertyTest, InvariantsHoldOnRandomStrings) {
  const EndpointerMachineConfig config = GetParam();
  std::mt19937 random(1234);
  for (int trial = 0; trial < 40; ++trial) {
    const std::vector<int> d = RandomRuns(&random, 600);
    EndpointerMachineState* m = NewMachine(config);
    Snapshot before = Take(*m);
    for (size_t t = 0; t < d.size(); ++t) {
      EndpointerMachineStep(d[t], m);
      const Snapshot after = Take(*m);
      SCOPED_TRACE("trial " + std::to_string(trial) + " step " + std::to_string(t));
      ASSERT_GE(after.ep_state, 0);
      ASSERT_LE(after.ep_state, 3);
      ASSERT_GE(after.last_output, before.last_output);
      ASSERT_LE(after.last_output, static_cast<int64_t>(t));
      ASSERT_GE(after.owed, 0);
      ASSERT_LE(after.event_frame_index, after.last_output + 1);
      if (after.last_output == before.last_output) {
        ASSERT_EQ(after.event, before.event);
        ASSERT_EQ(after.event_frame_index, before.event_frame_index);
      }
      if (after.event != before.event) {
        // The new label's run starts among the frames just output (at the
        // first of them unless the step output both labels).
        ASSERT_GT(after.event_frame_index, before.last_output);
        ASSERT_LE(after.event_frame_index, after.last_output);
      }
      before = after;
    }
    ASSERT_EQ(m->input_frame_index, static_cast<int64_t>(d.size()));
  }
}

TEST_P(MachinePropertyTest, FrameZeroAndResetDoNotChangeTheTrace) {
  const EndpointerMachineConfig config = GetParam();
  std::mt19937 random(99);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<int> d = RandomRuns(&random, 300);
    EndpointerMachineState* m = NewMachine(config);
    const std::vector<Snapshot> trace = Run(m, d);
    d[0] ^= 1;
    ResetEndpointerMachine(m);
    ASSERT_EQ(Run(m, d), trace);
  }
}

TEST_P(MachinePropertyTest, LongSilenceReturnsToNonSpeech) {
  const EndpointerMachineConfig config = GetParam();
  const int64_t tail = 2 * (EndpointerDecisionCapacity(config) + config.endpoint_margin +
                            config.offset_confirm_dur) +
                       10;
  std::mt19937 random(5);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<int> d = RandomRuns(&random, 400);
    d.insert(d.end(), static_cast<size_t>(tail), 0);
    EndpointerMachineState* m = NewMachine(config);
    Run(m, d);
    const int64_t last_step = static_cast<int64_t>(d.size()) - 1;
    EXPECT_EQ(m->ep_state, kEpNonSpeech);
    EXPECT_EQ(m->event, 0);
    EXPECT_EQ(m->remaining_speech_frames_to_output, 0);
    EXPECT_EQ(m->last_frame_index_output, last_step - config.endpoint_margin);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, MachinePropertyTest,
                         ::testing::Values(kDefaults, WithMargin(2), WithMargin(13), WithMargin(0),
                                           EndpointerMachineConfig{3, 4, 6, 5, 2, 2, 3, 3},
                                           EndpointerMachineConfig{5, 8, 12, 6, 2, 5, 4, 9},
                                           EndpointerMachineConfig{1, 1, 1, 1, 0, 1, 1, 1},
                                           EndpointerMachineConfig{30, 20, 60, 25, 12, 10, 20, 6}));

}  // namespace
}  // namespace osvi
