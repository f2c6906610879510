#include "speech/osvi/nn/neon_choice.h"

#include "platform/neon_query.h"

namespace osvi {

bool CpuHasNeon() {
  if (!kNeonKernelsBuilt) return false;
  const int forced = osvi_platform::NeonOverrideForTest();
  if (forced >= 0) return forced == 1;
  // Thread-safe first initialisation; asking twice would be harmless anyway.
  static const bool has_neon = osvi_platform::QueryNeon();
  return has_neon;
}

}  // namespace osvi
