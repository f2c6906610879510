/*
 * Checks the path from a stacker configuration to the values copied into a network input. Populate
 * turns a configuration, and optionally a first-layer patch, into the window description. The
 * early tests inspect its sizes, contexts, patch layout and refusals directly. The later ones hand
 * it with a FakeFrontend to StackerBegin and then StackerCopyWindow, in that order, since the copy
 * reads nothing but the iterator that the first call filled. The fake history encodes frame and
 * channel in the value, so a wrong ring position shows up as a wrong number. The last test checks
 * the window size against the network's input size.
 */
#include "speech/osvi/nn/stacker.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/nn/neural_net_state.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::StderrCapture;

// Holds the arena and the front-end configuration shared by a test's Populate calls. The defaults
// give windows of 3 + 1 + 1 = 5 frames of 40 channels when no stacker configuration is passed;
// tests that need another channel count change frontend_config_ before calling Populate, which
// reads it at that moment.
class StackerTest : public ::testing::Test {
 protected:
  StackerTest() {
    InitHeapArena(&arena_);
    std::memset(&frontend_config_, 0, sizeof(frontend_config_));
    frontend_config_.filterbank_config.channels = 40;
    frontend_config_.stacker_left_context = 3;
    frontend_config_.stacker_right_context = 1;
  }
  ~StackerTest() override { FreeArena(&arena_); }

  // Returns null on refusal and leaves the message in errors_. Both `config` and `patch` may be
  // null: without the first the contexts come from frontend_config_, without the second the window
  // is a plain run of frames. The result is allocated with arena_, so use it only while the
  // fixture lives.
  FrontendToNNInputData* Populate(const FrontendToNNInputStackerConfig* config,
                                  const TwoDPatchData* patch) {
    StderrCapture capture;
    FrontendToNNInputData* data =
        PopulateFrontendToNNInputData(config, &frontend_config_, patch, nullptr, &arena_);
    errors_ = capture.Take();
    return data;
  }

  MemoryArena arena_;
  FrontendConfig frontend_config_;
  // Standard error of the latest Populate call; the next call overwrites it, so check it before
  // populating again.
  std::string errors_;
};

// The braces fill the record by position, so the argument order has to follow its field order:
// left, right, step, rewind, process.
FrontendToNNInputStackerConfig StackerConfig(int16_t left, int16_t right, int32_t step,
                                             int32_t rewind, int32_t process) {
  return FrontendToNNInputStackerConfig{left, right, step, rewind, process};
}

// Fields of the layer other than the shape and the strides stay zero.
TwoDPatchData LayerPatch(int8_t rows, int8_t cols, int8_t srows, int8_t scols) {
  TwoDPatchData p = {};
  p.patch_rows = rows;
  p.patch_cols = cols;
  p.stride_rows = srows;
  p.stride_cols = scols;
  return p;
}

TEST_F(StackerTest, DataFromTheRecordOrTheFrontEnd) {
  const FrontendToNNInputStackerConfig config = StackerConfig(5, 2, 0, 2, 4);
  FrontendToNNInputData* data = Populate(&config, nullptr);
  ASSERT_NE(data, nullptr) << errors_;
  EXPECT_EQ(data->patch, nullptr);
  EXPECT_EQ(data->stacked_frame_left_context, 5);
  EXPECT_EQ(data->stacked_frame_right_context, 2);
  EXPECT_EQ(data->stacked_frame_step, 1);  // a step of 0 becomes 1
  EXPECT_EQ(data->rewind_steps, 2);
  EXPECT_EQ(data->process_steps, 4);
  // Frames per window times channels: left 5, right 2 and the current frame make 8.
  EXPECT_EQ(data->window_size, 40 * 8);

  FrontendToNNInputData* own = Populate(nullptr, nullptr);
  ASSERT_NE(own, nullptr) << errors_;
  EXPECT_EQ(own->stacked_frame_left_context, 3);
  EXPECT_EQ(own->stacked_frame_right_context, 1);
  EXPECT_EQ(own->stacked_frame_step, 1);
  EXPECT_EQ(own->rewind_steps, 0);
  EXPECT_EQ(own->process_steps, 1);
  EXPECT_EQ(own->window_size, 40 * 5);
}

