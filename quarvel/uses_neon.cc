/*
 * Caches only the processor query, after its first use; the test override is read again on each
 * call.
 */
#include "quarvel/uses_neon.h"

#include "platform/neon_query.h"

namespace quarvel {

bool UsesNeon() {
#if OSVI_NEON_KERNELS
  const int forced = osvi_platform::NeonOverrideForTest();
  if (forced >= 0) return forced == 1;
  static const bool has_neon = osvi_platform::QueryNeon();
  return has_neon;
#else
  return false;
#endif
}

}  // namespace quarvel
