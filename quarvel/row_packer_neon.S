@ The NEON row packers of the fast path (ARMv7, ARM state, AAPCS): the
@ same blocks as the portable packers (row_packer.h), one function for each
@ row count R (1 to 8) and depth remainder L (count mod 8, 0 to 7).
@
@ void quarvel_row_packer_rR_lL_neon(const uint8_t* source,        @ r0
@                                    const RowPackParams* params,   @ r1
@                                    uint8_t* destination);         @ r2
@
@ params: word 0 count, word 1 stride, word 2 multiplicative offset, word 3
@ additive offset.
@
@ Registers: row 0's source cursor in r0, rows 1 - 7 in r4 - r10; the
@ destination cursor in r2; the full steps left in r3. A depth step loads
@ row r's 8 bytes into d<r>, so that the rows of one step lie in adjacent
@ registers and leave in one or two multi-register stores; row r's eight
@ 16-bit lane sums stay in q<8 + r> from the first step to the last. The
@ loads have no write-back: on wide cores a load that also updates its base
@ takes two issue slots, and the separate adds pack better.

        .syntax unified
        .arch armv7-a
        .fpu neon
        .arm
        .text

#include "quarvel/asm_macros_neon.inc"

@ Calls `op bytes, sums, cursor, previous, tail` for each of the first
@ `rows` rows: the d register of its step's bytes, the q register of its
@ lane sums, its source cursor, the cursor of the row before it, and the
@ depth remainder.
.macro for_each_row rows, op, tail=0
        row_if 0, \rows, \op, d0, q8, r0, r0, \tail
        row_if 1, \rows, \op, d1, q9, r4, r0, \tail
        row_if 2, \rows, \op, d2, q10, r5, r4, \tail
        row_if 3, \rows, \op, d3, q11, r6, r5, \tail
        row_if 4, \rows, \op, d4, q12, r7, r6, \tail
        row_if 5, \rows, \op, d5, q13, r8, r7, \tail
        row_if 6, \rows, \op, d6, q14, r9, r8, \tail
        row_if 7, \rows, \op, d7, q15, r10, r9, \tail
.endm

.macro row_if row, rows, op, bytes, sums, cursor, previous, tail
        .if \row < \rows
        \op \bytes, \sums, \cursor, \previous, \tail
        .endif
.endm

@ `op` (push or pop) on the callee-saved cursors r4 .. of rows 1 and up.
.macro stack_cursors op, rows
        .if \rows == 2
        \op {r4}
        .elseif \rows == 3
        \op {r4-r5}
        .elseif \rows == 4
        \op {r4-r6}
        .elseif \rows == 5
        \op {r4-r7}
        .elseif \rows == 6
        \op {r4-r8}
        .elseif \rows == 7
        \op {r4-r9}
        .elseif \rows == 8
        \op {r4-r10}
        .endif
.endm

@ Row r starts `stride` (r12) bytes after row r - 1.
.macro set_cursor bytes, sums, cursor, previous, tail
        .ifnc \cursor, \previous
        add \cursor, \previous, r12
        .endif
.endm

@ Zero lane sums for the rows, and for every row up to the end of their
@ group of four, which the term reduction reads.
.macro zero_sums rows
        .irp q, 8, 9, 10, 11, 12, 13, 14, 15
        .if \q < 12 || \rows > 4
        vmov.i16 q\q, #0
        .endif
        .endr
.endm

@ One full step: 8 bytes of each row into d0 .. d<rows - 1>, added to the
@ row's lane sums.
.macro load_row bytes, sums, cursor, previous, tail
        vld1.8 {\bytes}, [\cursor]
.endm

.macro advance_cursor bytes, sums, cursor, previous, tail
        add \cursor, \cursor, #8
.endm

.macro add_to_sums bytes, sums, cursor, previous, tail
        vaddw.u8 \sums, \sums, \bytes
.endm

@ The step's 8 x rows bytes, rows in order. The destination is aligned to
@ 32 bytes for 8 rows, 16 for 2, 4 and 6, 8 for odd counts, and a step
@ keeps that alignment.
.macro store_step rows
        .if \rows == 1
        vst1.8 {d0}, [r2:64]!
        .elseif \rows == 2
        vst1.8 {d0-d1}, [r2:128]!
        .elseif \rows == 3
        vst1.8 {d0-d2}, [r2:64]!
        .elseif \rows == 4
        vst1.8 {d0-d3}, [r2:128]!
        .elseif \rows == 5
        vst1.8 {d0-d3}, [r2:64]!
        vst1.8 {d4}, [r2:64]!
        .elseif \rows == 6
        vst1.8 {d0-d3}, [r2:128]!
        vst1.8 {d4-d5}, [r2:128]!
        .elseif \rows == 7
        vst1.8 {d0-d3}, [r2:64]!
        vst1.8 {d4-d6}, [r2:64]!
        .else
        vst1.8 {d0-d3}, [r2:256]!
        vst1.8 {d4-d7}, [r2:256]!
        .endif
