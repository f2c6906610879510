@ The NEON dot kernels of the fast path (ARMv7, ARM state, AAPCS).
@
@ void quarvel_dot_kernel_RxC_neon(const uint8_t* row_block,     @ r0
@                                  const uint8_t* column_block,  @ r1
@                                  const DotKernelParams* params, @ r2
@                                  float* result);               @ r3
@
@ params: word 0 depth, word 1 scale (float), word 2 the result row stride
@ in bytes (two-row kernels). Each depth step loads 8 bytes per row and per
@ column, multiplies every row-column pair into eight 16-bit products
@ (vmull.u8) and adds them pairwise into four 32-bit lanes (vpadal.u16);
@ the loop runs while depth - 8 x steps is above zero, so ceil(depth / 8)
@ steps and at least one. Then the lanes are reduced by pairwise adds, the
@ row and column terms that follow the depth steps are added (wrapping),
@ and four outputs at a time are converted (signed, to nearest) and scaled.
@
@ Registers: accumulators q8 - q15 (row 0 columns from q8, row 1 from q12);
@ row bytes d0 (and d1); column bytes from d2; products in q12 - q15 for the
@ small one-row kernels, else q3 - q7 (the callee-saved d8 - d15 are then
@ pushed). Unused accumulators stay zero and their lanes are not stored.

        .syntax unified
        .arch armv7-a
        .fpu neon
        .arm
        .text

#include "quarvel/asm_macros_neon.inc"

.macro zero_accumulators first, last
        .irp q, 8, 9, 10, 11, 12, 13, 14, 15
        .if \q >= \first && \q <= \last
        vmov.i32 q\q, #0
        .endif
        .endr
.endm

@ Stores the first n (1 to 4) floats of q register (dlo, dhi) at [ptr].
.macro store_lanes n, dlo, dhi, ptr
        .if \n == 1
        vst1.32 {\dlo[0]}, [\ptr]
        .elseif \n == 2
        vst1.32 {\dlo}, [\ptr]
        .elseif \n == 3
        vst1.32 {\dlo}, [\ptr]!
        vst1.32 {\dhi[0]}, [\ptr]
        .else
        vst1.32 {\dlo, \dhi}, [\ptr]
        .endif
.endm

@ The next 8 bytes of each of 1 to 4 columns into d2 onwards; the 4-column
@ load takes the alignment hint `align` (bits).
.macro load_columns cols, align
        .if \cols == 1
        vld1.8 {d2}, [r1:64]!
        .elseif \cols == 2
        vld1.8 {d2-d3}, [r1:64]!
        .elseif \cols == 3
        vld1.8 {d2-d4}, [r1:64]!
        .else
        vld1.8 {d2-d5}, [r1:\align]!
        .endif
.endm

@ A widening multiply of row bytes by column bytes, and the pairwise
@ accumulate of its products, each emitted only when `on` is nonzero.
.macro mul_if on, product, row, col
        .if \on
        vmull.u8 \product, \row, \col
        .endif
.endm

.macro acc_if on, acc, product
        .if \on
        vpadal.u16 \acc, \product
        .endif
.endm

@ The lane sums of accumulators q8 - q11 into q8 and of q12 - q15 into q12.
.macro reduce_halves
        reduce4 d16, d17, d18, d19, d20, d21, d22, d23
        reduce4 d24, d25, d26, d27, d28, d29, d30, d31
.endm

@ q8 and q12 (integer totals) to floats times `scale`.
.macro convert_and_scale_halves scale
        vcvt.f32.s32 q8, q8
        vcvt.f32.s32 q12, q12
        vmul.f32 q8, q8, \scale
        vmul.f32 q12, q12, \scale
.endm

@ ---------------------------------------------------------------------------
@ One row, one to four columns.

