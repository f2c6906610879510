@ The NEON form of the blocked product's 12 x 4 cell (ARMv7, ARM state,
@ AAPCS).
@
@ void quarvel_kernel_12x4_depth2_neon(const KernelCell* cell);   @ r0
@
@ KernelCell words: 0 acc, 1 acc_row_step (always 1, unused), 2
@ acc_col_step (elements), 3 lhs_run, 4 rhs_run, 5 first_level, 6 levels.
@ Accumulator (i, j) is acc[i + j x acc_col_step]; with first_level 0 the
@ cell starts from zero, otherwise from acc. Each depth pair reads 24 lhs
@ bytes (three 8-byte cells: rows 0-3, 4-7, 8-11, each the first level's
@ four rows, then the second's) and 8 rhs bytes (columns 0-3 at the first
@ level, then at the second), widens them to 16 bits and multiplies every
@ lhs lane by each column's rhs value as a lane scalar into 32-bit lanes
@ (vmlal.u16). A product is at most 255 x 255, and the 32-bit lanes wrap
@ exactly as the portable form's sums do.
@
@ Registers: the 48 accumulators stay in q4 - q15 for the whole depth
@ slice, column j's rows 0-11 in q(4 + 3j) .. q(6 + 3j), so that one column
@ is six consecutive d registers; the loop touches memory only for the
@ packed runs. Per pair the raw bytes arrive in d4 - d6 (lhs) and d7 (rhs)
@ and widen in place, in that order, to q0 - q2 (lhs) and q3 (rhs): each
@ widening overwrites only bytes that an earlier one has already read, and
@ the rhs scalars end up in d6 and d7, which the by-lane form requires to
@ be among d0 - d7. The callee-saved d8 - d15 are pushed outside the loop.

        .syntax unified
        .arch armv7-a
        .fpu neon
        .arm
        .text

#include "quarvel/asm_macros_neon.inc"

@ The cell's four columns at [ptr], ptr advancing by the column stride
@ (`rest` holds that stride minus the 32 bytes of each column's first
@ access); `op` is vld1.32 or vst1.32.
.macro move_columns op, ptr, rest
        \op {d8-d11}, [\ptr]!
        \op {d12-d13}, [\ptr], \rest
        \op {d14-d17}, [\ptr]!
        \op {d18-d19}, [\ptr], \rest
        \op {d20-d23}, [\ptr]!
        \op {d24-d25}, [\ptr], \rest
        \op {d26-d29}, [\ptr]!
        \op {d30-d31}, [\ptr], \rest
.endm

@ Rows 0-3, 4-7, 8-11 in lhs0, lhs1, lhs2 times one column's rhs value
@ (a lane scalar) into that column's three accumulators.
.macro multiply_column acc0, acc1, acc2, lhs0, lhs1, lhs2, scalar
        vmlal.u16 \acc0, \lhs0, \scalar
        vmlal.u16 \acc1, \lhs1, \scalar
        vmlal.u16 \acc2, \lhs2, \scalar
.endm

@ One depth level: column j's value is lane j of rhs.
.macro multiply_level lhs0, lhs1, lhs2, rhs
        multiply_column q4, q5, q6, \lhs0, \lhs1, \lhs2, \rhs[0]
        multiply_column q7, q8, q9, \lhs0, \lhs1, \lhs2, \rhs[1]
        multiply_column q10, q11, q12, \lhs0, \lhs1, \lhs2, \rhs[2]
        multiply_column q13, q14, q15, \lhs0, \lhs1, \lhs2, \rhs[3]
.endm

        begin_kernel quarvel_kernel_12x4_depth2_neon
        push {r4, r5}
        vpush {d8-d15}
        ldr r1, [r0, #20]                @ first_level
        ldr r2, [r0, #12]                @ lhs run
        ldr r3, [r0, #16]                @ rhs run
        ldr r12, [r0, #24]               @ levels
        ldr r4, [r0, #8]                 @ column step in elements
        ldr r0, [r0]                     @ acc
        pld [r2]
        pld [r3]
        lsl r4, r4, #2
        sub r4, r4, #32                  @ column stride minus the first access
        cmp r1, #0
        bne 1f
        .irp q, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        vmov.i32 q\q, #0
        .endr
        b 2f
1:
        mov r5, r0
        move_columns vld1.32, r5, r4
2:
        asr r12, r12, #1                 @ depth pairs
        cmp r12, #0
        ble 4f
3:
        vld1.8 {d4-d6}, [r2]!
        vld1.8 {d7}, [r3]!
        pld [r2, #192]
        pld [r3, #64]
        vmovl.u8 q0, d4
        vmovl.u8 q1, d5
        vmovl.u8 q2, d6
        vmovl.u8 q3, d7
        multiply_level d0, d2, d4, d6
        multiply_level d1, d3, d5, d7
        subs r12, r12, #1
        bgt 3b
4:
        move_columns vst1.32, r0, r4
        vpop {d8-d15}
        pop {r4, r5}
        bx lr
        end_kernel quarvel_kernel_12x4_depth2_neon

        .section .note.GNU-stack, "", %progbits
