/*
 * Derives one NEON answer from the CPU family and feature bits, and stores a process-wide override
 * beside it that QueryNeon itself does not consult.
 */
#include "platform/neon_query.h"

#include <atomic>

#include "platform/cpu_features.h"

namespace osvi_platform {
namespace {
std::atomic<int> g_override{-1};
}  // namespace

bool QueryNeon() {
  const uint64_t wanted = ANDROID_CPU_ARM_FEATURE_ARMv7 | ANDROID_CPU_ARM_FEATURE_NEON;
  // Both bits must be set, hence the comparison with the whole mask.
  return android_getCpuFamily() == ANDROID_CPU_FAMILY_ARM &&
         (android_getCpuFeatures() & wanted) == wanted;
}

int NeonOverrideForTest() { return g_override.load(std::memory_order_relaxed); }

bool SetNeonOverrideForTest(int value) {
  if (value == 1 && !QueryNeon()) return false;
  if (value < -1 || value > 1) return false;
  g_override.store(value, std::memory_order_relaxed);
  return true;
}

}  // namespace osvi_platform