.macro loop_1x_small cols
1:
        vld1.8 {d0}, [r0:64]!
        load_columns \cols, 64
        pld [r0, #64]
        pld [r1, #64]
        vmull.u8 q12, d0, d2
        mul_if (\cols>=2), q13, d0, d3
        mul_if (\cols>=3), q14, d0, d4
        mul_if (\cols>=4), q15, d0, d5
        subs r12, r12, #8
        vpadal.u16 q8, q12
        acc_if (\cols>=2), q9, q13
        acc_if (\cols>=3), q10, q14
        acc_if (\cols>=4), q11, q15
        bgt 1b
.endm

.macro kernel_1x_small cols
begin_kernel quarvel_dot_kernel_1x\cols\()_neon
        ldr r12, [r2]
        pld [r0]
        pld [r1]
        zero_accumulators 8, 11
        loop_1x_small \cols
        @ r0 and r1 now point at the term fields.
        reduce4 d16, d17, d18, d19, d20, d21, d22, d23
        vld1.32 {d0-d1}, [r1:64]         @ column terms
        vld1.32 {d2[], d3[]}, [r0:32]    @ row term, every lane
        add r12, r2, #4
        vld1.32 {d4[], d5[]}, [r12:32]   @ scale, every lane
        vadd.i32 q8, q8, q0
        vadd.i32 q8, q8, q1
        vcvt.f32.s32 q8, q8
        vmul.f32 q8, q8, q2
        store_lanes \cols, d16, d17, r3
        bx lr
end_kernel quarvel_dot_kernel_1x\cols\()_neon
.endm

        kernel_1x_small 1
        kernel_1x_small 2
        kernel_1x_small 3
        kernel_1x_small 4

@ ---------------------------------------------------------------------------
@ One row, five to eight columns: columns in d2 - d9, products rotate
@ through q5, q6, q7.

.macro kernel_1x_wide cols
begin_kernel quarvel_dot_kernel_1x\cols\()_neon
        vpush {d8-d15}
        ldr r12, [r2]
        pld [r0]
        pld [r1]
        zero_accumulators 8, 15
1:
        vld1.8 {d0}, [r0:64]!
        .if \cols == 8
        vld1.8 {d2-d5}, [r1:256]!
        vld1.8 {d6-d9}, [r1:256]!
        pld [r1, #256]
        pld [r0, #32]
        .else
        vld1.8 {d2-d5}, [r1:64]!
        .if \cols == 5
        vld1.8 {d6}, [r1:64]!
        .elseif \cols == 6
        vld1.8 {d6-d7}, [r1:64]!
        .else
        vld1.8 {d6-d8}, [r1:64]!
        .endif
        pld [r1, #128]
        pld [r0, #64]
        .endif
        vmull.u8 q5, d0, d2
        vmull.u8 q6, d0, d3
        vmull.u8 q7, d0, d4
        vpadal.u16 q8, q5
        vmull.u8 q5, d0, d5
        vpadal.u16 q9, q6
        vmull.u8 q6, d0, d6
        vpadal.u16 q10, q7
        mul_if (\cols>=6), q7, d0, d7
        vpadal.u16 q11, q5
        mul_if (\cols>=7), q5, d0, d8
        vpadal.u16 q12, q6
        mul_if (\cols>=8), q6, d0, d9
        acc_if (\cols>=6), q13, q7
        acc_if (\cols>=7), q14, q5
        acc_if (\cols>=8), q15, q6
        subs r12, r12, #8
        bgt 1b
        reduce_halves
        vld1.32 {d0-d3}, [r1:64]         @ column terms (32-byte field)
        vld1.32 {d4[], d5[]}, [r0:32]    @ row term, every lane
        add r12, r2, #4
        vld1.32 {d6[], d7[]}, [r12:32]   @ scale, every lane
        vadd.i32 q8, q8, q0
        vadd.i32 q12, q12, q1
        vadd.i32 q8, q8, q2
        vadd.i32 q12, q12, q2
        convert_and_scale_halves q3
        vst1.32 {d16, d17}, [r3]!
        store_lanes (\cols-4), d24, d25, r3
        vpop {d8-d15}
        bx lr
end_kernel quarvel_dot_kernel_1x\cols\()_neon
.endm

        kernel_1x_wide 5
        kernel_1x_wide 6
        kernel_1x_wide 7
        kernel_1x_wide 8

@ ---------------------------------------------------------------------------
@ Two rows (d0, d1), one to four columns (from d2): row 0 accumulates in
@ q8 + j, row 1 in q12 + j; products rotate through q3 - q7.

.macro kernel_2x cols
begin_kernel quarvel_dot_kernel_2x\cols\()_neon
        vpush {d8-d15}
        ldr r12, [r2]
        pld [r0]
        pld [r1]
        zero_accumulators 8, 15
1:
        vld1.8 {d0-d1}, [r0:64]!
        load_columns \cols, 256
        pld [r0, #64]
        pld [r1, #64]
        vmull.u8 q3, d0, d2
        vmull.u8 q4, d1, d2
        mul_if (\cols>=2), q5, d0, d3
        mul_if (\cols>=2), q6, d1, d3
        mul_if (\cols>=3), q7, d0, d4
        vpadal.u16 q8, q3
        mul_if (\cols>=3), q3, d1, d4
        vpadal.u16 q12, q4
        mul_if (\cols>=4), q4, d0, d5
        acc_if (\cols>=2), q9, q5
        mul_if (\cols>=4), q5, d1, d5
        acc_if (\cols>=2), q13, q6
        acc_if (\cols>=3), q10, q7
        acc_if (\cols>=3), q14, q3
        acc_if (\cols>=4), q11, q4
        acc_if (\cols>=4), q15, q5
        subs r12, r12, #8
        bgt 1b
        reduce_halves
        vld1.32 {d0-d1}, [r1:64]         @ column terms
        vld1.32 {d2}, [r0:64]            @ the two row terms
        add r12, r2, #4
        vld1.32 {d4[], d5[]}, [r12:32]   @ scale, every lane
        ldr r12, [r2, #8]                @ result row stride in bytes
        vdup.32 q10, d2[0]
        vdup.32 q11, d2[1]
        vadd.i32 q8, q8, q0
        vadd.i32 q12, q12, q0
        vadd.i32 q8, q8, q10
        vadd.i32 q12, q12, q11
        convert_and_scale_halves q2
        add r2, r3, r12
        store_lanes \cols, d16, d17, r3
        store_lanes \cols, d24, d25, r2
        vpop {d8-d15}
        bx lr
end_kernel quarvel_dot_kernel_2x\cols\()_neon
.endm

        kernel_2x 1
        kernel_2x 2
        kernel_2x 3
        kernel_2x 4

        .section .note.GNU-stack, "", %progbits
