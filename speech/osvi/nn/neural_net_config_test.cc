/*
 * Checks the record readers by writing small records byte by byte, reading them back and comparing
 * the fields, the cursor and the exact text on stderr. The fixture owns the arena and the model
 * bytes, and its Read helper leaves the outcome in the fixture's members for the test to look at.
 * Layer records are built from a fixed list of fields of which a test can leave some out, and
 * network records are built from complete layers. The last test does the same for the stacker
 * record that feeds the network.
 */
#include "speech/osvi/nn/neural_net_config.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::Record;
using osvi_testing::StderrCapture;

// Holds what a record needs to stay valid during a test. Each call of Read replaces the model
// bytes, so blob pointers of an earlier record must not be used after the next call.
class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() { InitHeapArena(&arena_); }
  ~ReaderTest() override { FreeArena(&arena_); }

  // Reads `bytes` with `read`, keeping the cursor and the messages.
  template <typename T, typename Reader>
  T* Read(const Bytes& bytes, Reader read) {
    // The bytes are kept in a member, not a local, because weights, biases and qel_model point
    // into them after Read returns.
    model_ = std::make_unique<AlignedBytes>(bytes);
    reader_ = model_->Reader();
    StderrCapture capture;
    // The null obj asks the reader to provide the record itself, so the test also sees null when
    // the read fails.
    T* record = read(&reader_, nullptr, &ok_, &arena_);
    errors_ = capture.Take();
    return record;
  }

  MemoryArena arena_;
  std::unique_ptr<AlignedBytes> model_;
  ReadBuffer reader_ = {nullptr, 0, 0};
  // Starts at -1, a value apart from the 1 of a good read and the 0 of a failed one, so a reader
  // that left it alone would be noticed.
  int ok_ = -1;
  std::string errors_;
};

// The ten required fields of a layer, each writable on its own.
void AddLayerField(int id, Record* r) {
  // The values fit together as a small dense layer: 2 outputs times a stride of 6 bytes make the
  // 12 one-byte weights, and there is one 4-byte bias per output.
  switch (id) {
    case 254: r->U32(254, 12); break;
    case 7: r->I8(7, 1); break;
    case 1: r->PaddedBlob(1, Bytes(12, 3), 16, 1); break;
    case 253: r->U32(253, 2); break;
    case 8: r->I8(8, 4); break;
    case 2: r->PaddedInt32Array(2, {5, -6}, 16); break;
    case 3: r->I32(3, 100); break;
    case 4: r->I32(4, 6); break;
    case 5: r->I32(5, 2); break;
    case 6: r->I32(6, 6); break;
  }
}

// Same order as the reader's table for the required fields, with each size and width ahead of the
// blob that depends on it.
const int kLayerFieldOrder[] = {254, 7, 1, 253, 8, 2, 3, 4, 5, 6};

Record LayerWithout(const std::set<int>& omitted) {
  Record r;
  for (int id : kLayerFieldOrder) {
    if (!omitted.count(id)) AddLayerField(id, &r);
  }
  return r;
}

TEST_F(ReaderTest, LayerReadsEveryFieldWithDefaults) {
  LayerConfig* layer = Read<LayerConfig>(LayerWithout({}).ToBytes(), ReadLayerConfig);
  ASSERT_NE(layer, nullptr) << errors_;
  EXPECT_EQ(ok_, 1);
  EXPECT_EQ(layer->weights_size, 12u);
  ASSERT_NE(layer->weights, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(layer->weights) % 16, 0u);
  EXPECT_EQ(layer->weights[11], 3);
  EXPECT_EQ(layer->biases_size, 2u);
  EXPECT_EQ(layer->biases[0], 5);
  EXPECT_EQ(layer->biases[1], -6);
  EXPECT_EQ(layer->output_scale, 100);
  EXPECT_EQ(layer->input_dimension, 6);
  EXPECT_EQ(layer->output_dimension, 2);
  EXPECT_EQ(layer->weights_stride, 6);
  EXPECT_EQ(layer->activation_type, 0);
  EXPECT_EQ(layer->filter_type, 0);
  EXPECT_EQ(layer->patch_dimension_DEPRECATED, 0);
  EXPECT_EQ(layer->patch_info.patch_rows, 0);
  EXPECT_EQ(layer->patch_info.patch_node_depth, 0);
  EXPECT_EQ(layer->delay_before_output, 0);
  EXPECT_EQ(layer->use_partial_input, 0);
  // The cursor must stand at the very end, which shows that the padding behind both blobs was
  // counted as well.
  EXPECT_EQ(reader_.pos, reader_.size);
}

