// Whether the NEON kernels may run: the processor family is ARM and its
// features include ARMv7 and NEON. Callers cache the answer; tests may force
// it so that one binary runs both the NEON and the portable kernels.
#ifndef OSVI_PLATFORM_NEON_QUERY_H_
#define OSVI_PLATFORM_NEON_QUERY_H_

namespace osvi_platform {

// Asks the CPU-features layer; not cached.
bool QueryNeon();

// -1 when no test override is in force, else the forced answer (0 or 1).
int NeonOverrideForTest();

// Forces every cached NEON query to answer `value` (0 or 1); -1 lifts the
// override. Forcing 1 where the processor has no NEON is refused (returns
// false), since the kernels would fault.
bool SetNeonOverrideForTest(int value);

}  // namespace osvi_platform

#endif  // OSVI_PLATFORM_NEON_QUERY_H_
