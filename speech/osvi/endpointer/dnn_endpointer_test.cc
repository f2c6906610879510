#include "speech/osvi/endpointer/dnn_endpointer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::EnergyModelOptions;
using osvi_testing::Record;
using osvi_testing::StderrCapture;

constexpr int32_t kRate = 16000;
constexpr int32_t kFrame = 160;  // 10 ms at 16 kHz

// The energy model with a bare id of these bytes, without checksum.
Bytes WithId(const std::string& id) {
  Record file = osvi_testing::EnergyEndpointerFile(EnergyModelOptions());
  file.U16(254, static_cast<uint16_t>(id.size())).Blob(255, Bytes(id.begin(), id.end()), 16);
  return file.ToBytes();
}

// A loaded model whose bytes live as long as it does.
struct LoadedModel {
  std::unique_ptr<AlignedBytes> bytes;
  EndpointerDataHolder* holder = nullptr;

  explicit LoadedModel(const Bytes& file, int32_t rate = kRate)
      : bytes(new AlignedBytes(file)),
        holder(LoadDnnEndpointerData(bytes->data(), bytes->size(), rate)) {}
  ~LoadedModel() { FreeEndpointerHolder(holder); }
};

struct Endpointer {
  EndpointerStateHolder* holder;
  explicit Endpointer(const LoadedModel& model) : holder(NewEndpointerState(model.holder)) {}
  ~Endpointer() { FreeEndpointerHolder(holder); }
};

// Loads that fail print these lines and leave nothing behind (the sanitizer
// and valgrind runs check the second half).
void ExpectLoadFails(const Bytes& file, const std::string& messages, int32_t rate = kRate) {
  StderrCapture capture;
  AlignedBytes bytes(file);
  EXPECT_EQ(LoadDnnEndpointerData(bytes.data(), bytes.size(), rate), nullptr);
  EXPECT_EQ(capture.Take(), messages);
}

// The newest decision the machine holds.
int NewestDecision(const EndpointerStateHolder* ep) {
  const CircularBuffer& ring = ep->state->ep_machine_state->input_buffer;
  return ring.data[(ring.write + ring.size - 1) % ring.size];
}

TEST(DnnEndpointerLoadTest, ShortIdIsReportedWithoutChecksum) {
  for (const std::string& id : {std::string("endpointer"), std::string(22, 'x')}) {
    LoadedModel model(WithId(id));
    ASSERT_NE(model.holder, nullptr) << id;
    ASSERT_EQ(GetModelIdLength(model.holder), static_cast<int32_t>(id.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(GetModelId(model.holder)), id.size()), id);
  }
}

TEST(DnnEndpointerLoadTest, ModelWithoutIdHasNone) {
  LoadedModel model(osvi_testing::EnergyEndpointerModel());
  ASSERT_NE(model.holder, nullptr);
  EXPECT_EQ(GetModelId(model.holder), nullptr);
  EXPECT_EQ(GetModelIdLength(model.holder), 0);
}

TEST(DnnEndpointerLoadTest, LongIdMustEndInTheChecksum) {
  Bytes file = osvi_testing::EnergyEndpointerModel();
  osvi_testing::AppendModelId(&file, "energy-v1");
  {
    LoadedModel model(file);
    ASSERT_NE(model.holder, nullptr);
    EXPECT_EQ(GetModelIdLength(model.holder), 9 + 23);
  }
  // One byte of the checksum text, of the id's text, of the model itself.
  const size_t checksum_byte = file.size() - 5;
  const size_t id_text_byte = file.size() - 23 - 2;
  const size_t threshold_byte = 8;
  for (size_t index : {checksum_byte, id_text_byte, threshold_byte}) {
    ExpectLoadFails(osvi_testing::CorruptByte(file, index), "");
  }
  // A 23-byte id is tested too: it is nothing but the checksum.
  Bytes bare = osvi_testing::EnergyEndpointerModel();
  osvi_testing::AppendModelId(&bare);
  LoadedModel model(bare);
  ASSERT_NE(model.holder, nullptr);
  EXPECT_EQ(GetModelIdLength(model.holder), 23);
  ExpectLoadFails(osvi_testing::CorruptByte(bare, bare.size() - 2), "");
}

