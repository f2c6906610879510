// Every strict prefix and every single-byte change of valid echo canceller
// configuration records, read, built and run for a few process calls and a
// flush. Under the sanitizers this shows that no configuration makes the
// reader, the builders or the stream touch memory outside their arrays,
// overflow an integer or fail to end; whatever is accepted must run.
//
// Configurations may legitimately ask for a lot of memory (an aligner FFT of
// 2^24 points, an eraser of a million bins). Those whose state would exceed
// a budget are built in a bounded buffer arena instead of the heap, so that
// they either fail cleanly for want of room or run there, without a
// multi-gigabyte allocation on the test machine.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/echo_canceller/config_reader.h"
#include "speech/osvi/echo_canceller/echo_canceller.h"
#include "speech/osvi/echo_canceller/structs.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"
#include "speech/osvi/testing/byte_sweep.h"
#include "speech/osvi/testing/record_writer.h"
#include "speech/osvi/testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::Record;

constexpr uint32_t kRate = 16000;
constexpr uint64_t kHeapBudget = 8u << 20;
constexpr size_t kBoundedArenaBytes = 8u << 20;

// Small sizes at 16 kHz, so that the aligner evaluates (and, with its low
// threshold, latches) within a few calls and the eraser then runs frames.
Record SmallAligner() {
  return Record()
      .I32(1, 60)  // min_reference_signal_ms: 960 samples
      .I32(2, 80)  // max_reference_signal_ms
      .I32(3, 30)  // min_mixed_signal_ms: 480 samples
      .I32(4, 40)  // max_mixed_signal_ms
      .F32(5, 0.05f)
      .I32(6, 10)  // signal_step_ms: 160 samples
      .I32(7, 1);
}

Bytes LpcFixture() {
  Record correlation = Record().I32(1, 3).F32(2, 0.9f);
  Record subband = Record().Inline(1, correlation).I16(2, 3).I32(3, 4).F32(4, 0.0f);
  Record eraser = Record()
                      .I32(1, 16)  // support_ms: a 256-sample window
                      .I32(2, 2)
                      .U8(3, kLpcEraser)
                      .Union(4, Record().Inline(2, subband));
  return Record().Inline(1, SmallAligner()).Inline(2, eraser).I32(3, 8).ToBytes();
}

Bytes ProjectionFixture() {
  Record eraser =
      Record().I32(1, 16).I32(2, 2).U8(3, kProjectionEraser).Union(4, Record().I32(1, 5));
  return Record().Inline(1, SmallAligner()).Inline(2, eraser).I32(3, 8).ToBytes();
}

// An upper estimate of what AllocEchoCancellerState takes for `data`.
uint64_t EstimatedStateBytes(const EchoCancellerData& data) {
  const AlignerData& aligner = data.aligner_data;
  const EraserData& eraser = data.eraser_data;
  const uint64_t largest_fft =
      aligner.max_fft_shift >= 1 ? uint64_t{1} << (aligner.max_fft_shift - 1) : 0;
  // Three arrays of 16-bit transforms: shared buffers plus one kissfft
  // configuration per size (all sizes together below twice the largest).
  uint64_t bytes = 3 * (8 * largest_fft + 16 * 2 * largest_fft);
  bytes += 4 * (static_cast<uint64_t>(static_cast<uint32_t>(aligner.max_reference_samples)) +
                static_cast<uint32_t>(aligner.max_mixed_samples));
  bytes += 4 * uint64_t{EchoCancellerRingSize(&data)};
  const uint64_t eraser_fft = static_cast<uint32_t>(eraser.fft_data.fft_size);
  bytes +=
      3 * 32 * eraser_fft + 16 * static_cast<uint64_t>(static_cast<uint32_t>(eraser.window_size));
  if (eraser.eraser_type == kLpcEraser) {
    const SubbandEraserData& subband = eraser.additional_data.subband_eraser_data;
    const uint64_t dimension = static_cast<uint64_t>(subband.cross_correlation_data.max_lag) + 1;
    const uint64_t order = static_cast<uint64_t>(subband.predictor_order);
    // Six arrays per bin, each a heap block of its own.
    bytes +=
        (eraser_fft / 2) * ((4 * dimension + 2 * order) * 8 + 6 * 64 + sizeof(SubbandEraserState));
  }
  return bytes;
}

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

// Reads, builds and runs one record; true when it was accepted.
bool LoadAndRun(const Bytes& record) {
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
    const EchoCancellerParams params = {kRate};
    EchoCancellerData* data = PopulateEchoCancellerData(&params, config, nullptr, &arena);
    if (data != nullptr) {
      if (EstimatedStateBytes(*data) <= kHeapBudget) {
        EchoCancellerState* state = AllocEchoCancellerState(data, nullptr, &arena);
        if (state != nullptr) {
          accepted = true;
          RunFewCalls(data, state);
        }
      } else {
        static std::vector<uint8_t> bounded(kBoundedArenaBytes);
        MemoryArena buffer_arena;
        InitBufferArena(&buffer_arena, bounded.data(), bounded.size());
        EchoCancellerState* state = AllocEchoCancellerState(data, nullptr, &buffer_arena);
        if (state != nullptr) {
          accepted = true;
          RunFewCalls(data, state);
        }
      }
    }
  }
  FreeArena(&arena);
  return accepted;
}

class ConfigSweepTest : public ::testing::TestWithParam<int> {
 protected:
  static Bytes Fixture(int which) { return which == 0 ? LpcFixture() : ProjectionFixture(); }
};

TEST_P(ConfigSweepTest, FixtureLoadsAndRuns) {
  osvi_testing::StderrCapture quiet;
  ASSERT_TRUE(LoadAndRun(Fixture(GetParam())));
}

TEST_P(ConfigSweepTest, EveryStrictPrefixFails) {
  const Bytes bytes = Fixture(GetParam());
  osvi_testing::StderrCapture quiet;
  // A record cut anywhere misses a value it announced; only the empty
  // buffer stands for the empty record (every default).
  for (size_t n = 1; n < bytes.size(); ++n) {
    ASSERT_FALSE(LoadAndRun(osvi_testing::Prefix(bytes, n))) << n;
  }
}

TEST_P(ConfigSweepTest, EverySingleByteChangeFailsCleanlyOrRuns) {
  const Bytes bytes = Fixture(GetParam());
  osvi_testing::StderrCapture quiet;
  int accepted = 0;
  // 64 of the 255 other values of every byte, seeded: a changed size field
  // often asks for windows and transforms of millions of points, whose
  // tables take long to build (minutes under the ARM emulator for all 255).
  for (const osvi_testing::ByteChange& change :
       osvi_testing::SingleByteChanges(bytes, bytes.size() * 64, 1)) {
    SCOPED_TRACE(osvi_testing::Describe(change));
    if (LoadAndRun(osvi_testing::WithByteChange(bytes, change))) ++accepted;
    if (HasFatalFailure()) return;
  }
  // Many changes only alter a value within its range.
  EXPECT_GT(accepted, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConfigSweepTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "LpcEraser" : "ProjectionEraser");
                         });

}  // namespace
}  // namespace osvi
