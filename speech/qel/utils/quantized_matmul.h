// The one matrix product of the engine's uint8 layers: c = A B for an
// m x k byte matrix A and a k x n byte matrix B, each with the float range
// it was quantized with, accumulated in wrapping 32-bit integers with each
// operand's offset added to every element and written as floats.
//
// Storage is dense, by rows (element (i, j) of an r x s matrix at i x s + j)
// or by columns (at i + j x r): c by rows when transpose_c is set, by
// columns otherwise; A in the same order as c when transpose_a is clear, in
// the other order when it is set; B likewise with transpose_b.
//
// Every element of c is written and none is read:
//   c(i, j) = float(sum over l < k of (A(i, l) + offset_a)(B(l, j) + offset_b)) / s
// with offset and scale of each operand derived from its range
// (QuantizationParamsForRange) and s = scale_a x scale_b. A depth of 0 writes
// 0 / s everywhere. Nothing is validated; the buffers must hold the stated
// shapes.
//
// The plain build (qel) always runs the uint8 products. The NEON build
// (qel::neon) first hands the layers' common shape (transpose_a only, a
// depth of 8 to 2048) to the low-precision matrix library, which multiplies
// the integer sum by (range_a / 255)(range_b / 255) instead of dividing by
// s, so such results may differ from the plain build's in the last bits;
// every other call gives the plain build's bits.
#ifndef SPEECH_QEL_UTILS_QUANTIZED_MATMUL_H_
#define SPEECH_QEL_UTILS_QUANTIZED_MATMUL_H_

#include <cstdint>

namespace qel {

#include "speech/qel/utils/quantized_matmul_declarations.inc"
namespace neon {
#include "speech/qel/utils/quantized_matmul_declarations.inc"

// Products the NEON build has handed to the matrix library since the
// process started (for tests).
int64_t QuantizedMatMulHandOffsForTest();
}  // namespace neon
}  // namespace qel

#endif  // SPEECH_QEL_UTILS_QUANTIZED_MATMUL_H_
