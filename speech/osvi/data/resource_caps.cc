/*
 * Checks an object's computed budget against its caps in a fixed order, bytes first, so a budget
 * over several caps reports just the first, and derives two of the figures compared.
 */
#include "speech/osvi/data/resource_caps.h"

#include <cstdio>

namespace osvi {

int BudgetWithinCaps(const char* object, const ResourceBudget* budget, uint64_t byte_cap) {
  // A total exactly at the cap passes.
  if (budget->bytes > byte_cap) {
    std::fprintf(stderr, "%s would hold %llu bytes, above the cap of %llu.\n", object,
                 static_cast<unsigned long long>(budget->bytes),
                 static_cast<unsigned long long>(byte_cap));
    return 0;
  }
  if (budget->work_per_sample > kMaxWorkPerSample) {
    std::fprintf(stderr, "%s would take %llu operations per input sample, above the cap of %llu.\n",
                 object, static_cast<unsigned long long>(budget->work_per_sample),
                 static_cast<unsigned long long>(kMaxWorkPerSample));
    return 0;
  }
  if (budget->work_per_step > kMaxWorkPerStep) {
    std::fprintf(stderr, "%s would take %llu operations in one step, above the cap of %llu.\n",
                 object, static_cast<unsigned long long>(budget->work_per_step),
                 static_cast<unsigned long long>(kMaxWorkPerStep));
    return 0;
  }
  return 1;
}

uint64_t ModelDataByteCap(uint64_t model_bytes) {
  // A 1 MiB model gets 8 + 16 = 24 MiB.
  return SatAdd(SatMul(model_bytes, kModelDataBytesPerModelByte), kModelDataAllowanceBytes);
}

uint64_t TransformWork(uint64_t n) {
  // Rounds the logarithm up: 512 gives 9 and 513 gives 10. Stopping at 64 keeps the shift defined
  // for n above 2^63.
  uint64_t log2n = 0;
  while (log2n < 64 && (uint64_t{1} << log2n) < n) ++log2n;
  return SatMul(n, log2n == 0 ? 1 : log2n);
}

}  // namespace osvi
