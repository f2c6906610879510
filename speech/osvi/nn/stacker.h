// Reading windows out of the front end's feature history. A pass starts with
// StackerBegin, which takes a private copy of the history ring's positions,
// so windows can be read (and reread after a rewind) without consuming
// anything; consumption is the front end's FrontendAdvance.
#ifndef OSVI_NN_STACKER_H_
#define OSVI_NN_STACKER_H_

#include <cstdint>

#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"

namespace osvi {

struct StackerIterator {
  int32_t process_steps;
  int16_t left_context;
  int16_t right_context;
  int32_t step;
  int64_t first_offset;  // values from the read position to window 0
  int32_t num_channels;
  const FrontendToNNInputData* data;
  // The copy of stacker_cb.
  uint32_t size;
  uint32_t read;  // possibly moved back
  uint32_t write;
  int32_t empty;
  uint32_t capacity;
  const int16_t* ring;
  int8_t preceding;
};

// Starts a pass over the windows of `stacker_data`, the read position moved
// back by `rewind_frames` frames (the speaker-verification pass; others pass
// 0). Moves are taken modulo the ring, so no position leaves it.
void StackerBegin(const FrontendToNNInputData* stacker_data, const FrontendData* frontend_data,
                  const FrontendState* frontend_state, int32_t rewind_frames,
                  StackerIterator* iterator);

// Copies window i (0 <= i < process_steps) into the network input `dst`:
// window i is centred step * (i - rewind_steps) frames after the front end's
// current frame. Writes data->window_size values at most.
void StackerCopyWindow(const StackerIterator* iterator, int32_t i, int16_t* dst);

}  // namespace osvi

#endif  // OSVI_NN_STACKER_H_
