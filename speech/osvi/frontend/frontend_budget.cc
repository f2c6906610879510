/*
 * Estimates the memory of a front-end state and the work of its frames from the built data alone,
 * without allocating anything. Sizes pass through NonNegative before entering the sums, and a zero
 * step contributes nothing instead of dividing by zero. The per-sample figure spreads
 * FrontendFrameWork over a frame step.
 */
#include "speech/osvi/frontend/frontend_budget.h"

#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/math/circular_buffer.h"

namespace osvi {
namespace {

// The rings' records, counted at a size no target exceeds.
constexpr uint64_t kRingRecordBytes = 4 * 64;
static_assert(3 * sizeof(CircularBuffer) + sizeof(Int32CircularBuffer) <= kRingRecordBytes,
              "front-end ring records");

// kissfft's configuration of an n-point int16 real transform.
uint64_t TransformConfigBytes(uint64_t n) { return 512 + 4 * (n / 2 * 5 / 2 + 1); }

// Without the clamp, a negative size would become a huge unsigned number.
uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

uint64_t Channels(const FrontendData* data) {
  return NonNegative(data->filterbank_data.num_channels);
}

}  // namespace

uint64_t FrontendStateBytes(const FrontendData* data, int32_t extra_frames) {
  const uint64_t step = NonNegative(data->frame_step);
  const uint64_t frame = NonNegative(data->frame_size);
  // Rounds the frame up to whole steps: a frame of 400 with a step of 160 counts as 480 samples,
  // and the mirrored framer then takes 2 * (2 * 480 + 1) = 1922 bytes.
  const uint64_t framer = step == 0 ? 0 : (frame + step - 1) / step * step;
  const uint64_t n = NonNegative(data->fft_data.fft_size);
  const uint64_t channels = Channels(data);
  uint64_t bytes = kRingRecordBytes;
  bytes = SatAdd(bytes, 2 * (2 * framer + 1));                               // mirrored framer
  bytes = SatAdd(bytes, 2 * n + 4 * (n / 2 + 1) + TransformConfigBytes(n));  // transform
  // One 64-bit sum per channel, plus one for the extra channel that closes the last triangle.
  bytes = SatAdd(bytes, 8 * (channels + 1));                                 // filter bank sums
  bytes = SatAdd(bytes, 4 * channels);                                       // noise estimates
  // A negative extra_frames counts as none.
  const uint64_t history = SatAdd(NonNegative(data->stacker_out_frame_size),
                                  SatMul(NonNegative(extra_frames), channels));
  bytes = SatAdd(bytes, SatMul(history, 2));  // feature history
  const AutoGainControlData& agc = data->auto_gain_control_data;
  if (agc.enabled) bytes = SatAdd(bytes, SatMul(agc.buffer_samples, 2 * 2));  // delay line, cache
  const uint64_t step_ms = NonNegative(data->frame_step_ms);
  bytes = SatAdd(bytes, 4 * (step_ms == 0 ? 0 : kMaxFrameStepMs / step_ms));  // signal powers
  return bytes;
}

uint64_t FrontendFrameWork(const FrontendData* data) {
  const uint64_t frame = NonNegative(data->frame_size);
  const uint64_t n = NonNegative(data->fft_data.fft_size);
  const uint64_t weights = NonNegative(data->filterbank_data.num_weights);
  uint64_t work = SatAdd(SatMul(frame, 4), TransformWork(n));  // power, window, scale
  // The weights count twice because each bin has both a weight and an unweight.
  work = SatAdd(work, SatAdd(SatMul(n / 2 + 1, 2), SatMul(weights, 2)));
  return SatAdd(work, SatMul(Channels(data), 16));
}

uint64_t FrontendWorkPerSample(const FrontendData* data) {
  const uint64_t step = NonNegative(data->frame_step);
  // A frame falls due every step samples, and the added 1 covers the remainder of the division:
  // 50000 units over 160 samples give 312 + 1.
  const uint64_t frames = step == 0 ? 0 : FrontendFrameWork(data) / step + 1;
  return SatAdd(frames, 8);  // the gain control's look-ahead and ramp
}

uint64_t FrontendFirstFrameWork(const FrontendData* data) {
  // Matches the copy loop in FrontendFinishFrame: a left context of 2 with 40 channels writes 80
  // values.
  return SatMul(NonNegative(data->stacker_left_context), Channels(data));
}

}  // namespace osvi
