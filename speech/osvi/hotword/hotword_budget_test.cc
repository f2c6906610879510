// The hotword recognizer's caps: the test models load and their recognizers
// hold no more than their estimate, which stays close to what they take; at
// a cap the largest accepted configuration is built and the next one is
// refused with its line.
#include "speech/osvi/hotword/hotword_budget.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::HotwordModelOptions;
using osvi_testing::Record;

// A loaded model, freed with the test; null data (with the lines written in
// messages) when the load was refused.
class LoadedModel {
 public:
  explicit LoadedModel(const HotwordModelOptions& options)
      : bytes_(osvi_testing::HotwordModel(options)) {
    osvi_testing::StderrCapture capture;
    data_ = NewZelvarHotwordData(bytes_.data(), bytes_.size(), 16000);
    messages_ = capture.Take();
  }
  ~LoadedModel() { FreeZelvarHotwordData(data_); }
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  ZelvarHotwordData* data() { return data_; }
  const std::string& messages() const { return messages_; }
  size_t size() const { return bytes_.size(); }

 private:
  AlignedBytes bytes_;
  ZelvarHotwordData* data_ = nullptr;
  std::string messages_;
};

// Builds a recognizer and checks what it holds against its estimate: never
// above it, and the estimate within 1/16 and 4 KiB of it.
void ExpectRecognizerWithinEstimate(ZelvarHotwordData* data, int32_t slots) {
  const ResourceBudget budget = HotwordRecognizerBudget(data->osvi_hotword_data, slots);
  ZelvarHotwordState* recognizer = NewZelvarHotwordState(data, slots);
  ASSERT_NE(recognizer, nullptr);
  const uint64_t held = recognizer->alloc.used;
  EXPECT_LE(held, budget.bytes);
  EXPECT_LE(budget.bytes, held + held / 16 + 4096);
  EXPECT_LE(budget.bytes, kMaxStateBytes);
  FreeZelvarHotwordState(recognizer);
}

HotwordModelOptions FullOptions() {
  HotwordModelOptions options;
  options.with_coarse = true;
  options.with_speaker = true;
  options.rewind_frames = 30;
  options.with_model_id = true;
  return options;
}

TEST(HotwordBudgetTest, TestModelsAreBuiltWithinTheirEstimate) {
  HotwordModelOptions legacy = FullOptions();
  legacy.minor_version = 0;
  legacy.speaker_network.with_legacy_tail = true;
  HotwordModelOptions delayed;
  delayed.stacker_step = 1;
  delayed.fine_network.first_layer_delay = 2;
  HotwordModelOptions wide = FullOptions();
  wide.channels = 40;
  wide.left_context = 20;
  wide.rewind_frames = 200;
  const struct {
    const char* name;
    HotwordModelOptions options;
  } models[] = {{"fine network only", HotwordModelOptions()},
                {"coarse and speaker stages", FullOptions()},
                {"legacy minor version", legacy},
                {"delayed fine network", delayed},
                {"40 channels, 2 s of rewind", wide}};
  for (const auto& model : models) {
    SCOPED_TRACE(model.name);
    LoadedModel loaded(model.options);
    ASSERT_NE(loaded.data(), nullptr) << loaded.messages();
    EXPECT_LE(loaded.data()->alloc.used, ModelDataByteCap(loaded.size()));
    for (int32_t slots : {0, 1, 3}) ExpectRecognizerWithinEstimate(loaded.data(), slots);
  }
}

// Speaker model slots hold a d-vector each: 16086 of 4096 values fit the
// cap, and the recognizer for one more is refused.
TEST(HotwordBudgetTest, LargestAndFirstRefusedNumberOfSpeakerModels) {
  HotwordModelOptions options;
  options.with_speaker = true;
  options.speaker_network.dvector_length = 4096;
  LoadedModel loaded(options);
  ASSERT_NE(loaded.data(), nullptr) << loaded.messages();
  ExpectRecognizerWithinEstimate(loaded.data(), 16086);
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(NewZelvarHotwordState(loaded.data(), 16087), nullptr);
  EXPECT_EQ(capture.Take(),
            "Hotword recognizer would hold 67112158 bytes, above the cap of 67108864.\n");
}

// When the coarse network fires, the fine network runs once per step of the
// history kept for it: with 16384 inputs, 16358 frames of history fit the
// cap on one step's work, and a model asking for one more is refused when
// it loads.
TEST(HotwordBudgetTest, LargestAndFirstRefusedRewindForAWideFineNetwork) {
  HotwordModelOptions options;
  options.fine_network.inputs = 16384;
  options.rewind_frames = 16358;
  {
    LoadedModel loaded(options);
    ASSERT_NE(loaded.data(), nullptr) << loaded.messages();
    ExpectRecognizerWithinEstimate(loaded.data(), 0);
  }
  options.rewind_frames = 16359;
  LoadedModel refused(options);
  EXPECT_EQ(refused.data(), nullptr);
  EXPECT_EQ(refused.messages(),
            "Hotword recognizer would take 268451342 operations in one step, above the cap of "
            "268435456.\n");
}

// The records read from a model are held to a bound of its size: a network
// of 400000 empty layer records (a byte each) would take several times that.
TEST(HotwordBudgetTest, ModelDataAboveItsBoundIsRefusedWhileItIsRead) {
  HotwordModelOptions options;
  Record network;
  network.Header(128).I32(1, 400000).Array(2, std::vector<Record>(400000)).I8(3, 1).I8(4, 4);
  options.fine_network_record = network;
  LoadedModel loaded(options);
  EXPECT_EQ(loaded.data(), nullptr);
  const std::string limit =
      "Memory arena limit of " + std::to_string(ModelDataByteCap(loaded.size())) + " bytes reached";
  EXPECT_NE(loaded.messages().find(limit), std::string::npos) << loaded.messages();
}

}  // namespace
}  // namespace osvi