// The left context needed is the largest left + step * rewind, the right one the largest right +
// step * (process - rewind - 1). A null entry in the list is passed over, and an empty list gives
// -1 for both, which tells "no stacker" apart from a context of 0.
TEST_F(StackerTest, ContextsCoverEveryStacker) {
  const FrontendToNNInputStackerConfig a = StackerConfig(20, 0, 1, 0, 1);
  const FrontendToNNInputStackerConfig b = StackerConfig(5, 2, 3, 2, 4);
  const FrontendToNNInputData* datas[] = {Populate(&a, nullptr), nullptr, Populate(&b, nullptr)};
  int32_t left = 0, right = 0;
  ComputeStackerContexts(datas, 3, &left, &right);
  EXPECT_EQ(left, 20);   // max(20, 5 + 3 * 2)
  EXPECT_EQ(right, 5);   // max(0, 2 + 3 * (4 - 2 - 1))
  ComputeStackerContexts(datas + 2, 1, &left, &right);
  EXPECT_EQ(left, 11);
  EXPECT_EQ(right, 5);
  ComputeStackerContexts(datas, 0, &left, &right);
  EXPECT_EQ(left, -1);
  EXPECT_EQ(right, -1);
  // More rewind than later windows: the right context is clipped at 0.
  const FrontendToNNInputStackerConfig c = StackerConfig(1, 0, 2, 3, 1);
  // Here the left side is 1 + 2 * 3 = 7, while the right side would be 0 + 2 * (1 - 3 - 1) = -6
  // before clipping.
  const FrontendToNNInputData* only[] = {Populate(&c, nullptr)};
  ComputeStackerContexts(only, 1, &left, &right);
  EXPECT_EQ(left, 7);
  EXPECT_EQ(right, 0);
}

// The window size runs to the last value of the last patch, without the padding behind it: (y - 1)
// * row stride + (x - 1) * stride + rows * cols. For tiles of 2 x 6 over 4 frames, 12 values are
// padded to a stride of 16, so the size is 96 + 5 * 16 + 12 = 188, not 2 * 96. For the column
// layout it is 39 * 8 + 3 = 315. Layouts with zero counts have size 0 but still carry a patch
// record.
TEST_F(StackerTest, PatchLayoutTables) {
  struct Case {
    const char* name;
    int16_t left, right;
    TwoDPatchData layer;
    FrontendToNNInputTwoDPatch want;
    int32_t window_size;
  };
  const Case cases[] = {
      {"tiles of 3 x 8", 1, 1, LayerPatch(3, 8, 3, 8), {1, 5, 24, 120, 3, 8, 3, 8}, 120},
      // Overlapping full-height patches become one column per channel.
      {"3 x 7 by 4 over 3 frames", 1, 1, LayerPatch(3, 7, 1, 4), {1, 40, 8, 320, 3, 1, 3, 1}, 315},
      {"3 x 7 by 2 and 4 over 5 frames", 2, 2, LayerPatch(3, 7, 2, 4), {0, 0, 0, 0, 3, 7, 2, 4}, 0},
      // 6-wide tiles use 36 of the 40 channels.
      {"tiles of 2 x 6", 1, 2, LayerPatch(2, 6, 2, 6), {2, 6, 16, 96, 2, 6, 2, 6}, 188},
      {"no columns", 1, 1, LayerPatch(3, 0, 3, 0), {0, 0, 0, 0, 3, 0, 3, 0}, 0},
  };
  for (const Case& c : cases) {
    const FrontendToNNInputStackerConfig config = StackerConfig(c.left, c.right, 1, 0, 1);
    FrontendToNNInputData* data = Populate(&config, &c.layer);
    ASSERT_NE(data, nullptr) << c.name << ": " << errors_;
    ASSERT_NE(data->patch, nullptr) << c.name;
    const FrontendToNNInputTwoDPatch& p = *data->patch;
    EXPECT_EQ(p.num_input_patch_y, c.want.num_input_patch_y) << c.name;
    EXPECT_EQ(p.num_input_patch_x, c.want.num_input_patch_x) << c.name;
    EXPECT_EQ(p.input_patch_stride, c.want.input_patch_stride) << c.name;
    EXPECT_EQ(p.input_patch_row_stride, c.want.input_patch_row_stride) << c.name;
    EXPECT_EQ(p.patch_rows, c.want.patch_rows) << c.name;
    EXPECT_EQ(p.patch_cols, c.want.patch_cols) << c.name;
    EXPECT_EQ(p.stride_rows, c.want.stride_rows) << c.name;
    EXPECT_EQ(p.stride_cols, c.want.stride_cols) << c.name;
    EXPECT_EQ(data->window_size, c.window_size) << c.name;
  }
  // Zero patch rows mean no patch layout at all, so the pointer is null and windows are copied
  // flat. Zero columns, in the table above, keep the record and give an empty window instead.
  const TwoDPatchData plain = LayerPatch(0, 8, 0, 8);
  const FrontendToNNInputStackerConfig config = StackerConfig(1, 1, 1, 0, 1);
  FrontendToNNInputData* data = Populate(&config, &plain);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->patch, nullptr);
}