TEST_F(ReaderTest, TwelveWeightsConsumeTheirFourPaddingBytes) {
  // The weights start at 16 (after count, two fields and the id: 1+5+2+1 =
  // 9, aligned to 16); 12 bytes and 4 of padding later comes the next id.
  Record r;
  // The scale follows the weights on purpose: its id lies at 16 + 12 + 4 = 32, and a reader that
  // stopped at 28 would take a padding byte for the next id.
  r.U32(254, 12).I8(7, 1).PaddedBlob(1, Bytes(12, 9), 16, 1).I32(3, 7);
  const Bytes bytes = r.ToBytes();
  // The last 5 bytes are the scale's id and its four value bytes.
  ASSERT_EQ(bytes.size(), 16u + 12 + 4 + 5);
  LayerConfig layer = {};
  model_ = std::make_unique<AlignedBytes>(bytes);
  reader_ = model_->Reader();
  StderrCapture capture;
  // Reads into a local struct instead of through Read, because the read fails and the fields
  // filled before that are what the test inspects.
  ReadLayerConfig(&reader_, &layer, &ok_, &arena_);
  // Required fields are missing, but only after the blob and its padding
  // were passed and the scale read from behind them.
  EXPECT_EQ(capture.Take(), "biases_size has not been set in LayerConfig.\n");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(layer.weights), model_->data() + 16);
  EXPECT_EQ(layer.output_scale, 7);
  EXPECT_EQ(reader_.pos, bytes.size());
}

TEST_F(ReaderTest, ZeroWeightsGiveNullAndConsumeNothing) {
  Record r;
  r.U32(254, 0).I8(7, 1).PaddedBlob(1, {}, 16, 1);
  const Bytes bytes = r.ToBytes();
  // Count byte + 5 + 2 + the weights id: no alignment, no bytes.
  EXPECT_EQ(bytes.size(), 1u + 5 + 2 + 1);
  Record whole;
  whole.U32(254, 0).I8(7, 1).PaddedBlob(1, {}, 16, 1);
  // Ids 254, 7 and 1 are already written, so only the other seven are added. The read then
  // succeeds with null weights: a required blob must be present by its id, not hold any bytes.
  for (int id : {253, 8, 2, 3, 4, 5, 6}) AddLayerField(id, &whole);
  LayerConfig* layer = Read<LayerConfig>(whole.ToBytes(), ReadLayerConfig);
  ASSERT_NE(layer, nullptr) << errors_;
  EXPECT_EQ(layer->weights, nullptr);
  EXPECT_EQ(layer->weights_size, 0u);
}

TEST_F(ReaderTest, WeightsBeforeTheirSizeFailWithTheDependency) {
  Record r;
  // The weights id carries no payload, as the reader must give up at the id itself while the count
  // is still unknown. The width comes first so that the size is the only dependency missing.
  r.I8(7, 1).RawField(1, {}).U32(254, 12);
  EXPECT_EQ(Read<LayerConfig>(r.ToBytes(), ReadLayerConfig), nullptr);
  EXPECT_EQ(ok_, 0);
  EXPECT_EQ(errors_, "weights_size has not been set yet, and it is a dependency for weights.\n");
}

TEST_F(ReaderTest, FirstMissingRequiredFieldIsNamedInItsOrder) {
  // A size or width is left out together with its blob, since the blob alone would fail earlier
  // with the dependency message. The last two cases omit several fields and expect the one that
  // comes first in the reader's table.
  const struct {
    std::set<int> omitted;
    const char* named;
  } cases[] = {
      {{254, 1}, "weights_size"},    {{7, 1}, "bytes_per_weight"},
      {{1}, "weights"},              {{253, 2}, "biases_size"},
      {{8, 2}, "bytes_per_bias"},    {{2}, "biases"},
      {{3}, "output_scale"},         {{4}, "input_dimension"},
      {{5}, "output_dimension"},     {{6}, "weights_stride"},
      {{6, 3, 1, 254, 7}, "weights_size"},
      {{6, 5, 4}, "input_dimension"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read<LayerConfig>(LayerWithout(c.omitted).ToBytes(), ReadLayerConfig), nullptr);
    EXPECT_EQ(errors_, std::string(c.named) + " has not been set in LayerConfig.\n");
  }
}

// Carries the required fields only, so a test can check the defaults or append the optional ids
// behind them.
Record NetworkRecord(int16_t magic) {
  Record net;
  net.Header(magic).I32(1, 2).Array(2, {LayerWithout({}), LayerWithout({})}).I8(3, 1).I8(4, 4).I32(5, 9);
  return net;
}

TEST_F(ReaderTest, NetworkReadsLayersAndDefaults) {
  NeuralNetConfig* net = Read<NeuralNetConfig>(NetworkRecord(128).ToBytes(), ReadNeuralNetConfig);
  ASSERT_NE(net, nullptr) << errors_;
  EXPECT_EQ(net->num_layers, 2);
  ASSERT_NE(net->layers, nullptr);
  // Values from the second layer show that the array reader moved past the first record, padding
  // included, to the right place.
  EXPECT_EQ(net->layers[1].output_scale, 100);
  EXPECT_EQ(net->layers[1].biases[1], -6);
  EXPECT_EQ(net->weight_type, 1);
  EXPECT_EQ(net->bias_type, 4);
  EXPECT_EQ(net->flags, 9);
  EXPECT_EQ(net->model_type, 0);
  EXPECT_EQ(net->qel_model_size, 0u);
  EXPECT_EQ(net->qel_model, nullptr);
  EXPECT_EQ(net->qel_output_scale, 1.0f);
  EXPECT_EQ(net->output_function, 0);
}

