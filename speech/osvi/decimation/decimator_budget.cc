#include "speech/osvi/decimation/decimator_budget.h"

namespace osvi {
namespace {

// The records, counted at a size no target exceeds so that the caps accept
// the same buffers everywhere.
constexpr uint64_t kRecordBytes = 512;
static_assert(sizeof(DecimatorState) + sizeof(Resampler24kState) + sizeof(Resampler44kState) +
                      sizeof(Resampler48kState) + sizeof(FractionStageState) <=
                  kRecordBytes,
              "decimator records");

// Taps per input sample: the largest filter of the fixed modes is 17 taps
// every 3 samples; a cascade's fractional stage takes up to 7 taps per
// sample and its halving stages 5 taps per output, on ever fewer samples.
constexpr uint64_t kWorkPerSample = 16;

// Staging of the cascade, or the 44100 -> 16000 pre-filter outputs.
uint64_t BufferBytes(const DecimatorData* data, uint64_t pass) {
  switch (data->mode) {
    case kDecimate44100To16000:
      return 4 * (pass < 6 ? 6 : pass);
    case kDecimateCascade: {
      const uint64_t stages = static_cast<uint64_t>(CascadeStageCount(data));
      return 2 * (pass + 8 * (stages == 0 ? 0 : stages - 1)) +
             sizeof(HalvingStageState) *
                 static_cast<uint64_t>(data->halvings < 0 ? 0 : data->halvings);
    }
    default:
      return 0;
  }
}

}  // namespace

ResourceBudget DecimatorBudget(const DecimatorData* data, int32_t ideal_buffer_size) {
  const uint64_t pass = ideal_buffer_size < 0 ? 0 : static_cast<uint64_t>(ideal_buffer_size);
  ResourceBudget budget;
  budget.bytes = kRecordBytes + BufferBytes(data, pass);
  budget.work_per_sample = kWorkPerSample;
  budget.work_per_step = kWorkPerSample;
  return budget;
}

int DecimatorWithinCaps(const DecimatorData* data, int32_t ideal_buffer_size) {
  const ResourceBudget budget = DecimatorBudget(data, ideal_buffer_size);
  return BudgetWithinCaps("Decimator", &budget, kMaxStateBytes);
}

}  // namespace osvi
