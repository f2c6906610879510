/*
 * Sizes a front end's rings and arrays from its FrontendData, takes their memory from one arena
 * and puts them in their starting condition. AllocFrontendState works through the buffers group by
 * group, returns null at the first failure and ends in ResetFrontendState, so a new state and a
 * reset one start alike. The reset uses the ring pointers untested and therefore needs a state
 * whose allocation succeeded. Sizes and capacities are set once, at allocation, and survive the
 * reset.
 */
#include "speech/osvi/frontend/frontend_state.h"

#include <stdio.h>
#include <string.h>

namespace osvi {

namespace {

// Reset values of the gain control's estimates: a variance of about 2^30 /
// 1000 until the first loud chunk seeds them, unit gain in Q9.
constexpr uint32_t kInitialVariance = 1073741;
constexpr int32_t kUnitGain = 512;

// Capacity and preceding count go into the record before AllocCircularBuffer, which is handed no
// other dimensions. size may be smaller than capacity: the framer asks for b in 2b slots, while
// the other callers pass one number for both.
CircularBuffer* AllocRing(uint32_t size, uint32_t capacity, int8_t preceding,
                          MemoryArena* arena) {
  CircularBuffer* ring =
      static_cast<CircularBuffer*>(ArenaAlloc(arena, 16, sizeof(CircularBuffer), /*zero=*/1));
  if (ring == nullptr) return nullptr;
  ring->capacity = capacity;
  ring->preceding = preceding;
  if (!AllocCircularBuffer(ring, arena)) return nullptr;
  ResetCircularBuffer(ring);
  ring->size = size;
  return ring;
}

// The framer holds whole steps covering one frame, mirrored: b samples in
// 2b slots, one zeroed slot in front.
bool AllocFramer(const FrontendData* data, FrontendState* state, MemoryArena* arena) {
  const int64_t step = data->frame_step;
  // The frame is rounded up to whole steps: 400 samples with a step of 160 give 559 / 160 = 3
  // steps, so b = 480 and the capacity is 960. The sums stay in 64 bits so that 2 * b can be
  // compared with INT32_MAX before it is narrowed.
  const int64_t steps = (data->frame_size + step - 1) / step;
  const int64_t b = step * steps;
  if (step <= 0 || b < data->frame_size || 2 * b > INT32_MAX) {
    fprintf(stderr, "Frontend framer of %lld samples cannot be built.\n", static_cast<long long>(b));
    return false;
  }
  state->framer_cb = AllocRing(static_cast<uint32_t>(b), static_cast<uint32_t>(2 * b), 1, arena);
  return state->framer_cb != nullptr;
}

// One stacked window plus the history kept for rewinding.
bool AllocStacker(int32_t extra_frames, const FrontendData* data, FrontendState* state,
                  MemoryArena* arena) {
  const int64_t channels = data->filterbank_data.num_channels;
  // Five stacked frames of 40 channels with 10 extra frames make 200 + 400 = 600 values. The
  // window itself must hold at least one frame of channels.
  const int64_t size = static_cast<int64_t>(data->stacker_out_frame_size) + extra_frames * channels;
  if (extra_frames < 0 || channels < 1 || data->stacker_out_frame_size < channels ||
      size > INT32_MAX) {
    fprintf(stderr, "Frontend feature history of %d extra frames cannot be built.\n",
            extra_frames);
    return false;
  }
  state->stacker_cb = AllocRing(static_cast<uint32_t>(size), static_cast<uint32_t>(size), 0, arena);
  return state->stacker_cb != nullptr;
}

// With the control disabled n is 0, yet the ring record is still created, because ResetGainControl
// resets it in either case.
bool AllocGainControl(const AutoGainControlData* data, AutoGainControlState* agc,
                      MemoryArena* arena) {
  const uint32_t n = data->enabled ? data->buffer_samples : 0;
  agc->lookahead_cb = AllocRing(n, n, 0, arena);
  agc->sample_cache_size = n;
  return agc->lookahead_cb != nullptr &&
         AllocArrayOf(0, n, 1, 16, &agc->sample_cache, arena);
}

bool AllocSignalPower(const FrontendData* data, FrontendState* state, MemoryArena* arena) {
  // The sign is tested first so that the cast to unsigned is meaningful. A step longer than
  // kMaxFrameStepMs would make the division below yield zero slots; one of exactly that length
  // still gets a single slot.
  if (data->frame_step_ms <= 0 || static_cast<uint32_t>(data->frame_step_ms) > kMaxFrameStepMs) {
    fprintf(stderr, "Frontend frame_step_ms %d leaves no signal-power history.\n",
            data->frame_step_ms);
    return false;
  }
  Int32CircularBuffer* ring = static_cast<Int32CircularBuffer*>(
      ArenaAlloc(arena, 16, sizeof(Int32CircularBuffer), /*zero=*/1));
  if (ring == nullptr) return false;
  ring->size = ring->capacity = kMaxFrameStepMs / static_cast<uint32_t>(data->frame_step_ms);
  if (!AllocInt32CircularBuffer(ring, arena)) return false;
  ResetInt32CircularBuffer(ring);
  state->signal_power_cb = ring;
  return true;
}

void ResetGainControl(AutoGainControlState* agc) {
  agc->signal_mean = 0;
  agc->signal_variance = kInitialVariance;
  agc->noise_mean = 0;
  agc->noise_variance = kInitialVariance;
  // Target and current gain start equal, so no ramp is pending after a reset.
  agc->gain_target = kUnitGain;
  agc->gain_current = kUnitGain;
  agc->use_emergency_gain_decay = 0;
  agc->chunk_max_level = 0;
  agc->init_done = 0;
  agc->chunk_index = 0;
  ResetCircularBuffer(agc->lookahead_cb);
  if (agc->sample_cache_size > 0) {
    memset(agc->sample_cache, 0, agc->sample_cache_size * sizeof(int16_t));
  }
  agc->chunk_index_modulo_counter = 0;
}

}  // namespace

FrontendState* AllocFrontendState(int32_t extra_frames, const FrontendData* data,
                                  FrontendState* state, MemoryArena* arena) {
  if (state == nullptr) {
    state = static_cast<FrontendState*>(ArenaAlloc(arena, 16, sizeof(FrontendState), /*zero=*/1));
    if (state == nullptr) {
      fprintf(stderr, "Failed to alloc FrontendState.\n");
      return nullptr;
    }
  } else {
    // A caller's record may hold old pointers. They are dropped without being freed, since the
    // buffers belong to an arena.
    memset(state, 0, sizeof(*state));
  }
  const int32_t channels = data->filterbank_data.num_channels;
  if (!AllocFramer(data, state, arena) || !AllocStacker(extra_frames, data, state, arena)) {
    return nullptr;
  }
  state->filterbank_work_preceding_elements = 1;
  state->filterbank_work_size = channels;
  if (!AllocArrayOf(1, channels, 1, 16, &state->filterbank_work, arena) ||
      InitFftState(&data->fft_data, &state->fft_state, arena) == nullptr) {
    fprintf(stderr, "Failed to alloc FrontendState buffers.\n");
    return nullptr;
  }
  SpectralSubtractionState* subtraction = &state->spectral_subtraction_state;
  // Only -1 switches subtraction off; another negative value, such as -3, still gets one estimate
  // per channel.
  subtraction->num_channels =
      data->spectral_subtraction_data.smoothing_bits == -1 ? 0 : static_cast<uint16_t>(channels);
  if (!AllocArrayOf(0, subtraction->num_channels, 1, 16, &subtraction->noise_estimate, arena) ||
      !AllocGainControl(&data->auto_gain_control_data, &state->auto_gain_control_state, arena) ||
      !AllocSignalPower(data, state, arena)) {
    fprintf(stderr, "Failed to alloc FrontendState buffers.\n");
    return nullptr;
  }
  ResetFrontendState(state);
  return state;
}

void ResetFrontendState(FrontendState* state) {
  ResetCircularBuffer(state->framer_cb);
  ResetFftState(&state->fft_state);
  // filterbank_work points past its preceding element, so the clearing starts one word earlier: 40
  // channels clear 41 words, work[-1] to work[39].
  memset(state->filterbank_work - state->filterbank_work_preceding_elements, 0,
         (state->filterbank_work_size + state->filterbank_work_preceding_elements) *
             sizeof(uint64_t));
  ResetCircularBuffer(state->stacker_cb);
  state->stacker_has_first_frame = 0;
  state->frame_index = 0;
  SpectralSubtractionState* subtraction = &state->spectral_subtraction_state;
  if (subtraction->num_channels > 0) {
    memset(subtraction->noise_estimate, 0, subtraction->num_channels * sizeof(uint32_t));
  }
  ResetGainControl(&state->auto_gain_control_state);
  ResetInt32CircularBuffer(state->signal_power_cb);
}

}  // namespace osvi
