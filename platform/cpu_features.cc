/*
 * Reports the processor family fixed at compile time and, on 32-bit ARM Linux, the feature bits
 * read at run time from the auxiliary vector.
 */
#include "platform/cpu_features.h"

#if defined(__arm__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace {

#if defined(__arm__) && defined(__linux__)
// Bits of AT_HWCAP on 32-bit ARM Linux.
constexpr unsigned long kHwcapNeon = 1ul << 12;
constexpr unsigned long kHwcapVfpv3 = 1ul << 13;
#endif

}  // namespace

extern "C" AndroidCpuFamily android_getCpuFamily(void) {
#if defined(__arm__)
  return ANDROID_CPU_FAMILY_ARM;
#elif defined(__aarch64__)
  return ANDROID_CPU_FAMILY_ARM64;
#elif defined(__x86_64__)
  return ANDROID_CPU_FAMILY_X86_64;
#elif defined(__i386__)
  return ANDROID_CPU_FAMILY_X86;
#else
  return ANDROID_CPU_FAMILY_UNKNOWN;
#endif
}

extern "C" uint64_t android_getCpuFeatures(void) {
#if defined(__arm__) && defined(__linux__)
  // An armhf build only runs on ARMv7 or later.
  uint64_t features = ANDROID_CPU_ARM_FEATURE_ARMv7;
  // The hardware bits sit at other positions than the feature flags, so each is translated: hwcap
  // bit 12 comes out as feature value 4.
  unsigned long hwcap = getauxval(AT_HWCAP);
  if (hwcap & kHwcapVfpv3) features |= ANDROID_CPU_ARM_FEATURE_VFPv3;
  if (hwcap & kHwcapNeon) features |= ANDROID_CPU_ARM_FEATURE_NEON;
  return features;
#else
  return 0;
#endif
}
