// The engine's NEON query: whether the vector forms of the matrix kernels
// and the NEON layer classes may run on this processor.
#ifndef SPEECH_QEL_UTILS_HAS_NEON_H_
#define SPEECH_QEL_UTILS_HAS_NEON_H_

namespace qel {

// True when the processor family is ARM and its features include ARMv7 and
// NEON. The processor is asked once, on first use (thread-safe), and the
// answer is kept for the life of the process. A test override set with
// osvi_platform::SetNeonOverrideForTest is consulted before the cached
// answer, so one test binary can run both the NEON and the portable forms.
bool HasNeon();

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_HAS_NEON_H_
