// The endpointer's caps: the test models load and their endpointers hold no
// more than their estimate, which stays close to what they take; at the cap
// on work per sample the largest accepted network loads and runs, and one
// more output is refused when the model loads.
#include "speech/osvi/endpointer/dnn_endpointer_budget.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/endpointer/dnn_endpointer.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::EnergyModelOptions;
using osvi_testing::Record;

// A loaded model, freed with the test; null (with the lines written in
// messages) when the load was refused.
class LoadedModel {
 public:
  LoadedModel(const Bytes& bytes, int32_t rate) : bytes_(bytes) {
    osvi_testing::StderrCapture capture;
    data_ = LoadDnnEndpointerData(bytes_.data(), bytes_.size(), rate);
    messages_ = capture.Take();
  }
  ~LoadedModel() { FreeEndpointerHolder(data_); }
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  EndpointerDataHolder* data() { return data_; }
  const std::string& messages() const { return messages_; }
  size_t size() const { return bytes_.size(); }

 private:
  AlignedBytes bytes_;
  EndpointerDataHolder* data_ = nullptr;
  std::string messages_;
};

// Makes an endpointer, runs `samples` of tone through it and checks what it
// holds against its estimate: never above it, and the estimate within 1/16
// and 4 KiB of it.
void ExpectEndpointerWithinEstimate(EndpointerDataHolder* data, size_t samples = 16000) {
  const ResourceBudget budget = DnnEndpointerStateBudget(data->data);
  EndpointerStateHolder* endpointer = NewEndpointerState(data);
  ASSERT_NE(endpointer, nullptr);
  const uint64_t held = endpointer->alloc.used;
  EXPECT_LE(held, budget.bytes);
  EXPECT_LE(budget.bytes, held + held / 16 + 4096);
  const std::vector<int16_t> tone = osvi_testing::Tone(samples);
  int32_t consumed = 0;
  EndpointerEvent event = {0, 0};
  int steps = 0;
  for (int call = 0; call < 4000 && consumed < static_cast<int32_t>(tone.size()); ++call) {
    steps += DnnEndpointerProcess(endpointer, tone.data(), static_cast<int32_t>(tone.size()),
                                  &consumed, &event);
  }
  EXPECT_GT(steps, 0);
  FreeEndpointerHolder(endpointer);
}

TEST(DnnEndpointerBudgetTest, TestModelsAreBuiltWithinTheirEstimate) {
  EnergyModelOptions stacked;
  stacked.left_context = 1;
  stacked.right_context = 1;
  stacked.stacker_step = 2;
  EnergyModelOptions wide;
  wide.channels = 40;
  wide.left_context = 10;
  wide.right_context = 5;
  wide.frame_size_ms = 25;
  EnergyModelOptions gain_control;
  gain_control.gain_control_buffer_ms = 50.0f;
  const struct {
    const char* name;
    EnergyModelOptions options;
    int32_t rate;
  } models[] = {{"energy model", EnergyModelOptions(), 16000},
                {"stacked window", stacked, 16000},
                {"40 channels, 16 frames a window", wide, 16000},
                {"gain control at 48 kHz", gain_control, 48000}};
  for (const auto& model : models) {
    SCOPED_TRACE(model.name);
    LoadedModel loaded(osvi_testing::EnergyEndpointerModel(model.options), model.rate);
    ASSERT_NE(loaded.data(), nullptr) << loaded.messages();
    EXPECT_LE(loaded.data()->alloc.used, ModelDataByteCap(loaded.size()));
    ExpectEndpointerWithinEstimate(loaded.data());
  }
}

// A dense layer of `outputs` rows that all read the same `inputs` weights
// (a weights_stride of 0), so that its work grows without its bytes.
Record SharedRowLayer(int32_t inputs, int32_t outputs, uint8_t activation) {
  Record layer;
  layer.U32(254, static_cast<uint32_t>(inputs))
      .I8(7, 1)
      .PaddedInt8Array(1, std::vector<int8_t>(static_cast<size_t>(inputs), 1), 16)
      .U32(253, static_cast<uint32_t>(outputs))
      .I8(8, 4)
      .PaddedInt32Array(2, std::vector<int32_t>(static_cast<size_t>(outputs), 0), 16)
      .I32(3, 1)
      .I32(4, inputs)
      .I32(5, outputs)
      .I32(6, 0)
      .U8(9, activation);
  return layer;
}

// The energy model's front end (a step of 160 samples) with a network of
// 4096 inputs times `outputs` rows, then two outputs.
Bytes WideNetworkModel(int32_t outputs) {
  Record network;
  network.Header(128)
      .I32(1, 2)
      .Array(2, {SharedRowLayer(4096, outputs, 0), SharedRowLayer(outputs, 2, 1)})
      .I8(3, 1)
      .I8(4, 4)
      .I32(5, 0)
      .I32(9, 1);
  Record file;
  file.Header(0x2525)
      .Header(0)
      .Inline(1, osvi_testing::EnergyEndpointerConfig(EnergyModelOptions()))
      .Optional(2, network);
  return file.ToBytes();
}

// 4096 x 2555 multiply-adds every 160 samples is at the cap on work per
// sample (this host runs it about six times faster than real time); one
// more row passes it.
TEST(DnnEndpointerBudgetTest, LargestAcceptedAndFirstRefusedNetworkWork) {
  {
    LoadedModel loaded(WideNetworkModel(2555), 16000);
    ASSERT_NE(loaded.data(), nullptr) << loaded.messages();
    // Each row adds 26 operations per sample.
    EXPECT_GT(DnnEndpointerStateBudget(loaded.data()->data).work_per_sample,
              kMaxWorkPerSample - 26);
    ExpectEndpointerWithinEstimate(loaded.data(), 800);  // five steps, quick under emulation
  }
  LoadedModel refused(WideNetworkModel(2556), 16000);
  EXPECT_EQ(refused.data(), nullptr);
  EXPECT_EQ(refused.messages(),
            "Endpointer would take 65537 operations per input sample, above the cap of 65536.\n");
}

}  // namespace
}  // namespace osvi
