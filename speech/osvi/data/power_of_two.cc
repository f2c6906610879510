/*
 * Stops the process with a message when a padding or alignment is not a power of two.
 */
#include "speech/osvi/data/power_of_two.h"

#include <cstdio>
#include <cstdlib>

namespace osvi {

void RequirePowerOfTwo(int64_t value) {
  // The sign test is needed: INT64_MIN converted to unsigned is 2^63, a power of two.
  if (value > 0 && IsPowerOfTwo(static_cast<uint64_t>(value))) return;
  std::fprintf(stderr, "Padding/Alignment %d value should be a power of 2.\n",
               static_cast<int>(value));
  std::fflush(stderr);
  std::abort();
}

}  // namespace osvi
