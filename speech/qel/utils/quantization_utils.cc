// Compiled twice: as the plain build and, as a generated copy, as the NEON
// build (build_namespace.h). Both copies behave identically.
#include "speech/qel/utils/quantization_utils.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "speech/qel/utils/build_namespace.h"
#include "speech/qel/utils/matrix_ops.h"
#include "speech/qel/utils/quantization_params.h"
#include "speech/qel/utils/saturating_convert.h"
#include "speech/qel/utils/scratch_buffer.h"

namespace qel {
QEL_BEGIN_BUILD_NAMESPACE

namespace {

// The n values of one batch entry as the reductions see them: n rows of one
// column.
MatrixView EntryView(const float* entry, int n) {
  return MatrixView{const_cast<float*>(entry), 1, n, 0, 0, 1, n};
}

// `count` x percentile / 100 in float, truncated toward zero.
int PercentileShare(int count, float percentile) {
  return SaturatingFloatToInt32(static_cast<float>(count) * percentile / 100.0f);
}

// The smallest and largest value over the active entries; (FLT_MAX,
// -FLT_MAX) when none is active.
void FullRange(const float* data, int n, int batch_size, const int32_t* active, float* batch_min,
               float* batch_max) {
  *batch_min = FLT_MAX;
  *batch_max = -FLT_MAX;
  for (int b = 0; b < batch_size; ++b) {
    if (active[b] == 0) continue;
    const MatrixView entry = EntryView(data + static_cast<ptrdiff_t>(b) * n, n);
    const float entry_min = MatrixMin(&entry);
    const float entry_max = MatrixMax(&entry);
    if (*batch_min > entry_min) *batch_min = entry_min;
    if (*batch_max < entry_max) *batch_max = entry_max;
  }
}

// A value's distance from the centre of the batch.
struct Deviation {
  bool negative;
  float magnitude;
  float Signed() const { return negative ? -magnitude : magnitude; }
};

// Ascending magnitudes. A NaN magnitude (from a NaN value) sorts after every
// number, so that the order stays a strict weak ordering for std::sort.
bool SmallerMagnitude(const Deviation& a, const Deviation& b) {
  return a.magnitude < b.magnitude || (!std::isnan(a.magnitude) && std::isnan(b.magnitude));
}

// The range of the `percentile` share of the active values nearest to the
// centre (the mean of the active entries' means).
void TrimmedRange(const float* data, int n, int batch_size, const int32_t* active, float percentile,
                  float* batch_min, float* batch_max) {
  float centre = 0.0f;
  int active_entries = 0;
  for (int b = 0; b < batch_size; ++b) {
    if (active[b] == 0) continue;
    const MatrixView entry = EntryView(data + static_cast<ptrdiff_t>(b) * n, n);
    const float mean = MatrixMean(&entry);
    ++active_entries;
    centre = (mean + static_cast<float>(active_entries - 1) * centre) /
             static_cast<float>(active_entries);
  }
  if (active_entries == 0) {
    // No value to start from: the answer of the full range over no entry.
    *batch_min = FLT_MAX;
    *batch_max = -FLT_MAX;
    return;
  }
  const int count = active_entries * n;
  ScratchArray<Deviation> deviations(static_cast<size_t>(count));
  int next = 0;
  for (int b = 0; b < batch_size; ++b) {
    if (active[b] == 0) continue;
    const float* entry = data + static_cast<ptrdiff_t>(b) * n;
    for (int i = 0; i < n; ++i) {
      const float d = entry[i] - centre;
      deviations[next++] = Deviation{d < 0.0f, std::fabs(d)};
    }
  }
  std::sort(deviations.get(), deviations.get() + count, SmallerMagnitude);
  // The float share can round above the count (from 10737419 values at a
  // percentile of 100); no more values than there are.
  const int share = std::min(PercentileShare(count, percentile), count);
  float low = deviations[0].Signed();
  float high = low;
  for (int i = 1; i < share; ++i) {
    const float d = deviations[i].Signed();
    if (d < low) {
      low = d;
    } else if (d > high) {
      high = d;
    }
  }
  *batch_min = centre + low;
  *batch_max = high + centre;
}

}  // namespace

void QuantizeToUint8(const float* values, int count, uint8_t* out, float min, float max) {
  if (count <= 0) return;
  const QuantizationParams q = QuantizationParamsForRange(min, max);
  const float offset = static_cast<float>(q.offset);
  for (int i = 0; i < count; ++i) {
    const int32_t v = SaturatingFloatToInt32(roundf(values[i] * q.scale) - offset);
    out[i] = static_cast<uint8_t>(v <= 0 ? 0 : (v >= 255 ? 255 : v));
  }
}

void DequantizeFromUint8(const uint8_t* in, int count, float min, float max, float* out) {
  if (count <= 0) return;
  const QuantizationParams q = QuantizationParamsForRange(min, max);
  for (int i = 0; i < count; ++i) {
    // A saturated offset plus a byte wraps like the 32-bit sum it stands for.
    const int32_t level =
        static_cast<int32_t>(static_cast<uint32_t>(q.offset) + static_cast<uint32_t>(in[i]));
    out[i] = static_cast<float>(level) / q.scale;
  }
}

void PercentileRange(const float* data, int size, float percentile_in_range, int batch_size,
                     const int32_t* active, uint8_t* out, float* batch_min, float* batch_max) {
  CHECK(batch_size > 0);
  CHECK(size % batch_size == 0);
  CHECK(size > 0);
  CHECK(percentile_in_range > 0);
  CHECK(percentile_in_range <= 100);
  CHECK(batch_size > 0);
  const int n = size / batch_size;
  if (PercentileShare(size, percentile_in_range) == size) {
    FullRange(data, n, batch_size, active, batch_min, batch_max);
  } else {
    TrimmedRange(data, n, batch_size, active, percentile_in_range, batch_min, batch_max);
  }
  for (int b = 0; b < batch_size; ++b) {
    uint8_t* entry_out = out + static_cast<ptrdiff_t>(b) * n;
    if (active[b] != 0) {
      QuantizeToUint8(data + static_cast<ptrdiff_t>(b) * n, n, entry_out, *batch_min, *batch_max);
    } else {
      std::memset(entry_out, 0, static_cast<size_t>(n));
    }
  }
}

QEL_END_BUILD_NAMESPACE
}  // namespace qel