// A refusal is a null result plus one exact message, so the texts here have to change together
// with those the populate code prints.
TEST_F(StackerTest, RefusesWhatItCannotLayOut) {
  const FrontendToNNInputStackerConfig negative = StackerConfig(-1, 0, 1, 0, 1);
  EXPECT_EQ(Populate(&negative, nullptr), nullptr);
  EXPECT_EQ(errors_, "Stacker contexts -1 and 0 are out of range.\n");

  const FrontendToNNInputStackerConfig rewind = StackerConfig(1, 0, 1, -2, 1);
  EXPECT_EQ(Populate(&rewind, nullptr), nullptr);
  EXPECT_EQ(errors_, "Stacker steps (step 1, rewind -2, process 1) are out of range.\n");

  // Passes that need more than 32767 frames of front-end context: 2^24
  // windows a step, or a rewind of 2^16 steps of 2.
  const FrontendToNNInputStackerConfig long_pass = StackerConfig(1, 0, 1, 0, 0x1000000);
  EXPECT_EQ(Populate(&long_pass, nullptr), nullptr);
  EXPECT_EQ(errors_, "Stacker steps (step 1, rewind 0, process 16777216) are out of range.\n");
  const FrontendToNNInputStackerConfig far_back = StackerConfig(1, 0, 2, 0x10000, 1);
  EXPECT_EQ(Populate(&far_back, nullptr), nullptr);
  EXPECT_EQ(errors_, "Stacker steps (step 2, rewind 65536, process 1) are out of range.\n");
  // Right at the limit both ways.
  const FrontendToNNInputStackerConfig widest = StackerConfig(32767, 2, 1, 0, 32766);
  const FrontendToNNInputData* widest_data = Populate(&widest, nullptr);
  ASSERT_NE(widest_data, nullptr) << errors_;
  int32_t left = 0;
  int32_t right = 0;
  ComputeStackerContexts(&widest_data, 1, &left, &right);
  EXPECT_EQ(left, 32767);
  EXPECT_EQ(right, 32767);

  // With no stacker configuration the contexts come from the front end's own, and they pass
  // through the same range check. The value is put back afterwards so that the following cases
  // start from the fixture's defaults.
  frontend_config_.stacker_left_context = 40000;
  EXPECT_EQ(Populate(nullptr, nullptr), nullptr);
  EXPECT_EQ(errors_, "Stacker contexts 40000 and 1 are out of range.\n");
  frontend_config_.stacker_left_context = 3;

  // One-frame patches over 200 frames: 200 patch rows do not fit.
  const FrontendToNNInputStackerConfig tall = StackerConfig(100, 99, 1, 0, 1);
  const TwoDPatchData thin = LayerPatch(1, 8, 1, 8);
  EXPECT_EQ(Populate(&tall, &thin), nullptr);
  EXPECT_EQ(errors_, "The patch layout (200 x 5 patches of 8 values) does not fit.\n");

  // A negative column count is an error, unlike a count of zero, which is accepted with an empty
  // layout.
  const TwoDPatchData upside_down = LayerPatch(3, -8, 3, -8);
  const FrontendToNNInputStackerConfig three = StackerConfig(1, 1, 1, 0, 1);
  EXPECT_EQ(Populate(&three, &upside_down), nullptr);
  EXPECT_EQ(errors_, "The first layer's patch shape is negative.\n");
}

