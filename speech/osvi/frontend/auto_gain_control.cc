#include "speech/osvi/frontend/auto_gain_control.h"

#include "speech/osvi/math/int_arith.h"
#include "speech/osvi/math/integer_sqrt.h"

namespace osvi {

namespace {

// Full scale times unit gain: gain (Q9) times level above this clips.
constexpr uint32_t kFullScale = 1u << 24;
// Chunks whose peak times this stays at or below 32768 (peak <= 163) are
// too quiet to seed the estimates.
constexpr uint32_t kSeedFactor = 200;
constexpr uint32_t kVarianceFloorLimit = 1u << 28;
constexpr int32_t kUnitGain = 512;

uint32_t AbsSample(int16_t s) { return s < 0 ? 0u - static_cast<uint32_t>(s) : s; }

// variance = (variance / 3) * 2 + d^2 / 3, d a signed 16-bit difference.
uint32_t UpdateVariance(uint32_t variance, int32_t difference) {
  const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(difference)));
  const uint32_t d2 = static_cast<uint32_t>(d * d);
  return (variance / 3) * 2 + d2 / 3;
}

// Moves a mean toward the level: (mean * a + level * b) >> 9, unsigned.
int32_t BlendMean(int32_t mean, uint32_t level, uint32_t a, uint32_t b) {
  return static_cast<int32_t>((static_cast<uint32_t>(mean) * a + level * b) >> 9);
}

void UpdateEstimates(uint32_t level, AutoGainControlState* state) {
  const int32_t s = state->signal_mean;
  const int32_t n = state->noise_mean;
  const int32_t l = static_cast<int32_t>(level);
  const int32_t ds = l - s;
  const int32_t dn = l - n;
  if (s < l) {
    state->signal_mean = BlendMean(s, level, 256, 256);
    state->signal_variance = UpdateVariance(state->signal_variance, ds);
  } else if (l < n) {
    state->noise_mean = BlendMean(n, level, 256, 256);
    state->noise_variance = UpdateVariance(state->noise_variance, dn);
  } else {
    // Between the two: the estimate the level is closer to, in units of
    // its own variance, moves.
    const int32_t ds16 = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(ds)));
    const int32_t dn16 = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(dn)));
    const uint32_t ds2 = static_cast<uint32_t>(ds16 * ds16);
    const uint32_t dn2 = static_cast<uint32_t>(dn16 * dn16);
    if (ds2 / state->signal_variance < dn2 / state->noise_variance) {
      state->signal_mean = BlendMean(s, level, 427, 85);
      state->signal_variance = UpdateVariance(state->signal_variance, ds);
    } else {
      state->noise_mean = BlendMean(n, level, 427, 85);
      state->noise_variance = UpdateVariance(state->noise_variance, dn);
    }
  }
  uint32_t floor = (state->signal_variance / 2 + state->noise_variance / 2) / 32;
  if (floor < 1) floor = 1;
  if (state->signal_variance < kVarianceFloorLimit) state->signal_variance += floor;
  if (state->noise_variance < kVarianceFloorLimit) state->noise_variance += floor;
}

void UpdateTarget(const AutoGainControlData* data, uint32_t level, AutoGainControlState* state) {
  const int64_t sd_s = Sqrt32(state->signal_variance);
  const int64_t sd_n = Sqrt32(state->noise_variance);
  const int64_t s = state->signal_mean;
  const int64_t n = state->noise_mean;
  int64_t target;
  if (s - sd_s < n + sd_n) {
    // The level bands overlap: aim the noise band max_snr below full scale.
    const int64_t low = n + sd_n < s + sd_s ? n + sd_n : s + sd_s;
    const int64_t divisor = low * static_cast<uint16_t>(data->max_snr);
    target = divisor != 0 ? kFullScale / divisor : data->max_noise_gain;
    if (target > data->max_noise_gain) target = data->max_noise_gain;
  } else {
    // Bring the signal band to four fifths of full scale.
    target = (4 * (kFullScale / (s + sd_s))) / 5;
    if (target > data->max_signal_gain) target = data->max_signal_gain;
  }
  if (target < kUnitGain) {
    target = kUnitGain;  // the control never attenuates
  } else if (static_cast<int64_t>(level) * target > kFullScale) {
    target = kFullScale / level;
  }
  state->gain_target = static_cast<uint32_t>(target);
}

}  // namespace

