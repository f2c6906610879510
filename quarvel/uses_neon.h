// Whether the matrix multiplication takes its NEON forms.
#ifndef QUARVEL_USES_NEON_H_
#define QUARVEL_USES_NEON_H_

namespace quarvel {

// True in NEON builds on a processor with ARMv7 and NEON (asked once per
// process). The platform's test override wins while it is in force, so one
// test binary runs both the NEON and the portable forms.
bool UsesNeon();

}  // namespace quarvel

#endif  // QUARVEL_USES_NEON_H_
