/*
 * Answers from a test override when one is set, else from one cached query.
 */
#include "speech/qel/utils/has_neon.h"

#include "platform/neon_query.h"

namespace qel {

bool HasNeon() {
  const int forced = osvi_platform::NeonOverrideForTest();
  if (forced >= 0) return forced == 1;
  static const bool has_neon = osvi_platform::QueryNeon();
  return has_neon;
}

}  // namespace qel
