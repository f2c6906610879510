/*
 * Builds the expected packed block in plain loops, interleaving the rows in 8-byte steps and then
 * appending one term per row.
 */
#include "quarvel/testing/reference_packing.h"

#include <cstring>

namespace quarvel_testing {

int ReferencePackedBytes(int rows, int count) {
  const int steps = (count + 7) / 8;
  // 3 rows of 10 bytes take 2 steps: 8 x 3 x 2 + 16 = 64 bytes.
  return 8 * rows * steps + (rows <= 4 ? 16 : 32);
}

std::vector<uint8_t> ReferencePackedBlock(const uint8_t* source, int rows, int count, int stride,
                                          int32_t multiplicative, int32_t additive) {
  std::vector<uint8_t> block(static_cast<size_t>(ReferencePackedBytes(rows, count)), 0);
  const int steps = (count + 7) / 8;
  for (int s = 0; s < steps; ++s) {
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < 8; ++i) {
        const int depth = 8 * s + i;
        // In that block, byte 9 of row 1 lands at (1 x 3 + 1) x 8 + 1 = 33.
        block[(s * rows + r) * 8 + i] = depth < count ? source[r * stride + depth] : 0;
      }
    }
  }
  uint8_t* terms = block.data() + 8 * rows * steps;
  for (int r = 0; r < rows; ++r) {
    uint32_t sum = 0;
    for (int d = 0; d < count; ++d) sum += source[r * stride + d];
    const uint32_t term = sum * static_cast<uint32_t>(multiplicative) + static_cast<uint32_t>(additive);
    // Copied in the machine's own byte order.
    std::memcpy(terms + 4 * r, &term, 4);
  }
  return block;
}

}  // namespace quarvel_testing
