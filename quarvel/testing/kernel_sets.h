// Runs test code once per kernel set of the fast path: the portable twins
// always, the NEON forms where the build has them and the processor runs
// them (the ARM build under qemu), honouring the platform's NEON override.
#ifndef QUARVEL_TESTING_KERNEL_SETS_H_
#define QUARVEL_TESTING_KERNEL_SETS_H_

#include <string>
#include <vector>

#include "platform/neon_query.h"
#include "quarvel/pack_multiply_step.h"

namespace quarvel_testing {

// The sets this process can run.
inline std::vector<quarvel::KernelSet> AvailableKernelSets() {
  std::vector<quarvel::KernelSet> sets = {quarvel::KernelSet::kPortable};
#if OSVI_NEON_KERNELS
  const int forced = osvi_platform::NeonOverrideForTest();
  if (forced == 1 || (forced < 0 && osvi_platform::QueryNeon())) {
    sets.push_back(quarvel::KernelSet::kNeon);
  }
#endif
  return sets;
}

inline std::string KernelSetName(quarvel::KernelSet set) {
  return set == quarvel::KernelSet::kNeon ? "neon" : "portable";
}

// Makes the fast path take one kernel set while the object lives.
class ScopedKernelSet {
 public:
  explicit ScopedKernelSet(quarvel::KernelSet set)
      : saved_(osvi_platform::NeonOverrideForTest()) {
    osvi_platform::SetNeonOverrideForTest(set == quarvel::KernelSet::kNeon ? 1 : 0);
  }
  ~ScopedKernelSet() { osvi_platform::SetNeonOverrideForTest(saved_); }
  ScopedKernelSet(const ScopedKernelSet&) = delete;
  ScopedKernelSet& operator=(const ScopedKernelSet&) = delete;

 private:
  int saved_;
};

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTING_KERNEL_SETS_H_