// A length sent again after the id could claim bytes past the model; such a
// file is refused.
TEST(DnnEndpointerLoadTest, IdLengthSentAgainFails) {
  Record file = osvi_testing::EnergyEndpointerFile(EnergyModelOptions());
  file.U16(254, 4).Blob(255, {'a', 'b', 'c', 'd'}, 16).U16(254, 200);
  ExpectLoadFails(file.ToBytes(), "model_id_length was set again after model_id was read.\n");
}

TEST(DnnEndpointerLoadTest, UnusableModelsFail) {
  struct Case {
    std::string name;
    EnergyModelOptions options;
    std::string messages;
  };
  std::vector<Case> cases;
  auto add = [&cases](const std::string& name, const std::string& messages) -> EnergyModelOptions& {
    cases.push_back({name, EnergyModelOptions(), messages});
    return cases.back().options;
  };
  add("no network", "Endpointer model has no ep_nn_config.\n").with_network = false;
  add("target past the outputs", "Endpointer target_class 2 is not in 0 .. 1.\n").target_class = 2;
  add("negative target", "Endpointer target_class -1 is not in 0 .. 1.\n").target_class = -1;
  add("machine without windows", "Endpointer machine windows leave no room for decisions.\n")
      .machine.I32(2, 0)
      .I32(3, 1)
      .I32(4, 0)
      .I32(7, 1);
  add("machine window beyond the largest ring",
      "Endpointer machine windows of 100000 decisions are above 65536.\n")
      .machine.I32(4, 100000);
  add("machine window out of range",
      "Endpointer machine speech_on_window or on_maintain_dur is out of range.\n")
      .machine.I32(3, INT32_MIN);
  add("window larger than the input",
      "Endpointer window of 4 values does not fit the network input of 2.\n")
      .network_inputs = 2;
  add("first layer every other step", "Endpointer network must give an output at every step.\n")
      .first_layer_delay = 2;
  add("later layer with history", "Endpointer network must give an output at every step.\n")
      .second_layer_history = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectLoadFails(osvi_testing::EnergyEndpointerModel(c.options), c.messages);
  }
}

TEST(DnnEndpointerLoadTest, FrontEndFailureFailsTheLoad) {
  // 10 ms at 44.1 kHz is 441 samples, an odd frame step.
  StderrCapture capture;
  AlignedBytes bytes(osvi_testing::EnergyEndpointerModel());
  EXPECT_EQ(LoadDnnEndpointerData(bytes.data(), bytes.size(), 44100), nullptr);
  EXPECT_NE(capture.Take(), "");
}

TEST(DnnEndpointerLoadTest, IdealBufferIsOneStackerStep) {
  LoadedModel one(osvi_testing::EnergyEndpointerModel());
  ASSERT_NE(one.holder, nullptr);
  EXPECT_EQ(IdealBufferSamples(one.holder), kFrame);

  EnergyModelOptions three;
  three.left_context = 1;
  three.right_context = 1;
  three.stacker_step = 3;
  LoadedModel stacked(osvi_testing::EnergyEndpointerModel(three));
  ASSERT_NE(stacked.holder, nullptr);
  EXPECT_EQ(IdealBufferSamples(stacked.holder), 3 * kFrame);
}

// Java reports the ideal buffer in an int of bytes: 2^30 samples a step are
// one byte too many, one frame fewer fits.
TEST(DnnEndpointerLoadTest, IdealBufferBeyondAnIntOfBytesIsRefused) {
  using osvi_testing::kLongStepSampleRate;
  using osvi_testing::LongStepEnergyOptions;
  {
    LoadedModel fits(osvi_testing::EnergyEndpointerModel(LongStepEnergyOptions(32767)),
                     kLongStepSampleRate);
    ASSERT_NE(fits.holder, nullptr);
    EXPECT_EQ(IdealBufferSamples(fits.holder), int64_t{32767} * 32768);
  }
  ExpectLoadFails(osvi_testing::EnergyEndpointerModel(LongStepEnergyOptions(32768)),
                  "Endpointer ideal buffer size of 2147483648 bytes does not fit in an int.\n",
                  kLongStepSampleRate);
}