// A front end whose history holds frame f, channel c as the value
// f * 100 + c, the ring's read position at frame `read_frame`.
class FakeFrontend {
 public:
  // `read_frame` picks the slot where frame 0 lies, and later frames follow it around the ring.
  // With 40 frames and a read frame of 17, slot 17 holds frame 0, slot 39 holds frame 22, slot 0
  // holds frame 23 and slot 16 holds frame 39. Values stay distinct only up to 100 channels, and
  // frame * 100 + c has to fit in 16 bits.
  FakeFrontend(int32_t channels, int32_t frames, int32_t left_context, int32_t read_frame)
      : slots_(static_cast<size_t>(channels) * frames) {
    std::memset(&data_, 0, sizeof(data_));
    std::memset(&state_, 0, sizeof(state_));
    std::memset(&ring_, 0, sizeof(ring_));
    data_.filterbank_data.num_channels = channels;
    data_.stacker_left_context = left_context;
    ring_.size = ring_.capacity = static_cast<uint32_t>(slots_.size());
    ring_.data = slots_.data();
    ring_.read = static_cast<uint32_t>(read_frame * channels);
    // StackerCopyWindow uses the read position and the size but not the write position, so equal
    // positions do not make the history look empty to it.
    ring_.write = ring_.read;
    state_.stacker_cb = &ring_;
    for (int32_t k = 0; k < frames; ++k) {
      // The frame at ring slot k: counted from the read position.
      const int32_t frame = (k - read_frame + frames) % frames;
      for (int32_t c = 0; c < channels; ++c) slots_[k * channels + c] = static_cast<int16_t>(frame * 100 + c);
    }
  }
  const FrontendData* data() const { return &data_; }
  const FrontendState* state() const { return &state_; }

 private:
  // ring_.data points into this storage, so it must keep its size once the constructor has run.
  std::vector<int16_t> slots_;
  // state_ holds a pointer to this member, so a copied FakeFrontend would still refer to the ring
  // of the one it was copied from.
  CircularBuffer ring_;
  FrontendData data_;
  FrontendState state_;
};

TEST_F(StackerTest, WindowsSitStepFramesApartAroundTheCurrentFrame) {
  frontend_config_.filterbank_config.channels = 4;
  // Front-end left context 20; a stacker of left 5, right 2, step 3, rewind 2.
  const FrontendToNNInputStackerConfig config = StackerConfig(5, 2, 3, 2, 4);
  FrontendToNNInputData* data = Populate(&config, nullptr);
  ASSERT_NE(data, nullptr) << errors_;
  // Windows start at frames 9, 12, 15 and 18. From slot 17 the last one covers slots 35 to 39 and
  // then 0 to 2, so it is split; from slot 39 the first start is 39 + 9 = 48, reduced to slot 8.
  for (int32_t read_frame : {0, 17, 39}) {  // the last ones wrap around the ring
    FakeFrontend frontend(4, 40, 20, read_frame);
    StackerIterator it;
    StackerBegin(data, frontend.data(), frontend.state(), 0, &it);
    // The offset counts values, not frames: 9 frames of 4 channels are 36.
    EXPECT_EQ(it.first_offset, 4 * (20 - 5 - 3 * 2));
    for (int32_t i = 0; i < 4; ++i) {
      std::vector<int16_t> window(4 * 8, -1);
      StackerCopyWindow(&it, i, window.data());
      // Centred 3 * (i - 2) frames after frame 20, so starting 5 before it.
      const int32_t first = 20 + 3 * (i - 2) - 5;
      for (int32_t f = 0; f < 8; ++f) {
        for (int32_t c = 0; c < 4; ++c) {
          ASSERT_EQ(window[f * 4 + c], (first + f) * 100 + c) << read_frame << " " << i;
        }
      }
    }
  }
}