TEST_F(ReaderTest, NetworkWithAnotherMagicIsRefused) {
  // The record is the one that reads well with 128, so the magic alone causes the refusal.
  EXPECT_EQ(Read<NeuralNetConfig>(NetworkRecord(127).ToBytes(), ReadNeuralNetConfig), nullptr);
  EXPECT_EQ(errors_, "Invalid magic number for NeuralNetConfig.\n");
}

TEST_F(ReaderTest, EngineModelBytesPointIntoTheBufferAligned) {
  Record net = NetworkRecord(128);
  // The size, id 248, goes before the blob that takes its length from it.
  net.U8(6, 1).U32(248, 5).Blob(7, {1, 2, 3, 4, 5}, 16).F32(8, 0.5f).I32(9, 3);
  NeuralNetConfig* cfg = Read<NeuralNetConfig>(net.ToBytes(), ReadNeuralNetConfig);
  ASSERT_NE(cfg, nullptr) << errors_;
  EXPECT_EQ(cfg->model_type, 1);
  EXPECT_EQ(cfg->qel_model_size, 5u);
  ASSERT_NE(cfg->qel_model, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cfg->qel_model) % 16, 0u);
  EXPECT_EQ(cfg->qel_model[4], 5);
  EXPECT_EQ(cfg->qel_output_scale, 0.5f);
  EXPECT_EQ(cfg->output_function, 3);
}

TEST_F(ReaderTest, NetworkWithoutLayerCountNamesIt) {
  Record net;
  // The layers are missing too, but their count is checked first and is the one named.
  net.Header(128).I8(3, 1).I8(4, 4).I32(5, 0);
  EXPECT_EQ(Read<NeuralNetConfig>(net.ToBytes(), ReadNeuralNetConfig), nullptr);
  EXPECT_EQ(errors_, "num_layers has not been set in NeuralNetConfig.\n");
}

TEST_F(ReaderTest, PatchRecordDefaultsAndValues) {
  Record patch;
  // 300 does not fit in 8 bits, so the depth also proves that field 5 is read as 16 bits.
  patch.I8(2, 7).I8(4, 4).I16(5, 300);
  TwoDPatchConfig* p = Read<TwoDPatchConfig>(patch.ToBytes(), ReadTwoDPatchConfig);
  ASSERT_NE(p, nullptr) << errors_;
  EXPECT_EQ(p->patch_rows, 0);
  EXPECT_EQ(p->patch_cols, 7);
  EXPECT_EQ(p->stride_rows, 0);
  EXPECT_EQ(p->stride_cols, 4);
  EXPECT_EQ(p->patch_node_depth, 300);
}

TEST_F(ReaderTest, StackerRecordNeedsItsStackerAndContexts) {
  EXPECT_EQ(Read<FrontendToNNInputConfig>(Record().ToBytes(), ReadFrontendToNNInputConfig),
            nullptr);
  EXPECT_EQ(errors_, "stacker has not been set in FrontendToNNInputConfig.\n");

  Record only_left;
  only_left.I16(1, 5);
  Record outer;
  outer.Inline(1, only_left);
  EXPECT_EQ(Read<FrontendToNNInputConfig>(outer.ToBytes(), ReadFrontendToNNInputConfig), nullptr);
  // The inner record reports its missing field first, then the outer one adds the path to the
  // field that failed.
  EXPECT_EQ(errors_,
            "stacked_frame_right_context has not been set in FrontendToNNInputStackerConfig.\n"
            "Failed to read FrontendToNNInputConfig.stacker\n");

  Record stacker;
  // The right context is written before the left: scalars that depend on nothing may come in
  // either order.
  stacker.I16(2, 3).I16(1, 20);
  Record good;
  good.Inline(1, stacker);
  FrontendToNNInputConfig* cfg =
      Read<FrontendToNNInputConfig>(good.ToBytes(), ReadFrontendToNNInputConfig);
  ASSERT_NE(cfg, nullptr) << errors_;
  EXPECT_EQ(cfg->stacker.stacked_frame_left_context, 20);
  EXPECT_EQ(cfg->stacker.stacked_frame_right_context, 3);
  EXPECT_EQ(cfg->stacker.stacked_frame_step, 0);
  EXPECT_EQ(cfg->stacker.rewind_steps, 0);
  EXPECT_EQ(cfg->stacker.process_steps, 1);
}

}  // namespace
}  // namespace osvi
