// The front end's per-object state: the sample framer, the transform
// buffers, the filter-bank accumulators, the feature history, the noise
// estimates, the automatic gain control and the signal-power history. Built
// once per recognizer or endpointer in its arena; nothing is allocated while
// frames are produced.
#ifndef OSVI_FRONTEND_FRONTEND_STATE_H_
#define OSVI_FRONTEND_FRONTEND_STATE_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/math/fft.h"
#include "speech/osvi/frontend/frontend_data.h"

namespace osvi {

struct SpectralSubtractionState {
  uint16_t num_channels;     // 0 when spectral subtraction is off
  uint32_t* noise_estimate;  // num_channels values, smoothing_bits fraction bits
};

// The time-domain automatic gain control (auto_gain_control.h). Levels are
// absolute sample values, gains Q9.
struct AutoGainControlState {
  int32_t signal_mean;       // running peak level of speech chunks
  uint32_t signal_variance;  // its variance (level squared)
  int32_t noise_mean;        // running peak level of background chunks
  uint32_t noise_variance;
  uint32_t gain_target;      // where the ramp is heading
  int32_t gain_current;      // applied to the delayed samples
  int32_t use_emergency_gain_decay;  // 1: ramp five times faster
  uint16_t chunk_max_level;  // peak of the current chunk
  int32_t init_done;         // 1 once a loud chunk seeded the estimates
  uint32_t chunk_index;      // samples counted in the current chunk
  CircularBuffer* lookahead_cb;  // delay line of buffer_samples
  uint32_t sample_cache_size;
  int16_t* sample_cache;  // the delayed block being gained
  uint32_t chunk_index_modulo_counter;  // samples since the last ramp step
};

struct FrontendState {
  CircularBuffer* framer_cb;  // mirrored ring of input samples
  FftState fft_state;
  int32_t filterbank_work_size;  // num_channels
  uint64_t* filterbank_work;     // channel energies, one preceding element
  int8_t filterbank_work_preceding_elements;
  CircularBuffer* stacker_cb;  // feature history, num_channels values a frame
  int32_t stacker_has_first_frame;
  int64_t frame_index;  // frames consumed since the last reset
  SpectralSubtractionState spectral_subtraction_state;
  AutoGainControlState auto_gain_control_state;
  Int32CircularBuffer* signal_power_cb;  // mean square per frame, two seconds
};

// Builds a state for `data` into `state` (or a new record when null) and
// resets it. `extra_frames` is the number of frames the feature history holds
// beyond one stacked window (history for rewinding). Returns null with a
// line on standard error when extra_frames is negative, a ring would be
// empty or too large, or the arena fails.
FrontendState* AllocFrontendState(int32_t extra_frames, const FrontendData* data,
                                  FrontendState* state, MemoryArena* arena);

// Back to the state right after creation; sizes are kept.
void ResetFrontendState(FrontendState* state);

}  // namespace osvi

#endif  // OSVI_FRONTEND_FRONTEND_STATE_H_