// The window starts 20 - 5 = 15 frames after the read position, the gap between the two left
// contexts, and its sixth and last frame is the current frame 20.
TEST_F(StackerTest, NoRewindStartsLeftContextsApartAndRewindFramesMoveBack) {
  frontend_config_.filterbank_config.channels = 2;
  const FrontendToNNInputStackerConfig config = StackerConfig(5, 0, 1, 0, 1);
  FrontendToNNInputData* data = Populate(&config, nullptr);
  ASSERT_NE(data, nullptr);
  FakeFrontend frontend(2, 30, 20, 3);
  StackerIterator it;
  StackerBegin(data, frontend.data(), frontend.state(), 0, &it);
  std::vector<int16_t> window(12);
  StackerCopyWindow(&it, 0, window.data());
  EXPECT_EQ(window[0], 1500);  // 15 frames after the read position
  EXPECT_EQ(window[11], 2001);
  // StackerBegin takes the read position from the ring again, so the rewind counts from there and
  // does not add to an earlier pass. The window now starts at frame 15 - 4 = 11. The read position
  // itself goes below zero, from value 6 to -2, and is folded to 58 in the ring of 60.
  StackerBegin(data, frontend.data(), frontend.state(), 4, &it);
  StackerCopyWindow(&it, 0, window.data());
  EXPECT_EQ(window[0], 1100);
  // Moving back further than the ring holds wraps inside it.
  StackerBegin(data, frontend.data(), frontend.state(), 4 + 30 * 3, &it);
  StackerCopyWindow(&it, 0, window.data());
  EXPECT_EQ(window[0], 1100);
}

// Both left contexts are 3, so the window starts right at the read position and holds frames 0 to
// 5.
TEST_F(StackerTest, WrappedWindowEqualsTheUnwrappedCopy) {
  frontend_config_.filterbank_config.channels = 5;
  const FrontendToNNInputStackerConfig config = StackerConfig(3, 2, 1, 0, 1);
  FrontendToNNInputData* data = Populate(&config, nullptr);
  ASSERT_NE(data, nullptr);
  FakeFrontend straight(5, 12, 3, 0);
  FakeFrontend wrapped(5, 12, 3, 9);  // the window's frames 3..5 lie at slots 0..2
  StackerIterator a, b;
  StackerBegin(data, straight.data(), straight.state(), 0, &a);
  StackerBegin(data, wrapped.data(), wrapped.state(), 0, &b);
  std::vector<int16_t> wa(30), wb(30);
  StackerCopyWindow(&a, 0, wa.data());
  StackerCopyWindow(&b, 0, wb.data());
  EXPECT_EQ(wa, wb);
  // Equality alone would also hold if both copies were wrong in the same way, so the first value
  // and the last, frame 5 channel 4, are pinned as well.
  EXPECT_EQ(wa[0], 0);
  EXPECT_EQ(wa[29], 504);
}

