/*
 * Turns a stacker record, or the front end's own contexts, into checked stacker data, and works
 * out how much feature history that data needs. The record recipes drive the readers, and the
 * config they fill goes to PopulateFrontendToNNInputData, which checks contexts and steps before
 * it narrows and stores them. When the first layer takes patches, it also derives a padded patch
 * layout and replaces the plain window size with the end of that layout. ComputeStackerContexts
 * runs last, on populated data, and its two results are meant for building the front end.
 */
#include "speech/osvi/nn/frontend_to_nn_input.h"

#include <cstddef>
#include <cstdio>

#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/nn/layer_extents.h"

namespace osvi {

// The numbers are the keys a record stores its fields under, so they must stay as they are for
// existing records to read correctly. The step default of 0 is not used as a step:
// PopulateFrontendToNNInputData raises anything below 1 to 1.
constexpr FieldRecipe kFrontendToNNInputStackerConfigFields[] = {
    OSVI_SCALAR(FrontendToNNInputStackerConfig, 1, stacked_frame_left_context).Required(),
    OSVI_SCALAR(FrontendToNNInputStackerConfig, 2, stacked_frame_right_context).Required(),
    OSVI_SCALAR(FrontendToNNInputStackerConfig, 3, stacked_frame_step).Default(0),
    OSVI_SCALAR(FrontendToNNInputStackerConfig, 4, rewind_steps).Default(0),
    OSVI_SCALAR(FrontendToNNInputStackerConfig, 5, process_steps).Default(1),
};
// A constexpr object has internal linkage by default; the extern declaration in the header, seen
// first, is what lets other sources link to this one.
constexpr RecordRecipe kFrontendToNNInputStackerConfigRecipe =
    OSVI_RECORD(FrontendToNNInputStackerConfig, kFrontendToNNInputStackerConfigFields);

constexpr FieldRecipe kFrontendToNNInputConfigFields[] = {
    OSVI_INLINE(FrontendToNNInputConfig, 1, stacker, kFrontendToNNInputStackerConfigRecipe)
        .Required(),
};
constexpr RecordRecipe kFrontendToNNInputConfigRecipe =
    OSVI_RECORD(FrontendToNNInputConfig, kFrontendToNNInputConfigFields);

// The recipe states which fields are required but no ranges, so a record that reads well can still
// be refused by PopulateFrontendToNNInputData.
FrontendToNNInputStackerConfig* ReadFrontendToNNInputStackerConfig(
    ReadBuffer* buffer, FrontendToNNInputStackerConfig* obj, int* ok, MemoryArena* arena) {
  return ReadRecordAs(kFrontendToNNInputStackerConfigRecipe, buffer, obj, ok, arena);
}

FrontendToNNInputConfig* ReadFrontendToNNInputConfig(ReadBuffer* buffer,
                                                     FrontendToNNInputConfig* obj, int* ok,
                                                     MemoryArena* arena) {
  return ReadRecordAs(kFrontendToNNInputConfigRecipe, buffer, obj, ok, arena);
}

namespace {

constexpr int64_t kInt32Max = 2147483647;

// Zero is allowed on both sides and gives a window of just the centre frame.
bool ContextsInRange(int64_t left, int64_t right) {
  return left >= 0 && right >= 0 && left <= kMaxStackerContext && right <= kMaxStackerContext;
}

// The patch layout, its counts left at 0 for shapes it cannot serve.
// Returns false for a layout whose counts or strides do not fit their
// fields.
bool BuildPatchLayout(const TwoDPatchData* layer_patch, int64_t frames, int64_t channels,
                      FrontendToNNInputTwoDPatch* p) {
  p->patch_rows = layer_patch->patch_rows;
  p->patch_cols = layer_patch->patch_cols;
  p->stride_rows = layer_patch->stride_rows;
  p->stride_cols = layer_patch->stride_cols;
  // Refusing negative values here keeps them out of the divisors and sizes below.
  if (p->patch_rows < 0 || p->patch_cols < 0 || p->stride_rows < 0 || p->stride_cols < 0) {
    std::fprintf(stderr, "The first layer's patch shape is negative.\n");
    return false;
  }
  // Two shapes can be laid out: patches spanning the whole window in time, and patches that tile
  // without overlap or gap. For a 3-frame window, 2-row patches with a row stride of 1 are
  // neither, so no counts are set.
  const bool full_height = p->patch_rows == frames;
  const bool tiles = p->patch_cols == p->stride_cols && p->patch_rows == p->stride_rows;
  if (p->patch_cols == 0 || !(full_height || tiles)) return true;
  if (full_height && p->patch_cols != p->stride_cols) {
    // Overlapping full-height patches: lay the window out column by column.
    if (frames > 127) {
      std::fprintf(stderr, "A column patch of %lld frames does not fit.\n",
                   static_cast<long long>(frames));
      return false;
    }
    // With columns one channel wide, channels shared by overlapping patches are stored once.
    // Patches of 2 x 4 with a column stride of 2 over 2 frames of 8 channels become 8 columns of 2
    // values.
    p->patch_cols = p->stride_cols = 1;
    p->patch_rows = p->stride_rows = static_cast<int8_t>(frames);
  }
  // Division drops any remainder, so frames or channels that do not fill a whole patch are not
  // counted.
  const int64_t y = frames / p->patch_rows;
  // Each patch is padded to a multiple of 8 values: 2 x 3 = 6 becomes 8. The result fits int16
  // without a check, as int8 sides give at most 127 * 127 = 16129, padded to 16136.
  const int64_t stride = RoundUpTo(RoundUpTo(static_cast<int64_t>(p->patch_rows) * p->patch_cols, 4), 8);
  const int64_t x = channels / p->patch_cols;
  const int64_t row_stride = stride * x;
  if (y > 127 || x > 127 || x < 0 || row_stride > 32767) {
    std::fprintf(stderr, "The patch layout (%lld x %lld patches of %lld values) does not fit.\n",
                 static_cast<long long>(y), static_cast<long long>(x),
                 static_cast<long long>(stride));
    return false;
  }
  p->num_input_patch_y = static_cast<int8_t>(y);
  p->num_input_patch_x = static_cast<int8_t>(x);
  p->input_patch_stride = static_cast<int16_t>(stride);
  p->input_patch_row_stride = static_cast<int16_t>(row_stride);
  return true;
}

// The end of the last run a window copy writes.
int64_t PatchWindowSize(const FrontendToNNInputTwoDPatch* p) {
  // Zero counts must end here, since the formula below would otherwise subtract a whole stride.
  if (p->num_input_patch_y <= 0 || p->num_input_patch_x <= 0) return 0;
  // The last patch counts without its padding. Eight columns of 2 values, 8 apart, end at 7 * 8 +
  // 2 = 58, not 64.
  return (static_cast<int64_t>(p->num_input_patch_y) - 1) * p->input_patch_row_stride +
         (static_cast<int64_t>(p->num_input_patch_x) - 1) * p->input_patch_stride +
         static_cast<int64_t>(p->patch_rows) * p->patch_cols;
}

}  // namespace

FrontendToNNInputData* PopulateFrontendToNNInputData(
    const FrontendToNNInputStackerConfig* stacker_config, const FrontendConfig* frontend_config,
    const TwoDPatchData* first_layer_patch, FrontendToNNInputData* data, MemoryArena* arena) {
  // Kept in 64 bits so that the product of two int32 fields, such as step and rewind, cannot
  // overflow before it is compared with the limit.
  int64_t left, right, step, rewind, process;
  if (stacker_config != nullptr) {
    left = stacker_config->stacked_frame_left_context;
    right = stacker_config->stacked_frame_right_context;
    step = stacker_config->stacked_frame_step < 1 ? 1 : stacker_config->stacked_frame_step;
    rewind = stacker_config->rewind_steps;
    process = stacker_config->process_steps;
  } else {
    left = frontend_config->stacker_left_context;
    right = frontend_config->stacker_right_context;
    step = 1;
    rewind = 0;
    process = 1;
  }
  if (!ContextsInRange(left, right)) {
    std::fprintf(stderr, "Stacker contexts %lld and %lld are out of range.\n",
                 static_cast<long long>(left), static_cast<long long>(right));
    return nullptr;
  }
  // The front end must provide these contexts (ComputeStackerContexts), and
  // it holds at most kMaxStackerContext frames either side; a pass of
  // millions of windows would ask for gigabytes of history.
  if (rewind < 0 || process < 0 || left + step * rewind > kMaxStackerContext ||
      right + step * (process - rewind - 1) > kMaxStackerContext) {
    std::fprintf(stderr, "Stacker steps (step %lld, rewind %lld, process %lld) are out of range.\n",
                 static_cast<long long>(step), static_cast<long long>(rewind),
                 static_cast<long long>(process));
    return nullptr;
  }
  const int64_t frames = left + right + 1;
  const int64_t channels = frontend_config->filterbank_config.channels;
  // This bound is what makes the narrowing of window_size below lossless.
  if (channels < 0 || channels * frames > kInt32Max) {
    std::fprintf(stderr, "A stacked window of %lld channels x %lld frames does not fit.\n",
                 static_cast<long long>(channels), static_cast<long long>(frames));
    return nullptr;
  }
  if (data == nullptr) {
    data = static_cast<FrontendToNNInputData*>(
        ArenaAlloc(arena, 16, sizeof(FrontendToNNInputData), 1));
    if (data == nullptr) {
      std::fprintf(stderr, "Failed to alloc FrontendToNNInputData.\n");
      return nullptr;
    }
  }
  // Cleared first because the caller may pass in used storage, and the early return below must
  // leave a plain stacked window.
  data->patch = nullptr;
  data->stacked_frame_left_context = static_cast<int16_t>(left);
  data->stacked_frame_right_context = static_cast<int16_t>(right);
  data->stacked_frame_step = static_cast<int32_t>(step);
  data->rewind_steps = static_cast<int32_t>(rewind);
  data->process_steps = static_cast<int32_t>(process);
  data->window_size = static_cast<int32_t>(channels * frames);
  // Zero rows mean that the layer has no patches. They must not reach BuildPatchLayout, which
  // divides by the row count.
  if (first_layer_patch == nullptr || first_layer_patch->patch_rows == 0) return data;
  data->patch = static_cast<FrontendToNNInputTwoDPatch*>(
      ArenaAlloc(arena, 16, sizeof(FrontendToNNInputTwoDPatch), 1));
  if (data->patch == nullptr) {
    std::fprintf(stderr, "Failed to alloc FrontendToNNInputTwoDPatch.\n");
    return nullptr;
  }
  if (!BuildPatchLayout(first_layer_patch, frames, channels, data->patch)) return nullptr;
  // For a shape without a layout this is 0, matching a window copy that writes nothing.
  data->window_size = static_cast<int32_t>(PatchWindowSize(data->patch));
  return data;
}

void ComputeStackerContexts(const FrontendToNNInputData* const* stacker_datas, int32_t count,
                            int32_t* left, int32_t* right) {
  // Starting at -1 also gives -1 for both results when every entry is null.
  int64_t max_left = -1;
  int64_t max_right = -1;
  for (int32_t i = 0; i < count; ++i) {
    const FrontendToNNInputData* s = stacker_datas[i];
    if (s == nullptr) continue;
    const int64_t step = s->stacked_frame_step;
    // With left 1, right 0, step 2, rewind 1 and process 3, the windows sit at -2, 0 and +2, so l
    // is 1 + 2 * 1 = 3 and r is 0 + 2 * (3 - 1 - 1) = 2.
    const int64_t l = s->stacked_frame_left_context + step * s->rewind_steps;
    int64_t r = s->stacked_frame_right_context +
                step * (static_cast<int64_t>(s->process_steps) - s->rewind_steps - 1);
    // A pass can end before the current frame: process 1 with rewind 2, step 1 and right 0 gives
    // -2. Raising it to 0 keeps it apart from the -1 that means no stacker.
    if (r < 0) r = 0;
    if (l > max_left) max_left = l;
    if (r > max_right) max_right = r;
  }
  *left = static_cast<int32_t>(max_left > kInt32Max ? kInt32Max : max_left);
  *right = static_cast<int32_t>(max_right > kInt32Max ? kInt32Max : max_right);
}

}  // namespace osvi
