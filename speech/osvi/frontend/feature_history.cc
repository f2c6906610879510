/*
 * Moves the read position of the stacked-feature ring forward and back in whole network steps,
 * changing frame_index by the same number of frames so that position and time base stay together.
 * No feature values are copied or erased. The power summary is separate: it splits the
 * signal-power ring into an older and a newer part and averages each.
 */
#include "speech/osvi/frontend/feature_history.h"

#include "speech/osvi/math/circular_buffer.h"

namespace osvi {

namespace {

constexpr double kFullScalePower = 2147483647.0;

// Values of one network step; the data build keeps it within one stacked
// window, so it fits the ring.
uint32_t StepValues(const FrontendData* data) {
  return static_cast<uint32_t>(data->filterbank_data.num_channels) *
         static_cast<uint32_t>(data->OBSOLETE_stacker_step);
}

}  // namespace

void FrontendAdvance(const FrontendData* data, FrontendState* state) {
  CircularBuffer* history = state->stacker_cb;
  const uint32_t n = StepValues(data);
  history->read += n;
  // One subtraction is enough because n never exceeds the ring size.
  if (history->read >= history->size) history->read -= history->size;
  // Equal positions can mean full or empty; after consuming something they mean empty. The n != 0
  // test keeps a full ring from being marked empty.
  if (n != 0 && history->read == history->write) history->empty = 1;
  state->frame_index += data->OBSOLETE_stacker_step;
}

void FrontendRewindTo(const FrontendData* data, int64_t max_frames, FrontendState* state) {
  CircularBuffer* history = state->stacker_cb;
  const int64_t channels = data->filterbank_data.num_channels;
  const int64_t step = data->OBSOLETE_stacker_step;
  const int64_t free_space = CircularBufferFreeSpace(history);
  int64_t frames = state->frame_index < max_frames ? state->frame_index : max_frames;
  if (free_space / channels < frames) frames = free_space / channels;
  const int64_t steps = frames / step;
  // Also stops a negative max_frames before the cast to unsigned.
  if (steps <= 0) return;
  CircularBufferStepBack(history, static_cast<uint32_t>(channels * step * steps));
  state->frame_index -= step * steps;
}

void FrontendRewind(const FrontendData* data, FrontendState* state) {
  FrontendRewindTo(data, state->frame_index, state);
}

void FrontendComputePowers(int32_t phrase_frames, const FrontendData* data,
                           const FrontendState* state, float* hotword_power,
                           float* background_power) {
  const Int32CircularBuffer* powers = state->signal_power_cb;
  const int64_t count = Int32CircularBufferCount(powers);
  // With 50 powers, phrase_frames 18 and right context 2, the split is 30: background 0 to 29,
  // phrase 30 to 49.
  int64_t split = count - phrase_frames - data->stacker_right_context;
  if (split < 0) split = 0;
  const uint32_t first = static_cast<uint32_t>(split);
  const uint32_t last = static_cast<uint32_t>(count);
  *background_power =
      static_cast<float>(Int32CircularBufferMean(powers, 0, first) / kFullScalePower);
  *hotword_power =
      static_cast<float>(Int32CircularBufferMean(powers, first, last) / kFullScalePower);
}

}  // namespace osvi
