// Every strict prefix and every single-byte change of valid endpointer model
// files, loaded and, when accepted, run for a few processing steps and a
// reset. Under the sanitizers this shows that no model makes the readers,
// the builders, the front end, the network or the state machine touch memory
// outside their arrays, overflow an integer, leak on a failed load or fail to
// end; whatever is accepted must run, within its estimate and the caps.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/endpointer/dnn_endpointer.h"
#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "speech/osvi/endpointer/dnn_endpointer_budget.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::EnergyModelOptions;
using osvi_testing::Record;

constexpr int32_t kRate = 16000;

// A model with a stacked window of three frames and a short id (a name, not
// tested against a checksum), so that changed bytes still load and run.
Bytes NamedModel() {
  EnergyModelOptions options;
  options.left_context = 1;
  options.right_context = 1;
  options.stacker_step = 2;
  options.machine.I32(1, 3).I32(2, 4).I32(3, 6).I32(4, 4).I32(5, 1).I32(6, 2).I32(7, 2).I32(8, 2);
  Record file = osvi_testing::EnergyEndpointerFile(options);
  const std::string id = "sweep";
  file.U16(254, static_cast<uint16_t>(id.size())).Blob(255, Bytes(id.begin(), id.end()), 16);
  return file.ToBytes();
}

// The default energy model ending in a checksummed id: a changed byte
// anywhere fails the checksum, after the whole build has run.
Bytes ChecksummedModel() {
  Bytes file = osvi_testing::EnergyEndpointerModel();
  osvi_testing::AppendModelId(&file, "sweep");
  return file;
}

std::vector<int16_t> Audio() {
  std::vector<int16_t> audio = osvi_testing::Tone(1600);
  const std::vector<int16_t> silence = osvi_testing::Silence(800);
  audio.insert(audio.end(), silence.begin(), silence.end());
  return audio;
}

// Feeds `audio` in chunks, each offered until it is used up or a call runs
// no step.
void RunFewSteps(EndpointerStateHolder* ep, const std::vector<int16_t>& audio) {
  constexpr int32_t kChunk = 400;
  for (size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
    int32_t consumed = 0;
    for (int call = 0; call < 64 && consumed < kChunk; ++call) {
      EndpointerEvent event = {-1, -1};
      const int32_t before = consumed;
      const int stepped = DnnEndpointerProcess(ep, audio.data() + at, kChunk, &consumed, &event);
      ASSERT_GE(consumed, before);
      ASSERT_LE(consumed, kChunk);
      if (!stepped) break;
      ASSERT_TRUE(event.event == 0 || event.event == 1) << event.event;
      ASSERT_GE(event.event_timestamp_ms, 0);
    }
  }
}

// Loads the bytes from an exactly sized copy; when the model is accepted,
// checks its id and runs an endpointer on it. True when accepted; the id's
// length goes to *id_length_out.
bool LoadAndRun(const Bytes& file, int32_t* id_length_out = nullptr) {
  static const std::vector<int16_t> audio = Audio();
  AlignedBytes bytes(file);
  EndpointerDataHolder* data = LoadDnnEndpointerData(bytes.data(), bytes.size(), kRate);
  if (data == nullptr) return false;
  const uint8_t* id = GetModelId(data);
  const int32_t id_length = GetModelIdLength(data);
  if (id_length_out != nullptr) *id_length_out = id_length;
  if (id != nullptr) {
    EXPECT_GE(id, bytes.data());
    EXPECT_GE(id_length, 0);
    EXPECT_LE(id + id_length, bytes.data() + bytes.size());
  }
  EXPECT_GE(IdealBufferSamples(data), 1);
  osvi_testing::ExpectHeldWithinCap("Endpointer data", data->alloc.used,
                                    ModelDataByteCap(bytes.size()));
  EndpointerStateHolder* ep = NewEndpointerState(data);
  if (ep != nullptr) {
    EXPECT_LE(ep->alloc.used, DnnEndpointerStateBudget(data->data).bytes);
    osvi_testing::ExpectHeldWithinCap("Endpointer", ep->alloc.used, kMaxStateBytes);
    RunFewSteps(ep, audio);
    ResetDnnEndpointerState(ep);
    RunFewSteps(ep, audio);
    FreeEndpointerHolder(ep);
  }
  FreeEndpointerHolder(data);
  return true;
}

class EndpointerSweepTest : public ::testing::TestWithParam<int> {
 protected:
  static Bytes Fixture(int which) { return which == 0 ? NamedModel() : ChecksummedModel(); }
};

TEST_P(EndpointerSweepTest, FixtureLoadsAndRuns) {
  osvi_testing::StderrCapture capture;
  EXPECT_TRUE(LoadAndRun(Fixture(GetParam())));
  EXPECT_EQ(capture.Take(), "");
}

TEST_P(EndpointerSweepTest, EveryStrictPrefixFails) {
  const Bytes bytes = Fixture(GetParam());
  osvi_testing::StderrCapture quiet;
  for (size_t n = 0; n < bytes.size(); ++n) {
    ASSERT_FALSE(LoadAndRun(osvi_testing::Prefix(bytes, n))) << n;
  }
}

TEST_P(EndpointerSweepTest, EverySingleByteChangeFailsCleanlyOrRuns) {
  const Bytes bytes = Fixture(GetParam());
  osvi_testing::StderrCapture quiet;
  int accepted = 0;
  // Every other value of every byte (about 90000 files).
  for (const osvi_testing::ByteChange& change :
       osvi_testing::SingleByteChanges(bytes, bytes.size() * 255, 1)) {
    SCOPED_TRACE(osvi_testing::Describe(change));
    int32_t id_length = 0;
    if (LoadAndRun(osvi_testing::WithByteChange(bytes, change), &id_length)) {
      ++accepted;
      // The checksum covers every byte before it and is itself compared:
      // a changed file loads only when the change made its id too short to
      // be tested.
      if (GetParam() == 1) {
        EXPECT_LT(id_length, 23);
      }
    }
    if (HasFatalFailure()) return;
  }
  if (GetParam() == 0) {
    EXPECT_GT(accepted, 0);
  }
  osvi_testing::TakePeakHeldBytes();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EndpointerSweepTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "NamedModel" : "ChecksummedModel");
                         });

}  // namespace
}  // namespace osvi