// Reading starts at slot 8 of 10, so the first patch row comes from slots 8 and 9 and the second
// from slots 0 and 1. Since 6 patches of 6 channels stop at channel 35, simply reading on would
// begin the next frame 4 values early; the copy has to find each frame's start anew.
TEST_F(StackerTest, PatchWindowsPlacePatchesAndStartEveryFrameOnAFrame) {
  frontend_config_.filterbank_config.channels = 40;
  // Two frames per patch row, 6 channels per patch: y = 2, x = 6, S = 16,
  // RS = 96; channels 36..39 of every frame are left out.
  const FrontendToNNInputStackerConfig config = StackerConfig(1, 2, 1, 0, 1);
  const TwoDPatchData layer = LayerPatch(2, 6, 2, 6);
  FrontendToNNInputData* data = Populate(&config, &layer);
  ASSERT_NE(data, nullptr) << errors_;
  FakeFrontend frontend(40, 10, 1, 8);
  StackerIterator it;
  StackerBegin(data, frontend.data(), frontend.state(), 0, &it);
  std::vector<int16_t> window(2 * 96, -1);
  StackerCopyWindow(&it, 0, window.data());
  for (int py = 0; py < 2; ++py) {
    for (int px = 0; px < 6; ++px) {
      for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 6; ++c) {
          const int at = py * 96 + px * 16 + r * 6 + c;
          ASSERT_EQ(window[at], (py * 2 + r) * 100 + px * 6 + c) << py << px << r << c;
        }
      }
      // A patch fills 2 * 6 = 12 of its 16 values. The copy leaves the padding as it was, so the
      // destination keeps whatever it held there.
      for (int gap = 12; gap < 16; ++gap) ASSERT_EQ(window[py * 96 + px * 16 + gap], -1);
    }
  }
  // The column layout: frame r of channel c at c * 8 + r.
  const FrontendToNNInputStackerConfig three = StackerConfig(1, 1, 1, 0, 1);
  const TwoDPatchData overlapping = LayerPatch(3, 7, 1, 4);
  FrontendToNNInputData* columns = Populate(&three, &overlapping);
  ASSERT_NE(columns, nullptr) << errors_;
  StackerBegin(columns, frontend.data(), frontend.state(), 0, &it);
  std::vector<int16_t> column_window(320, -1);
  StackerCopyWindow(&it, 0, column_window.data());
  EXPECT_EQ(column_window[0], 0);
  EXPECT_EQ(column_window[1], 100);
  EXPECT_EQ(column_window[2], 200);
  EXPECT_EQ(column_window[3], -1);
  // Patch 39 starts at 312, and its third value is frame 2 of channel 39: 2 * 100 + 39.
  EXPECT_EQ(column_window[39 * 8 + 2], 239);
}

// Patches of 3 rows moved by 2 over 5 frames give a layout with zero counts, so the copy loops do
// not run. The patch record must still be present: with a null one the flat copy would write 5 *
// 40 = 200 values into this buffer of 64.
TEST_F(StackerTest, LayoutWithoutCountsWritesNothing) {
  const FrontendToNNInputStackerConfig five = StackerConfig(2, 2, 1, 0, 1);
  const TwoDPatchData layer = LayerPatch(3, 7, 2, 4);
  FrontendToNNInputData* data = Populate(&five, &layer);
  ASSERT_NE(data, nullptr);
  FakeFrontend frontend(40, 10, 2, 0);
  StackerIterator it;
  StackerBegin(data, frontend.data(), frontend.state(), 0, &it);
  std::vector<int16_t> window(64, -1);
  StackerCopyWindow(&it, 0, window.data());
  EXPECT_EQ(window, std::vector<int16_t>(64, -1));
}

// A window that fills the 120 inputs exactly is accepted, while 4 flat frames of 40 channels are
// refused when the state is allocated, before a copy could write beyond the input.
TEST_F(StackerTest, NetworkStateRefusesAWindowLargerThanItsInput) {
  osvi_nn_testing::TestNetwork net;
  net.layers.push_back(osvi_nn_testing::DenseLayer(1, 120, 4, 120, true, 100));
  net.layers.push_back(osvi_nn_testing::DenseLayer(2, 4, 2, 8, true, 100));
  osvi_nn_testing::BuiltNetwork built(net, 1, 0, 0);
  ASSERT_NE(built.data(), nullptr) << built.errors();
  const FrontendToNNInputStackerConfig three = StackerConfig(1, 1, 1, 0, 1);
  const TwoDPatchData tiles = LayerPatch(3, 8, 3, 8);
  FrontendToNNInputData* fits = Populate(&three, &tiles);       // 120 values
  const FrontendToNNInputStackerConfig four = StackerConfig(2, 1, 1, 0, 1);
  FrontendToNNInputData* too_big = Populate(&four, nullptr);     // 160 values
  ASSERT_NE(fits, nullptr);
  ASSERT_NE(too_big, nullptr);
  EXPECT_NE(AllocNeuralNetState(fits, built.data(), &arena_), nullptr);
  StderrCapture capture;
  EXPECT_EQ(AllocNeuralNetState(too_big, built.data(), &arena_), nullptr);
  EXPECT_EQ(capture.Take(), "The stacked window of 160 values exceeds the network input of 120.\n");
}

}  // namespace
}  // namespace osvi
