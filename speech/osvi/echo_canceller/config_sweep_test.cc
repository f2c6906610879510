// Every strict prefix and every single-byte change of valid echo canceller
// configuration records, read, built and run for a few process calls and a
// flush. Under the sanitizers this shows that no configuration makes the
// reader, the builders or the stream touch memory outside their arrays,
// overflow an integer or fail to end; whatever is accepted must run, and
// hold no more than its size estimate and the stream cap (a changed size
// field can ask for transforms of millions of points or correlations of
// millions of lags per bin; those are refused before anything is built).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/echo_canceller/config_reader.h"
#include "speech/osvi/echo_canceller/echo_canceller_budget.h"
#include "speech/osvi/echo_canceller/echo_canceller.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"
#include "speech/osvi/echo_canceller/structs.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"
#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;


// A seeded echo: the mixed signal is the reference 50 samples late.
struct Scene {
  std::vector<int16_t> reference;
  std::vector<int16_t> mixed;
};

Scene MakeScene() {
  Scene scene;
  std::mt19937 rng(17);
  scene.reference.resize(4000);
  for (auto& x : scene.reference)
    x = static_cast<int16_t>(static_cast<int32_t>(rng() % 16001) - 8000);
  scene.mixed.assign(scene.reference.begin(), scene.reference.end() - 400);
  scene.mixed.insert(scene.mixed.begin(), 50, 0);
  scene.mixed.resize(3600);
  return scene;
}

// A few process calls as the Java class makes them (unconsumed input is
// offered again), with a small output room, then a flush.
void RunFewCalls(const EchoCancellerData* data, EchoCancellerState* state) {
  static const Scene scene = MakeScene();
  std::vector<int16_t> reference, mixed;
  std::vector<int16_t> output(300);
  size_t fed = 0;
  for (int call = 0; call < 12; ++call) {
    const size_t chunk = call == 0 ? 400 : 300;
    if (fed + chunk <= scene.mixed.size()) {
      reference.insert(reference.end(), scene.reference.begin() + fed,
                       scene.reference.begin() + fed + chunk);
      mixed.insert(mixed.end(), scene.mixed.begin() + fed, scene.mixed.begin() + fed + chunk);
      fed += chunk;
    }
    int32_t reference_consumed = -1, mixed_consumed = -1;
    const int32_t written =
        EchoCancellerProcess(reference.data(), static_cast<int32_t>(reference.size()), mixed.data(),
                             static_cast<int32_t>(mixed.size()), data, state, &reference_consumed,
                             &mixed_consumed, output.data(), static_cast<int32_t>(output.size()));
    ASSERT_GE(written, 0);
    ASSERT_LE(written, static_cast<int32_t>(output.size()));
    ASSERT_GE(reference_consumed, 0);
    ASSERT_LE(reference_consumed, static_cast<int32_t>(reference.size()));
    ASSERT_GE(mixed_consumed, 0);
    ASSERT_LE(mixed_consumed, static_cast<int32_t>(mixed.size()));
    reference.erase(reference.begin(), reference.begin() + reference_consumed);
    mixed.erase(mixed.begin(), mixed.begin() + mixed_consumed);
  }
  for (int flush = 0; flush < 3; ++flush) {
    const int32_t written =
        EchoCancellerFlush(data, state, output.data(), static_cast<int32_t>(output.size()));
    ASSERT_GE(written, 0);
    ASSERT_LE(written, static_cast<int32_t>(output.size()));
  }
  (void)EchoCancellerIdealOutputSize(data);
}

// Reads, builds and runs one record at `rate`; true when it was accepted.
// What an accepted record's stream holds is checked against its estimate
// and the cap.
bool LoadAndRun(const Bytes& record, uint32_t rate) {
  AlignedBytes bytes(record);
  ReadBuffer reader = bytes.Reader();
  MemoryArena arena;
  InitHeapArena(&arena);
  int ok = 0;
  const EchoCancellerConfig* config = ReadEchoCancellerConfig(&reader, nullptr, &ok, &arena);
  EXPECT_EQ(config != nullptr, ok == 1);
  bool accepted = false;
  if (config != nullptr) {
    EXPECT_LE(reader.pos, bytes.size());
    const EchoCancellerParams params = {rate};
    const size_t config_bytes = arena.used;
    EchoCancellerData* data = PopulateEchoCancellerData(&params, config, nullptr, &arena);
    EchoCancellerState* state =
        data != nullptr ? AllocEchoCancellerState(data, nullptr, &arena) : nullptr;
    if (state != nullptr) {
      accepted = true;
      const uint64_t held = arena.used - config_bytes;
      EXPECT_LE(held, EchoCancellerBudget(&params, config).bytes);
      osvi_testing::ExpectHeldWithinCap("Echo canceller", held, kMaxStateBytes);
      RunFewCalls(data, state);
    }
  }
  FreeArena(&arena);
  return accepted;
}

// A fixture and the sample rate it is swept at.
struct SweepCase {
  const char* name;
  Bytes (*fixture)();
  uint32_t rate;
};

class ConfigSweepTest : public ::testing::TestWithParam<SweepCase> {
 protected:
  static Bytes Fixture() { return GetParam().fixture(); }
  static bool LoadAndRunAtRate(const Bytes& record) { return LoadAndRun(record, GetParam().rate); }
};

TEST_P(ConfigSweepTest, FixtureLoadsAndRuns) {
  osvi_testing::StderrCapture quiet;
  ASSERT_TRUE(LoadAndRunAtRate(Fixture()));
}

TEST_P(ConfigSweepTest, EveryStrictPrefixFails) {
  const Bytes bytes = Fixture();
  osvi_testing::StderrCapture quiet;
  // A record cut anywhere misses a value it announced; only the empty
  // buffer stands for the empty record (every default).
  for (size_t n = 1; n < bytes.size(); ++n) {
    ASSERT_FALSE(LoadAndRunAtRate(osvi_testing::Prefix(bytes, n))) << n;
  }
}

TEST_P(ConfigSweepTest, EverySingleByteChangeFailsCleanlyOrRuns) {
  const Bytes bytes = Fixture();
  osvi_testing::StderrCapture quiet;
  int accepted = 0;
  // 64 of the 255 other values of every byte, seeded: a changed size field
  // often asks for windows and transforms of millions of points, whose
  // tables take long to build (minutes under the ARM emulator for all 255).
  for (const osvi_testing::ByteChange& change :
       osvi_testing::SingleByteChanges(bytes, bytes.size() * 64, 1)) {
    SCOPED_TRACE(osvi_testing::Describe(change));
    if (LoadAndRunAtRate(osvi_testing::WithByteChange(bytes, change))) ++accepted;
    if (HasFatalFailure()) return;
  }
  // Many changes only alter a value within its range.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(osvi_testing::TakePeakHeldBytes(), 0u);
}

// At 48 kHz every size is three times its 16 kHz value: a changed byte of
// max_lag there once asked the LPC eraser for over 20 GB.
INSTANTIATE_TEST_SUITE_P(Fixtures, ConfigSweepTest,
                         ::testing::Values(SweepCase{"LpcEraser", SmallLpcEchoCancellerRecord, 16000},
                                           SweepCase{"ProjectionEraser", SmallProjectionEchoCancellerRecord, 16000},
                                           SweepCase{"LpcEraserAt48kHz", SmallLpcEchoCancellerRecord, 48000}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace osvi
