// The fast path's packed row block, built byte by byte from its layout: for
// each 8-byte depth step, 8 bytes of every row in row order (zeros past the
// row's count bytes); then the term field, 16 bytes for up to 4 rows and 32
// for more, slot r holding (byte sum of row r) x multiplicative +
// additive in wrapping 32-bit arithmetic and the slots from R on 0.
#ifndef QUARVEL_TESTING_REFERENCE_PACKING_H_
#define QUARVEL_TESTING_REFERENCE_PACKING_H_

#include <cstdint>
#include <vector>

namespace quarvel_testing {

// The block of `rows` rows of `count` bytes, row r at source + r x stride.
std::vector<uint8_t> ReferencePackedBlock(const uint8_t* source, int rows, int count, int stride,
                                          int32_t multiplicative, int32_t additive);

// Bytes of that block.
int ReferencePackedBytes(int rows, int count);

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTING_REFERENCE_PACKING_H_
