// Integer products of uint8 matrices and vectors with an additive int32
// offset per operand, behind the engine's quantized matrix product. Every
// result is the sum over the depth of (x + x_offset) x (y + y_offset) in
// 32-bit integers (wrapping on overflow), converted to float once and
// divided by `scale`, so every body gives the same bits. Each product takes
// its NEON body when this build has the NEON kernels and qel::HasNeon()
// holds, and its portable body otherwise. Sizes and pointers are not
// validated; zero or negative counts write nothing, a depth of 0 writes 0
// into every result. Scratch memory is taken and freed within each call.
//
// A byte matrix is given as its row-by-row storage: element (r, c) of a
// matrix of `rows` x `cols` at index r x cols + c.
#ifndef SPEECH_QEL_UTILS_UINT8_PRODUCTS_H_
#define SPEECH_QEL_UTILS_UINT8_PRODUCTS_H_

#include <cstdint>

namespace qel {

#if defined(OSVI_NEON_KERNELS)
// The NEON kernels, shared by both builds.
// out[r x out_step] for r < rows: row r of `matrix` (depth bytes) dotted
// with `vec` (depth bytes).
void Uint8RowDotProducts(const uint8_t* vec, int32_t vec_offset, const uint8_t* matrix, int depth,
                         int rows, int32_t matrix_offset, float scale, float* out, int out_step);
// out[c x out_step] for c < cols: column c of `matrix` (rows bytes) dotted
// with `vec` (rows bytes).
void Uint8ColumnDotProducts(const uint8_t* matrix, int cols, int rows, int32_t matrix_offset,
                            const uint8_t* vec, int32_t vec_offset, float scale, float* out,
                            int out_step);
#endif

// The products of both builds: the plain build's in qel, the NEON build's
// twins, with the same results, in qel::neon.
#include "speech/qel/utils/uint8_products_declarations.inc"
namespace neon {
#include "speech/qel/utils/uint8_products_declarations.inc"
}  // namespace neon
}  // namespace qel

#endif  // SPEECH_QEL_UTILS_UINT8_PRODUCTS_H_