void AutoGainControlUpdateChunk(const AutoGainControlData* data, AutoGainControlState* state) {
  const uint32_t level = state->chunk_max_level;
  if (!state->init_done && level * kSeedFactor > 32768) {
    state->signal_mean = state->noise_mean = static_cast<int32_t>(level);
    state->signal_variance = state->noise_variance = level * level;
    state->init_done = 1;
  }
  if (level == 0) return;
  UpdateEstimates(level, state);
  UpdateTarget(data, level, state);
  state->use_emergency_gain_decay =
      static_cast<int64_t>(state->gain_current) * level > kFullScale ? 1 : 0;
}

namespace {

// One sample: s the newest input, c the delayed sample the gain applies to.
int16_t ProcessSample(int16_t s, int16_t c, const AutoGainControlData* data,
                      AutoGainControlState* state) {
  const uint32_t level = AbsSample(s);
  if (level > state->chunk_max_level) state->chunk_max_level = static_cast<uint16_t>(level);
  ++state->chunk_index;
  ++state->chunk_index_modulo_counter;
  const bool ramp_step = state->chunk_index_modulo_counter == data->ramp_step_samples;
  // A chunk ends only on a ramp step.
  if (ramp_step && state->chunk_index == data->num_samples_in_chunk) {
    AutoGainControlUpdateChunk(data, state);
    state->chunk_index = 0;
    state->chunk_max_level = 0;
  }
  // Look-ahead limit: this sample would clip once it leaves the delay line.
  if (level * static_cast<uint32_t>(state->gain_current) > kFullScale) {
    state->use_emergency_gain_decay = 1;
    const uint32_t cap = (4 * (kFullScale / level)) / 5;
    if (cap < state->gain_target) state->gain_target = cap;
  }
  if (ramp_step) {
    state->chunk_index_modulo_counter = 0;
    const int32_t k = state->use_emergency_gain_decay ? 5 : 1;
    const int32_t distance =
        WrapSub32(static_cast<int32_t>(state->gain_target), state->gain_current);
    const int32_t step =
        WrapMul32(WrapMul32(k, static_cast<int32_t>(data->ramp_step_samples)), distance);
    // The chunk length (sample_rate / 10, positive when enabled) fits int32.
    const int32_t chunk = static_cast<int32_t>(data->num_samples_in_chunk);
    state->gain_current = WrapAdd32(state->gain_current, step / chunk);
  }
  const int32_t gained = ShiftRightArith32(WrapMul32(state->gain_current, c), 9);
  return SaturateInt16(gained);
}

}  // namespace

void AutoGainControlProcess(const int16_t* samples, uint32_t count,
                            const AutoGainControlData* data, AutoGainControlState* state,
                            CircularBuffer* framer_cb) {
  if (!data->enabled) {
    CircularBufferWriteMirrored(framer_cb, samples, count);
    return;
  }
  CircularBuffer* lookahead = state->lookahead_cb;
  if (lookahead->empty) {
    // First call after a reset: the delay line is full of the zeros it
    // holds, so the output lags by exactly buffer_samples.
    lookahead->write = (lookahead->write + data->buffer_samples) % lookahead->size;
    lookahead->empty = 0;
  }
  int16_t* cache = state->sample_cache;
  while (count > 0) {
    const uint32_t m = count < state->sample_cache_size ? count : state->sample_cache_size;
    CircularBufferRead(lookahead, m, cache);
    CircularBufferWrite(lookahead, samples, m);
    for (uint32_t j = 0; j < m; ++j) cache[j] = ProcessSample(samples[j], cache[j], data, state);
    CircularBufferWriteMirrored(framer_cb, cache, m);
    samples += m;
    count -= m;
  }
}

}  // namespace osvi