TEST(DnnEndpointerLoadTest, NullHoldersAreIgnored) {
  FreeEndpointerHolder(static_cast<EndpointerDataHolder*>(nullptr));
  FreeEndpointerHolder(static_cast<EndpointerStateHolder*>(nullptr));
  ResetDnnEndpointerState(nullptr);
  EXPECT_EQ(NewEndpointerState(nullptr), nullptr);
}

class DnnEndpointerTest : public ::testing::Test {
 protected:
  // Feeds `audio` one frame at a time; every frame completes a window.
  std::vector<EndpointerEvent> FeedFrames(EndpointerStateHolder* ep,
                                          const std::vector<int16_t>& audio) {
    std::vector<EndpointerEvent> events;
    for (size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
      int32_t consumed = 0;
      EndpointerEvent event = {-1, -1};
      EXPECT_EQ(DnnEndpointerProcess(ep, audio.data() + at, kFrame, &consumed, &event), 1);
      EXPECT_EQ(consumed, kFrame);
      events.push_back(event);
    }
    return events;
  }

  // Feeds `audio` to an endpointer of each model; they must report the same
  // event at every step. The count of event changes (-1 when a model does
  // not load or the step counts differ).
  int ChangesReportedAlike(const osvi_testing::EnergyModelOptions& own,
                           const osvi_testing::EnergyModelOptions& engine,
                           const std::vector<int16_t>& audio) {
    LoadedModel a(osvi_testing::EnergyEndpointerModel(own));
    LoadedModel b(osvi_testing::EnergyEndpointerModel(engine));
    if (a.holder == nullptr || b.holder == nullptr) return -1;
    EXPECT_EQ(b.holder->data->ep_nn_data->model_type, 1);
    Endpointer x(a);
    Endpointer y(b);
    const std::vector<EndpointerEvent> expected = FeedFrames(x.holder, audio);
    const std::vector<EndpointerEvent> events = FeedFrames(y.holder, audio);
    if (events.size() != expected.size()) return -1;
    int changes = 0;
    for (size_t t = 0; t < events.size(); ++t) {
      EXPECT_EQ(events[t].event, expected[t].event) << t;
      EXPECT_EQ(events[t].event_timestamp_ms, expected[t].event_timestamp_ms) << t;
      if (t > 0 && expected[t].event != expected[t - 1].event) ++changes;
    }
    return changes;
  }

  static std::vector<int16_t> Concat(std::initializer_list<std::vector<int16_t>> parts) {
    std::vector<int16_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }
};

TEST_F(DnnEndpointerTest, SilenceToneSilenceFollowsTheMachine) {
  LoadedModel model(osvi_testing::EnergyEndpointerModel());
  ASSERT_NE(model.holder, nullptr);
  Endpointer ep(model);
  ASSERT_NE(ep.holder, nullptr);
  const std::vector<int16_t> audio =
      Concat({osvi_testing::Silence(100 * kFrame), osvi_testing::Tone(100 * kFrame),
              osvi_testing::Silence(100 * kFrame)});
  const std::vector<EndpointerEvent> events = FeedFrames(ep.holder, audio);
  ASSERT_EQ(events.size(), 300u);

  // The same decisions given to a machine of the default settings directly.
  MemoryArena arena;
  InitHeapArena(&arena);
  EndpointerMachineState* machine =
      InitEndpointerMachine(nullptr, {20, 15, 40, 15, 9, 8, 10, 12}, &arena);
  ASSERT_NE(machine, nullptr);
  for (size_t t = 0; t < events.size(); ++t) {
    EndpointerMachineStep(t >= 100 && t < 200 ? 1 : 0, machine);
    ASSERT_EQ(events[t].event, machine->event) << t;
    ASSERT_EQ(events[t].event_timestamp_ms, 10 * machine->event_frame_index) << t;
  }
  FreeArena(&arena);

  // Speech from 20 frames before the onset at frame 100, confirmed ten
  // steps in; back to non-speech after the offset, its margin and 20 frames.
  EXPECT_EQ(events[109].event, 0);
  EXPECT_EQ(events[110].event, 1);
  EXPECT_EQ(events[110].event_timestamp_ms, 800);
  EXPECT_EQ(events[257].event, 1);
  EXPECT_EQ(events[258].event, 0);
  EXPECT_EQ(events[258].event_timestamp_ms, 2380);
}

