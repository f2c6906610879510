#!/usr/bin/env bash
# no_stack_stores_test.sh <objdump> <file> <symbol>...
#
# Fails when a loop of one of the named functions stores to the stack: the
# sign that the compiler keeps values that should live in registers in
# memory and writes them back on every round. <file> is an object file or a
# static library; each symbol is a function's name as its symbol table
# holds it (mangled for C++). A loop runs from the target of a backward
# branch to that branch (an unconditional branch back over a return joins
# two paths and is no loop); a store in it addresses the stack when its
# address is based on sp (str, strd, vstr, vst1-4, stm, push, vpush and the
# like).
# Exits 0 when no loop of any named function stores to the stack, 1 with the
# offending lines otherwise, and 2 when a function is not found or has no
# loop (the check would prove nothing).
set -uo pipefail
if [ "$#" -lt 3 ]; then
  echo "usage: $0 <objdump> <file> <symbol>..." >&2
  exit 2
fi
objdump="$1" file="$2"
shift 2
listing="$(mktemp)"
trap 'rm -f "$listing"' EXIT
"$objdump" -d --no-show-raw-insn "$file" >"$listing" || exit 2

status=0
for symbol in "$@"; do
  awk -v symbol="$symbol" '
    function hex(text,    value, i, digit) {
      value = 0
      for (i = 1; i <= length(text); ++i) {
        digit = index("0123456789abcdef", substr(text, i, 1)) - 1
        if (digit < 0) break
        value = value * 16 + digit
      }
      return value
    }
    # "00000000 <name>:" opens a function; a blank line or the next header
    # closes it.
    /^[0-9a-f]+ <.*>:$/ {
      name = $2
      sub(/^</, "", name)
      sub(/>:$/, "", name)
      inside = (name == symbol)
      if (inside) found = 1
      next
    }
    /^$/ { inside = 0; next }
    inside && /^ *[0-9a-f]+:\t/ {
      line = $0
      address = line
      sub(/^ */, "", address)
      sub(/:.*/, "", address)
      text = line
      sub(/^ *[0-9a-f]+:\t/, "", text)
      n += 1
      addr[n] = hex(address)
      insn[n] = text
    }
    function returns_between(from, to,    k) {
      for (k = 1; k <= n; ++k) {
        if (addr[k] < from || addr[k] >= to) continue
        if (insn[k] ~ /^bx[ \t]+lr/ || insn[k] ~ /^(pop|ldm[a-z.]*)[ \t].*pc}/) return 1
      }
      return 0
    }
    END {
      if (!found) {
        printf "%s: not found\n", symbol
        exit 2
      }
      loops = 0
      bad = 0
      for (i = 1; i <= n; ++i) {
        split(insn[i], part, /[ \t]+/)
        mnemonic = part[1]
        # Branches that stay in the function: b and its conditional forms,
        # not calls (bl, blx) or returns (bx).
        if (mnemonic !~ /^b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.[nw])?$/) continue
        target = hex(part[2])
        if (target >= addr[i]) continue
        # An unconditional jump back over a return joins two paths; it is
        # not a loop.
        if (mnemonic ~ /^b(al)?(\.[nw])?$/ && returns_between(target, addr[i])) continue
        loops += 1
        for (j = 1; j <= i; ++j) {
          if (addr[j] < target) continue
          split(insn[j], op, /[ \t]+/)
          # push and vpush store below sp; stm and vstm name their base
          # first; the others address memory in brackets.
          on_stack = op[1] ~ /^v?push/ ||
                     (op[1] ~ /^v?stm/ && op[2] ~ /^sp!?,/) ||
                     (op[1] ~ /^(str|vst)/ && insn[j] ~ /\[sp[],]/)
          if (on_stack) {
            printf "%s: stack store in the loop at %x: %s\n", symbol, addr[j], insn[j]
            bad = 1
          }
        }
      }
      if (loops == 0) {
        printf "%s: no loop found\n", symbol
        exit 2
      }
      exit bad
    }
  ' "$listing"
  result=$?
  if [ "$result" -gt "$status" ]; then status=$result; fi
done
exit "$status"
