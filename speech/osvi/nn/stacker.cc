#include "speech/osvi/nn/stacker.h"

#include "speech/osvi/math/circular_buffer.h"

namespace osvi {
namespace {

// Position `offset` values after `base`, reduced into the ring.
uint32_t RingPosition(uint32_t base, int64_t offset, uint32_t size) {
  int64_t pos = (static_cast<int64_t>(base) + offset) % static_cast<int64_t>(size);
  if (pos < 0) pos += size;
  return static_cast<uint32_t>(pos);
}

// Copies n values starting at ring position `pos`, wrapping at the end.
void CopyFromRing(const StackerIterator* it, uint32_t pos, uint32_t n, int16_t* dst) {
  CopyRingSlots(it->ring, it->size, pos, n, dst);
}

// Patch by patch: frame row py * R + r of the window contributes its first
// x * C channels, C at a time; the rest of each frame is skipped, so every
// frame row starts on a frame even when x * C is below the channel count.
void CopyPatchWindow(const StackerIterator* it, uint32_t start,
                     const FrontendToNNInputTwoDPatch* p, int16_t* dst) {
  const int32_t y = p->num_input_patch_y;
  const int32_t x = p->num_input_patch_x;
  const int32_t rows = p->patch_rows;
  const uint32_t cols = static_cast<uint32_t>(p->patch_cols);
  for (int32_t py = 0; py < y; ++py) {
    for (int32_t r = 0; r < rows; ++r) {
      const int64_t frame = static_cast<int64_t>(py) * rows + r;
      const uint32_t frame_start = RingPosition(start, frame * it->num_channels, it->size);
      for (int32_t px = 0; px < x; ++px) {
        const uint32_t pos =
            RingPosition(frame_start, static_cast<int64_t>(px) * cols, it->size);
        int16_t* out = dst + static_cast<int64_t>(py) * p->input_patch_row_stride +
                       static_cast<int64_t>(px) * p->input_patch_stride +
                       static_cast<int64_t>(r) * cols;
        CopyFromRing(it, pos, cols, out);
      }
    }
  }
}

}  // namespace

void StackerBegin(const FrontendToNNInputData* stacker_data, const FrontendData* frontend_data,
                  const FrontendState* frontend_state, int32_t rewind_frames,
                  StackerIterator* iterator) {
  const CircularBuffer* ring = frontend_state->stacker_cb;
  StackerIterator& it = *iterator;
  it.process_steps = stacker_data->process_steps;
  it.left_context = stacker_data->stacked_frame_left_context;
  it.right_context = stacker_data->stacked_frame_right_context;
  it.step = stacker_data->stacked_frame_step;
  it.num_channels = frontend_data->filterbank_data.num_channels;
  it.data = stacker_data;
  const int64_t frames_to_first = static_cast<int64_t>(frontend_data->stacker_left_context) -
                                  it.left_context -
                                  static_cast<int64_t>(it.step) * stacker_data->rewind_steps;
  it.first_offset = frames_to_first * it.num_channels;
  it.size = ring->size;
  it.write = ring->write;
  it.capacity = ring->capacity;
  it.ring = ring->data;
  it.preceding = ring->preceding;
  it.empty = 0;
  it.read = ring->read;
  if (it.size > 0) {
    const int64_t back = static_cast<int64_t>(rewind_frames) * it.num_channels;
    it.read = RingPosition(ring->read, -back, it.size);
  }
}

void StackerCopyWindow(const StackerIterator* iterator, int32_t i, int16_t* dst) {
  const StackerIterator* it = iterator;
  if (it->size == 0 || it->ring == nullptr) return;
  const int64_t offset =
      it->first_offset + static_cast<int64_t>(i) * it->step * it->num_channels;
  const uint32_t start = RingPosition(it->read, offset, it->size);
  const FrontendToNNInputTwoDPatch* patch = it->data->patch;
  if (patch == nullptr) {
    const int64_t frames = static_cast<int64_t>(it->left_context) + it->right_context + 1;
    CopyFromRing(it, start, static_cast<uint32_t>(frames * it->num_channels), dst);
    return;
  }
  CopyPatchWindow(it, start, patch, dst);
}

}  // namespace osvi
