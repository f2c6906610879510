#!/usr/bin/env bash
# no_stack_stores_test.sh <objdump> <object or library> <function symbol>...
#
# Fails when the innermost loop of a named function stores to the stack:
# a loop whose accumulators or sums should stay in registers and that
# spills them on every step is store-bound. Each symbol (as in the symbol
# table, so C++ names mangled) is disassembled on its own; a loop is the
# span from the target of a backward branch up to that branch, and the
# innermost loops, those holding no other loop, are checked. A store counts
# when it addresses sp or a register that the function computes from sp
# (mov/add/sub rN, sp, ...), and push, vpush, stmdb sp! and vstmdb sp!
# always do. Exits 0 when every loop is clean; otherwise prints the
# offending lines and exits 1. A symbol that is missing or holds no loop
# fails too, so a renamed function cannot pass unseen.
set -euo pipefail
if [ "$#" -lt 3 ]; then
  echo "usage: $0 <objdump> <object or library> <function symbol>..." >&2
  exit 2
fi
objdump="$1" file="$2"
shift 2

status=0
for symbol in "$@"; do
  if ! disassembly="$("$objdump" -d --no-show-raw-insn --disassemble="$symbol" "$file")"; then
    echo "$symbol: $objdump failed on $file" >&2
    status=1
    continue
  fi
  printf '%s\n' "$disassembly" | awk -v symbol="$symbol" '
    function hex(s,   i, v) {
      v = 0; s = tolower(s)
      for (i = 1; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    # The base register of a store: sp for a push, the first operand of a
    # store multiple, else the register in brackets.
    function base_of(m, o) {
      if (m ~ /^v?push/) return "sp"
      if (m ~ /^v?stm/) { match(o, /^[a-z0-9]+/); return substr(o, RSTART, RLENGTH) }
      if (!match(o, /\[[a-z0-9]+/)) return ""
      return substr(o, RSTART + 1, RLENGTH - 1)
    }
    function is_store(m) {
      return m ~ /^(str|stm|push|vst|vpush|vstr|vstm)/
    }
    # Checks the innermost loops of the copy of the function just read (an
    # archive may hold several, each at its own addresses) and forgets it.
    function check_copy(   l, k, i, b, innermost) {
      copies += n > 0
      for (l = 1; l <= loops; ++l) {
        innermost = 1
        for (k = 1; k <= loops; ++k) {
          if (k != l && loop_start[k] >= loop_start[l] && loop_end[k] <= loop_end[l] &&
              (loop_start[k] != loop_start[l] || loop_end[k] != loop_end[l])) innermost = 0
        }
        if (!innermost) continue
        ++checked
        for (i = 1; i <= n; ++i) {
          if (address[i] < loop_start[l] || address[i] > loop_end[l]) continue
          if (!is_store(mnemonic[i])) continue
          b = base_of(mnemonic[i], operands[i])
          if (b == "sp" || (b in frame)) {
            if (!(i in reported)) print symbol ": stack store in its loop:" line[i]
            reported[i] = 1
            ++bad
          }
        }
      }
      n = 0; loops = 0
      split("", frame); split("", reported)
    }
    /^[0-9a-f]+ <.*>:$/ { check_copy(); inside = index($0, "<" symbol ">:") > 0; next }
    inside && /^ +[0-9a-f]+:\t/ {
      split($0, f, "\t")
      where = f[1]; gsub(/[ :]/, "", where)
      n += 1; address[n] = hex(where); mnemonic[n] = f[2]; operands[n] = f[3]
      line[n] = $0
      # Registers that hold an address in the frame.
      if (f[2] ~ /^(mov|add|sub|addw|subw)(\.w)?$/ && f[3] ~ /^[a-z0-9]+, sp(,|$)/) {
        split(f[3], o, ","); frame[o[1]] = 1
      }
      # A backward branch (not a call): b, b<cond>, with a .n or .w width.
      if (f[2] ~ /^b(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.[nw])?$/ &&
          match(f[3], /^[0-9a-f]+/)) {
        target = hex(substr(f[3], RSTART, RLENGTH))
        if (target <= address[n]) {
          ++loops; loop_start[loops] = target; loop_end[loops] = address[n]
        }
      }
    }
    END {
      check_copy()
      if (copies == 0) { printf "%s: no such function\n", symbol; exit 1 }
      if (checked == 0) { printf "%s: no loop found\n", symbol; exit 1 }
      exit bad > 0
    }' || status=1
done
exit "$status"
