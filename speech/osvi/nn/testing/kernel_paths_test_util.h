// Runs test code once per kernel set: the portable kernels always, the NEON
// kernels where the processor has them (under qemu-arm in the ARM build).
#ifndef OSVI_NN_TESTING_KERNEL_PATHS_TEST_UTIL_H_
#define OSVI_NN_TESTING_KERNEL_PATHS_TEST_UTIL_H_

#include <vector>

#include "gtest/gtest.h"
#include "platform/neon_query.h"
#include "speech/osvi/nn/neon_choice.h"

namespace osvi_nn_testing {

// The kernel sets this process can run: 0 (portable) and, with NEON, 1.
inline std::vector<int> AvailableKernelSets() {
  std::vector<int> sets = {0};
  if (osvi::kNeonKernelsBuilt && osvi_platform::QueryNeon()) sets.push_back(1);
  return sets;
}

// Forces one kernel set for the life of the object.
class ScopedKernelSet {
 public:
  explicit ScopedKernelSet(int set) {
    EXPECT_TRUE(osvi_platform::SetNeonOverrideForTest(set));
    EXPECT_EQ(osvi::CpuHasNeon(), set == 1);
  }
  ~ScopedKernelSet() { osvi_platform::SetNeonOverrideForTest(-1); }
  ScopedKernelSet(const ScopedKernelSet&) = delete;
  ScopedKernelSet& operator=(const ScopedKernelSet&) = delete;
};

}  // namespace osvi_nn_testing

#endif  // OSVI_NN_TESTING_KERNEL_PATHS_TEST_UTIL_H_
