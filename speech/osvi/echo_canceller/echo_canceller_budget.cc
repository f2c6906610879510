#include "speech/osvi/echo_canceller/echo_canceller_budget.h"

#include "speech/osvi/echo_canceller/fft_sizes.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"

namespace osvi {
namespace {

// Records are counted at fixed sizes no target exceeds, so that the estimate
// (and which configurations the caps accept) is the same on every target.
constexpr uint64_t kStreamRecordBytes = 2048;    // EchoCancellerData and EchoCancellerState
constexpr uint64_t kTransformRecordBytes = 256;  // per aligner size: two FftData, three states
constexpr uint64_t kSubbandRecordBytes = 96;     // per LPC bin: its SubbandEraserState
static_assert(sizeof(EchoCancellerData) + sizeof(EchoCancellerState) <= kStreamRecordBytes,
              "stream records");
static_assert(2 * sizeof(FftData) + 2 * sizeof(FftState) + sizeof(IfftState) <=
                  kTransformRecordBytes,
              "transform records");
static_assert(sizeof(SubbandEraserState) <= kSubbandRecordBytes, "subband records");

// kissfft's configuration of an n-point real transform: its records, the
// twiddles of the n/2-point complex transform, a work buffer and the
// real-split twiddles, all complex values of `complex_bytes`.
uint64_t RealTransformConfigBytes(uint64_t n, uint64_t complex_bytes) {
  return 512 + SatMul(complex_bytes, n / 2 * 5 / 2 + 1);
}

// The sizes the builders derive, as unsigned 64-bit values.
struct EchoCancellerSizes {
  uint64_t max_reference;
  uint64_t max_mixed;
  uint64_t signal_step;
  uint64_t ring;         // each of the stream's two rings
  uint64_t largest_fft;  // the aligner's N_max
  uint64_t num_ffts;     // one per power of two down to N_min
  uint64_t window;       // the eraser's window_size
  uint64_t sample_step;
  uint64_t eraser_fft;
  uint64_t bins;       // eraser_fft / 2
  uint64_t lpc;        // 1 for the LPC eraser
  uint64_t dimension;  // its correlations' lags
  uint64_t order;      // its predictor order
  uint64_t smoothing_passes;
};

uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

void AlignerSizes(uint32_t rate, const AlignerConfig* config, EchoCancellerSizes* sizes) {
  const uint32_t min_reference =
      static_cast<uint32_t>(EchoCancellerMsToSamples(config->min_reference_signal_ms, rate));
  const uint32_t min_mixed =
      static_cast<uint32_t>(EchoCancellerMsToSamples(config->min_mixed_signal_ms, rate));
  const uint32_t max_reference =
      static_cast<uint32_t>(EchoCancellerMsToSamples(config->max_reference_signal_ms, rate));
  const uint32_t max_mixed =
      static_cast<uint32_t>(EchoCancellerMsToSamples(config->max_mixed_signal_ms, rate));
  sizes->max_reference = max_reference;
  sizes->max_mixed = max_mixed;
  sizes->signal_step =
      static_cast<uint32_t>(EchoCancellerMsToSamples(config->signal_step_ms, rate));
  const uint32_t largest = SmallestPowerOfTwoAtLeast(max_reference + max_mixed - 1);
  const uint32_t smallest = SmallestPowerOfTwoAtLeast(min_reference + min_mixed - 1);
  const int32_t smallest_shift = BitLength(smallest) < 2 ? 2 : BitLength(smallest);
  sizes->largest_fft = largest;
  sizes->num_ffts = NonNegative(static_cast<int64_t>(BitLength(largest)) + 1 - smallest_shift);
}

void EraserSizes(uint32_t rate, const EraserConfig* config, EchoCancellerSizes* sizes) {
  const int64_t step = EraserSampleStep(rate, config->support_ms);
  sizes->sample_step = NonNegative(step);
  sizes->window = 2 * sizes->sample_step;
  sizes->eraser_fft =
      sizes->window == 0 ? 0 : SmallestPowerOfTwoAtLeast(static_cast<uint32_t>(sizes->window));
  sizes->bins = sizes->eraser_fft / 2;
  sizes->smoothing_passes = NonNegative(config->frequency_smoothing_iterations);
  sizes->lpc = config->eraser_type == kLpcEraser ? 1 : 0;
  if (sizes->lpc) {
    const SubbandEraserConfig& subband =
        config->additional_config.lpc_eraser_config.subband_eraser_config;
    sizes->dimension =
        NonNegative(static_cast<int64_t>(subband.cross_correlation_config.max_lag) + 1);
    sizes->order = NonNegative(subband.predictor_order);
  }
}

EchoCancellerSizes ComputeSizes(const EchoCancellerParams* params,
                                const EchoCancellerConfig* config) {
  EchoCancellerSizes sizes = {};
  const uint32_t rate = params->sample_rate;
  AlignerSizes(rate, &config->aligner_config, &sizes);
  EraserSizes(rate, &config->eraser_config, &sizes);
  const uint32_t reference = static_cast<uint32_t>(sizes.max_reference);
  const uint32_t ring = reference + static_cast<uint32_t>(EchoCancellerMsToSamples(
                                        config->sample_buffer_history_ms, rate));
  sizes.ring = ring > reference ? ring : reference;
  return sizes;
}

// The bit buffers and, per FFT size, two forward and one inverse 16-bit
// transform with their buffers and configurations.
uint64_t AlignerBytes(const EchoCancellerSizes& s) {
  uint64_t bytes = 4 * (s.max_reference + s.max_mixed);
  bytes = SatAdd(bytes, SatMul(s.num_ffts, kTransformRecordBytes));
  for (uint64_t i = 0; i < s.num_ffts && i < 64; ++i) {
    const uint64_t n = s.largest_fft >> i;
    const uint64_t buffers = 2 * n + 4 * (n / 2 + 1);
    bytes = SatAdd(bytes, 3 * (buffers + RealTransformConfigBytes(n, sizeof(ComplexInt16))));
  }
  return bytes;
}

// Windows, rings, bin arrays and three float transforms; for the LPC eraser
// one subband state per bin with its two correlations and predictor.
uint64_t EraserBytes(const EchoCancellerSizes& s) {
  const uint64_t w = s.window;
  const uint64_t f = s.eraser_fft;
  uint64_t bytes = SatMul(w, 2 + 2 * 2 * 2 + 2 + 2);  // window, two mirrored rings, two buffers
  bytes = SatAdd(bytes, SatMul(s.bins, sizeof(float) + sizeof(ComplexFloat)));
  const uint64_t transform =
      SatAdd(SatAdd(SatMul(f, sizeof(float)), SatMul(f / 2 + 1, sizeof(ComplexFloat))),
             RealTransformConfigBytes(f, sizeof(ComplexFloat)));
  bytes = SatAdd(bytes, SatMul(3, transform));
  if (s.lpc) {
    bytes = SatAdd(bytes, SatMul(w, sizeof(float)));
    const uint64_t per_bin =
        SatAdd(kSubbandRecordBytes, SatMul(4 * s.dimension + 2 * s.order, sizeof(ComplexFloat)));
    bytes = SatAdd(bytes, SatMul(s.bins, per_bin));
  }
  return bytes;
}

// One evaluation: fill both inputs, three transforms, the cross spectrum
// and the peak search, at the largest size.
uint64_t AlignerEvaluationWork(const EchoCancellerSizes& s) {
  const uint64_t n = s.largest_fft;
  return SatAdd(SatMul(3, TransformWork(n)), SatMul(n, 6));
}

// One eraser frame: windowing, three transforms, the erase of every bin and
// the overlap-add.
uint64_t EraserFrameWork(const EchoCancellerSizes& s) {
  uint64_t work = SatAdd(SatMul(s.window, 8), SatMul(3, TransformWork(s.eraser_fft)));
  uint64_t per_bin = 0;
  if (s.lpc) {
    // Two correlation updates over every lag, the prediction and the solve.
    per_bin = SatAdd(SatMul(16, s.dimension), SatAdd(SatMul(8, s.order), 64));
  } else {
    // The products, the smoothing passes over both arrays and the erase.
    per_bin = SatAdd(32, SatMul(8, s.smoothing_passes));
  }
  return SatAdd(work, SatMul(s.bins, per_bin));
}

// Steps of no samples never run: the build refuses them.
uint64_t PerSample(uint64_t work, uint64_t samples) {
  return samples == 0 ? 0 : work / samples + 1;
}

}  // namespace

ResourceBudget EchoCancellerBudget(const EchoCancellerParams* params,
                                   const EchoCancellerConfig* config) {
  const EchoCancellerSizes s = ComputeSizes(params, config);
  ResourceBudget budget;
  budget.bytes = SatAdd(SatAdd(kStreamRecordBytes, SatMul(s.ring, 2 * sizeof(int16_t))),
                        SatAdd(AlignerBytes(s), EraserBytes(s)));
  // Before the latch the aligner runs, after it the eraser: never both.
  const uint64_t evaluation = AlignerEvaluationWork(s);
  const uint64_t frame = EraserFrameWork(s);
  const uint64_t aligning = PerSample(evaluation, s.signal_step);
  const uint64_t erasing = PerSample(frame, s.sample_step);
  budget.work_per_sample = aligning > erasing ? aligning : erasing;
  budget.work_per_step = evaluation > frame ? evaluation : frame;
  return budget;
}

int EchoCancellerWithinCaps(const EchoCancellerParams* params, const EchoCancellerConfig* config) {
  const ResourceBudget budget = EchoCancellerBudget(params, config);
  return BudgetWithinCaps("Echo canceller", &budget, kMaxStateBytes);
}

}  // namespace osvi
