// Power-of-two tests for paddings and alignments that callers pass as
// constants; a wrong one is a programming error and ends the process.
#ifndef OSVI_DATA_POWER_OF_TWO_H_
#define OSVI_DATA_POWER_OF_TWO_H_

#include <cstddef>
#include <cstdint>

namespace osvi {

inline bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Prints "Padding/Alignment %d value should be a power of 2." and aborts
// unless `value` is a non-zero power of two.
void RequirePowerOfTwo(int64_t value);

}  // namespace osvi

#endif  // OSVI_DATA_POWER_OF_TWO_H_