TEST_F(DnnEndpointerTest, ShortChunkOnlyBuffers) {
  LoadedModel model(osvi_testing::EnergyEndpointerModel());
  Endpointer ep(model);
  ASSERT_NE(ep.holder, nullptr);
  const std::vector<int16_t> tone = osvi_testing::Tone(3 * kFrame);
  EndpointerEvent event = {77, 5};
  int32_t consumed = 0;
  EXPECT_EQ(DnnEndpointerProcess(ep.holder, tone.data(), kFrame - 1, &consumed, &event), 0);
  EXPECT_EQ(consumed, kFrame - 1);
  EXPECT_EQ(event.event_timestamp_ms, 77);
  EXPECT_EQ(event.event, 5);
  EXPECT_EQ(ep.holder->state->ep_machine_state->input_frame_index, 0);

  // The same call again with more samples finishes the frame and takes no
  // more than the framer holds.
  EXPECT_EQ(DnnEndpointerProcess(ep.holder, tone.data(), 3 * kFrame, &consumed, &event), 1);
  EXPECT_EQ(consumed, kFrame);
  EXPECT_EQ(event.event, 0);
  EXPECT_EQ(ep.holder->state->ep_machine_state->input_frame_index, 1);
  // Nothing left to offer: the framer is empty, so no step.
  consumed = 3 * kFrame;
  EXPECT_EQ(DnnEndpointerProcess(ep.holder, tone.data(), 3 * kFrame, &consumed, &event), 0);
  EXPECT_EQ(consumed, 3 * kFrame);
}

TEST_F(DnnEndpointerTest, PosteriorAtTheThresholdIsSpeech) {
  struct Case {
    int32_t posterior;  // the clamped int8 output, read as int16
    float threshold;
    int decision;
  };
  const float at_100 = 100.0f / 32768.0f;
  const Case cases[] = {
      {100, at_100, 1},
      {100, std::nextafter(at_100, 1.0f), 0},
      {100, std::nextafter(at_100, 0.0f), 1},
      {-5, -5.0f / 32768.0f, 1},
      {-5, -4.0f / 32768.0f, 0},
      {127, 1.0f, 0},
      {-128, -1.0f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.posterior) + " vs " + std::to_string(c.threshold));
    EnergyModelOptions options;
    options.constant_posterior = true;
    options.posterior_value = c.posterior;
    options.threshold = c.threshold;
    LoadedModel model(osvi_testing::EnergyEndpointerModel(options));
    ASSERT_NE(model.holder, nullptr);
    Endpointer ep(model);
    ASSERT_NE(ep.holder, nullptr);
    // Frame 0's decision is not kept; frame 1's is.
    FeedFrames(ep.holder, osvi_testing::Silence(2 * kFrame));
    EXPECT_EQ(NewestDecision(ep.holder), c.decision);
  }
}

TEST_F(DnnEndpointerTest, TimestampCountsOneFrameStepPerStep) {
  // Three frames a step: the machine still counts steps, and the reported
  // time is its frame index times 10 ms.
  EnergyModelOptions options;
  options.left_context = 1;
  options.right_context = 1;
  options.stacker_step = 3;
  LoadedModel model(osvi_testing::EnergyEndpointerModel(options));
  ASSERT_NE(model.holder, nullptr);
  Endpointer ep(model);
  ASSERT_NE(ep.holder, nullptr);
  const std::vector<int16_t> audio =
      Concat({osvi_testing::Silence(90 * kFrame), osvi_testing::Tone(90 * kFrame)});
  int64_t steps = 0;
  int32_t consumed_total = 0;
  EndpointerEvent event = {0, 0};
  EndpointerEvent first_speech = {-1, -1};
  int64_t first_speech_efi = -1;
  for (size_t at = 0; at < audio.size(); at += kFrame) {
    int32_t consumed = 0;
    if (DnnEndpointerProcess(ep.holder, audio.data() + at, kFrame, &consumed, &event)) {
      ++steps;
      if (event.event == 1 && first_speech.event != 1) {
        first_speech = event;
        first_speech_efi = ep.holder->state->ep_machine_state->event_frame_index;
      }
    }
    consumed_total += consumed;
  }
  EXPECT_EQ(consumed_total, static_cast<int32_t>(audio.size()));
  // The first window needs 2 frames (the first frame stands twice), then one
  // step per 3 frames: 180 frames give 60 steps.
  EXPECT_EQ(steps, 60);
  ASSERT_EQ(first_speech.event, 1);
  EXPECT_EQ(first_speech.event_timestamp_ms, 10 * first_speech_efi);
  EXPECT_EQ(ep.holder->state->frontend_state->frame_index, 3 * steps);
}

