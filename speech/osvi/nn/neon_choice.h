// Whether the network kernels take their NEON forms.
#ifndef OSVI_NN_NEON_CHOICE_H_
#define OSVI_NN_NEON_CHOICE_H_

namespace osvi {

// True when the processor family is ARM with the ARMv7 and NEON features and
// this build carries the NEON kernels. The processor is asked once per
// process; a test override (osvi_platform::SetNeonOverrideForTest) wins while
// it is in force, so one test binary can run both kernel sets.
bool CpuHasNeon();

// Whether the NEON kernels were compiled into this build at all (the ARM
// build, whose *_neon.cc files alone are compiled for NEON).
constexpr bool kNeonKernelsBuilt =
#if defined(OSVI_NEON_KERNELS)
    true;
#else
    false;
#endif

}  // namespace osvi

#endif  // OSVI_NN_NEON_CHOICE_H_
