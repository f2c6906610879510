// The processor queries the library makes of Android's CPU-features library,
// for hosts without it. On 32-bit ARM Linux the features come from the
// auxiliary vector; elsewhere the family is not ARM and no feature is set.
#ifndef OSVI_PLATFORM_CPU_FEATURES_H_
#define OSVI_PLATFORM_CPU_FEATURES_H_

#include <cstdint>

enum AndroidCpuFamily {
  ANDROID_CPU_FAMILY_UNKNOWN = 0,
  ANDROID_CPU_FAMILY_ARM,
  ANDROID_CPU_FAMILY_X86,
  ANDROID_CPU_FAMILY_MIPS,
  ANDROID_CPU_FAMILY_ARM64,
  ANDROID_CPU_FAMILY_X86_64,
  ANDROID_CPU_FAMILY_MIPS64,
};

enum : uint64_t {
  ANDROID_CPU_ARM_FEATURE_ARMv7 = 1u << 0,
  ANDROID_CPU_ARM_FEATURE_VFPv3 = 1u << 1,
  ANDROID_CPU_ARM_FEATURE_NEON = 1u << 2,
};

extern "C" {
AndroidCpuFamily android_getCpuFamily(void);
uint64_t android_getCpuFeatures(void);
}

#endif  // OSVI_PLATFORM_CPU_FEATURES_H_