TEST_F(DnnEndpointerTest, ResetStartsOver) {
  LoadedModel model(osvi_testing::EnergyEndpointerModel());
  Endpointer ep(model);
  ASSERT_NE(ep.holder, nullptr);
  const std::vector<int16_t> audio =
      Concat({osvi_testing::Silence(30 * kFrame), osvi_testing::Tone(60 * kFrame),
              osvi_testing::Silence(20 * kFrame)});
  const std::vector<EndpointerEvent> first = FeedFrames(ep.holder, audio);
  // Leave half a frame in the framer: the reset must drop it.
  int32_t consumed = 0;
  EndpointerEvent ignored;
  DnnEndpointerProcess(ep.holder, audio.data(), kFrame / 2, &consumed, &ignored);
  ResetDnnEndpointerState(ep.holder);
  EXPECT_EQ(ep.holder->state->ep_machine_state->input_frame_index, 0);
  EXPECT_EQ(ep.holder->state->frontend_state->frame_index, 0);
  const std::vector<EndpointerEvent> second = FeedFrames(ep.holder, audio);
  ASSERT_EQ(first.size(), second.size());
  for (size_t t = 0; t < first.size(); ++t) {
    EXPECT_EQ(first[t].event, second[t].event) << t;
    EXPECT_EQ(first[t].event_timestamp_ms, second[t].event_timestamp_ms) << t;
  }
}

TEST_F(DnnEndpointerTest, EndpointersOnOneModelAreIndependent) {
  LoadedModel model(osvi_testing::EnergyEndpointerModel());
  Endpointer a(model);
  Endpointer b(model);
  ASSERT_NE(a.holder, nullptr);
  ASSERT_NE(b.holder, nullptr);
  FeedFrames(a.holder, osvi_testing::Tone(40 * kFrame));
  const std::vector<EndpointerEvent> events =
      FeedFrames(b.holder, osvi_testing::Silence(40 * kFrame));
  for (const EndpointerEvent& e : events) EXPECT_EQ(e.event, 0);
  EXPECT_EQ(a.holder->state->ep_machine_state->event, 1);
}

// The model with its network stored in the engine's format reports the same
// event at every step, for a loudness posterior and for a constant one.
TEST_F(DnnEndpointerTest, EngineTwinNetworkReportsExactlyLikeTheOwnOne) {
  const std::vector<int16_t> audio =
      Concat({osvi_testing::Silence(60 * kFrame), osvi_testing::Tone(100 * kFrame),
              osvi_testing::Silence(40 * kFrame), osvi_testing::Tone(7 * kFrame, 3000),
              osvi_testing::Silence(90 * kFrame)});
  for (bool constant : {false, true}) {
    osvi_testing::EnergyModelOptions own;
    own.constant_posterior = constant;
    osvi_testing::EnergyModelOptions engine = own;
    engine.network_model_type = 1;
    // Speech once, for the long tone; the constant posterior never is.
    EXPECT_EQ(ChangesReportedAlike(own, engine, audio), constant ? 0 : 2) << constant;
  }
}

// An engine network with an LSTM layer between the loudness and the
// decision reports as the own network over silence and loud tones.
TEST_F(DnnEndpointerTest, EngineNetworkWithAnLstmLayerReportsLikeTheOwnOne) {
  const std::vector<int16_t> audio =
      Concat({osvi_testing::Silence(60 * kFrame), osvi_testing::Tone(100 * kFrame),
              osvi_testing::Silence(40 * kFrame), osvi_testing::Tone(30 * kFrame),
              osvi_testing::Silence(90 * kFrame)});
  osvi_testing::EnergyModelOptions own;
  osvi_testing::EnergyModelOptions engine;
  engine.network_model_type = 1;
  engine.engine_lstm = true;
  // The events change when the own network's do: speech begins and ends.
  EXPECT_EQ(ChangesReportedAlike(own, engine, audio), 2);
}

}  // namespace
}  // namespace osvi
