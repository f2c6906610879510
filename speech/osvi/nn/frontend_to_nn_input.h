// How a network's input windows are cut from the front end's feature
// history: each window holds left-context frames, a centre frame and
// right-context frames; a pass takes `process_steps` windows `step` frames
// apart, starting `rewind_steps` steps back. A network whose first layer
// works on two-dimensional patches gets each window laid out patch by patch.
#ifndef OSVI_NN_FRONTEND_TO_NN_INPUT_H_
#define OSVI_NN_FRONTEND_TO_NN_INPUT_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/frontend/frontend_config.h"
#include "speech/osvi/nn/neural_net_data.h"

namespace osvi {

struct FrontendToNNInputStackerConfig {
  int16_t stacked_frame_left_context;   // 1, required
  int16_t stacked_frame_right_context;  // 2, required
  int32_t stacked_frame_step;           // 3, default 0
  int32_t rewind_steps;                 // 4, default 0
  int32_t process_steps;                // 5, default 1
};

struct FrontendToNNInputConfig {
  FrontendToNNInputStackerConfig stacker;  // 1, inline, required
};

extern const RecordRecipe kFrontendToNNInputStackerConfigRecipe;
extern const RecordRecipe kFrontendToNNInputConfigRecipe;

FrontendToNNInputStackerConfig* ReadFrontendToNNInputStackerConfig(
    ReadBuffer* buffer, FrontendToNNInputStackerConfig* obj, int* ok, MemoryArena* arena);
FrontendToNNInputConfig* ReadFrontendToNNInputConfig(ReadBuffer* buffer,
                                                     FrontendToNNInputConfig* obj, int* ok,
                                                     MemoryArena* arena);

// Patch-by-patch layout of a window: for each patch row, frame row and patch
// column, patch_cols channels go to
// dst[py * input_patch_row_stride + px * input_patch_stride + r * patch_cols].
// Counts of 0 mean a shape this layout cannot serve; such a window copy
// writes nothing.
struct FrontendToNNInputTwoDPatch {
  int8_t num_input_patch_y;         // patches along time
  int8_t num_input_patch_x;         // patches along channels
  int16_t input_patch_stride;       // values from one patch to the next
  int16_t input_patch_row_stride;   // values from one row of patches to the next
  int8_t patch_rows;                // frames per patch
  int8_t patch_cols;                // channels per patch
  int8_t stride_rows;
  int8_t stride_cols;
};

struct FrontendToNNInputData {
  FrontendToNNInputTwoDPatch* patch;  // null for plain stacked frames
  int16_t stacked_frame_left_context;
  int16_t stacked_frame_right_context;
  int32_t stacked_frame_step;  // at least 1
  int32_t rewind_steps;
  int32_t process_steps;
  // Values one window copy writes, from the start of the network input;
  // the network's state build refuses a window larger than its input.
  int32_t window_size;
};

// Builds the stacker data from its record, or, without one (null), from the
// front end's own contexts with one window per pass. `first_layer_patch` is
// the patch description of the network's first layer (null for none).
// Returns null with a line on standard error for contexts, steps or a patch
// layout out of range, or when the arena fails.
FrontendToNNInputData* PopulateFrontendToNNInputData(
    const FrontendToNNInputStackerConfig* stacker_config, const FrontendConfig* frontend_config,
    const TwoDPatchData* first_layer_patch, FrontendToNNInputData* data, MemoryArena* arena);

// The front-end contexts that serve every stacker (null entries skipped):
// the largest left context plus rewind, the largest right context plus the
// later windows of a pass. Both are -1 when count <= 0, which lets the front
// end use its configuration's own contexts.
void ComputeStackerContexts(const FrontendToNNInputData* const* stacker_datas, int32_t count,
                            int32_t* left, int32_t* right);

}  // namespace osvi

#endif  // OSVI_NN_FRONTEND_TO_NN_INPUT_H_
