#!/usr/bin/env bash
# neon_placement_test.sh <objdump> <nm> <readelf> <shared library> <object list>
#
# Fails when the ARMv7 shared library holds a NEON (Advanced SIMD)
# instruction outside the functions of the NEON objects: those whose build
# attributes allow Advanced SIMD, which osvi_neon_sources() gives only to
# *_neon.cc / *_neon.S files. Everything else is built for VFPv3-D16 and must
# run on a core without NEON. An object compiled for NEON under another name
# fails the test too.
#
# Which function came from which object:
# - a file-local function (static, anonymous namespace) by the FILE entry
#   that precedes it in the library's symbol table;
# - any other function by name, from the symbol tables of the objects linked
#   into the library (the object list, one path a line). It counts as NEON
#   code only when NEON objects alone define it: an inline or template
#   function that both a NEON and a plain object emit is merged by the
#   linker, and the copy it keeps may be the NEON one, which plain code
#   then calls.
#
# A NEON instruction is one that a VFPv3-D16 core cannot execute: any
# operand in q0-q15 or d16-d31; the element loads and stores (vld1-4,
# vst1-4); and every other vector instruction on d registers unless it is a
# VFP form: one with an s register or a .f64 type, a VFP load, store, push,
# pop or status move, or a vmov of 32 bits between core and d registers.
set -euo pipefail
objdump="$1" nm="$2" readelf="$3" lib="$4" list="$5"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# kind (neon|plain) and name of every function an object defines globally;
# "file NAME" for the source of each NEON object.
misnamed=0
while IFS= read -r obj; do
  [ -n "$obj" ] || continue
  kind=plain
  if "$readelf" -A "$obj" | grep -q 'Tag_Advanced_SIMD_arch'; then
    kind=neon
    source="$(basename "$obj" .o)"
    case "$source" in
      *_neon.cc | *_neon.S) echo "file $source" ;;
      *) echo "compiled for NEON but not named *_neon.cc or *_neon.S: $obj" >&2; misnamed=1 ;;
    esac
  fi
  "$nm" --defined-only "$obj" | awk -v kind="$kind" '$2 ~ /^[TW]$/ { print kind, $3 }'
done <"$list" >"$tmp/definitions"
[ "$misnamed" -eq 0 ] || exit 1

# start, end and name of each function whose code may hold NEON instructions.
"$objdump" -t "$lib" >"$tmp/symbols"
awk '
  function hex(s,   i, v) {
    v = 0; s = tolower(s)
    for (i = 1; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  FNR == NR { if ($1 == "file") neon_file[$2] = 1; else if ($1 == "neon") neon[$2] = 1; else plain[$2] = 1; next }
  {
    head = $1
    if (substr(head, 15, 2) == "df") {  # a FILE entry: the locals that follow are its own
      file = $2; sub(/^[0-9a-fA-F]+ */, "", file); next
    }
    if (substr(head, 16, 1) != "F") next
    split($2, rest, / +/); name = rest[2]; if (name == ".hidden") name = rest[3]
    split(head, h, / /); start = hex(h[1]); start -= start % 2  # Thumb bit
    size = hex(rest[1])
    local = substr(head, 10, 1) == "l" && file != ""
    if (local ? (file in neon_file) : (name in neon) && !(name in plain))
      printf "%d %d %s\n", start, start + size, name
  }' FS=' ' "$tmp/definitions" FS='\t' "$tmp/symbols" >"$tmp/neon_functions"

"$objdump" -d --no-show-raw-insn "$lib" >"$tmp/disassembly"
awk '
  function hex(s,   i, v) {
    v = 0; s = tolower(s)
    for (i = 1; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  function reg(o, pattern) { return o ~ ("(^|[^a-z0-9_])" pattern "([^a-z0-9_]|$)") }
  function is_neon(m, o,   base, type) {
    sub(/[@<].*/, "", o)  # comments and symbol references
    if (reg(o, "q([0-9]|1[0-5])") || reg(o, "d(1[6-9]|2[0-9]|3[01])")) return 1
    base = m; sub(/\..*/, "", base)
    type = index(m, ".") ? substr(m, index(m, ".")) : ""
    if (base ~ /^v(ld|st)[1-4]$/) return 1
    if (base ~ /^v(ldr|str|ldm|stm|push|pop|mrs|msr)/) return 0
    if (type ~ /f64/ || reg(o, "s([0-9]|[12][0-9]|3[01])")) return 0
    if (!reg(o, "d[0-9]+")) return 0
    if (base ~ /^vmov(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?$/ &&
        reg(o, "(r[0-9]+|sl|fp|ip|sp|lr|pc)") && type !~ /^\.[su]?(8|16)$/) return 0
    return 1
  }
  FNR == NR { lo[++n] = $1; hi[n] = $2; allowed[n] = $3; next }
  /^[0-9a-f]+ <.*>:$/ { function_name = $2; next }
  /^ +[0-9a-f]+:\t/ {
    split($0, f, "\t"); if (f[2] !~ /^v/) next
    if (!is_neon(f[2], f[3])) next
    where = f[1]; gsub(/[ :]/, "", where); address = hex(where)
    for (i = 1; i <= n; ++i) if (address >= lo[i] && address < hi[i]) { ++inside; used[allowed[i]] = 1; next }
    ++outside
    if (outside <= 40) printf "NEON outside the NEON files: %s %s %s %s\n", function_name, where, f[2], f[3]
  }
  END {
    for (name in used) ++functions
    printf "%d NEON instructions in %d functions of the NEON files, %d elsewhere\n", inside, functions, outside
    if (n > 0 && inside == 0) { print "no NEON instruction found in the NEON files: the check cannot see them"; exit 1 }
    exit outside > 0
  }' "$tmp/neon_functions" "$tmp/disassembly"