.endm

@ The last `tail` bytes of each row in lanes 0 .. tail - 1 of d<r>, zeros
@ above: pieces of 4, 2 and 1 bytes, largest first, so that nothing past a
@ row's count bytes is read. The source may sit at any byte address.
.macro load_tail_of_row bytes, sums, cursor, previous, tail
        vmov.i8 \bytes, #0
        .if \tail & 4
        vld1.32 {\bytes[0]}, [\cursor]!
        .endif
        .if \tail & 2
        vld1.16 {\bytes[(\tail & 4) / 2]}, [\cursor]!
        .endif
        .if \tail & 1
        vld1.8 {\bytes[\tail - 1]}, [\cursor]
        .endif
.endm

@ The byte totals of four rows' lane sums q<a> .. q<a + 3> (given as their
@ d registers) into the four 32-bit lanes of q<a>.
.macro total4 qa, qb, qc, qd, d0, d1, d2, d3, d4, d5, d6, d7
        vpaddl.u16 \qa, \qa
        vpaddl.u16 \qb, \qb
        vpaddl.u16 \qc, \qc
        vpaddl.u16 \qd, \qd
        reduce4 \d0, \d1, \d2, \d3, \d4, \d5, \d6, \d7
.endm

@ Term slots from row `rows` to the end of the last group of four hold 0,
@ as the portable packers write them; dlo, dhi: that group's d registers.
.macro clear_unused_slots rows, dlo, dhi
        .if \rows % 4 == 1
        vmov.32 \dlo[1], r12
        vmov.i32 \dhi, #0
        .elseif \rows % 4 == 2
        vmov.i32 \dhi, #0
        .elseif \rows % 4 == 3
        vmov.32 \dhi[1], r12
        .endif
.endm

@ term = total x multiplicative + additive, wrapping, for each row; then
@ the term field (16 bytes up to four rows, 32 above) at the cursor.
.macro store_terms rows
        total4 q8, q9, q10, q11, d16, d17, d18, d19, d20, d21, d22, d23
        .if \rows > 4
        total4 q12, q13, q14, q15, d24, d25, d26, d27, d28, d29, d30, d31
        .endif
        ldr r12, [r1, #8]
        vdup.32 q0, r12
        ldr r12, [r1, #12]
        vdup.32 q1, r12
        mov r12, #0
        vmul.i32 q8, q8, q0
        vadd.i32 q8, q8, q1
        .if \rows > 4
        vmul.i32 q12, q12, q0
        vadd.i32 q12, q12, q1
        clear_unused_slots \rows, d24, d25
        vst1.32 {d16-d17}, [r2:64]!
        vst1.32 {d24-d25}, [r2:64]
        .else
        clear_unused_slots \rows, d16, d17
        vst1.32 {d16-d17}, [r2:64]
        .endif
.endm

.macro row_packer rows, tail
        begin_kernel quarvel_row_packer_r\rows\()_l\tail\()_neon
        stack_cursors push, \rows
        ldr r12, [r1, #4]                @ stride
        ldr r3, [r1]                     @ count
        for_each_row \rows, set_cursor
        zero_sums \rows
        lsrs r3, r3, #3                  @ full steps: (count - tail) / 8
        beq 2f
1:
        for_each_row \rows, load_row
        for_each_row \rows, advance_cursor
        for_each_row \rows, add_to_sums
        store_step \rows
        subs r3, r3, #1
        bne 1b
2:
        .if \tail > 0
        for_each_row \rows, load_tail_of_row, \tail
        for_each_row \rows, add_to_sums
        store_step \rows
        .endif
        store_terms \rows
        stack_cursors pop, \rows
        bx lr
        end_kernel quarvel_row_packer_r\rows\()_l\tail\()_neon
.endm

        .irp rows, 1, 2, 3, 4, 5, 6, 7, 8
        .irp tail, 0, 1, 2, 3, 4, 5, 6, 7
        row_packer \rows, \tail
        .endr
        .endr

        .section .note.GNU-stack, "", %progbits
