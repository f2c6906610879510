#!/usr/bin/env bash
# include_layers_test.sh <source dir> <layer list>
# Fails on an #include of the production code that runs from a lower layer
# to a higher one, sideways between two folders of one layer, or into test
# code, and on a production folder that the layer list does not name (see
# cmake/include_layers.txt for the rules).
set -euo pipefail
src="$1" layers="$2"
cd "$src"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Every source file, then the production ones' quoted includes.
find . \( -path ./build -o -path ./.git -o -path ./.deps -o -path ./java -o -path ./bench \) -prune \
     -o \( -name '*.cc' -o -name '*.h' -o -name '*.c' -o -name '*.S' \) -print |
  sed 's|^\./||' | sort >"$tmp/files"
is_test='(^|/)(testing|fuzz)/|_test\.(cc|h)$|_test_[^/]*$|(^|/)test_[^/]*$'
grep -Ev "$is_test|^third_party/" "$tmp/files" >"$tmp/production"
xargs grep -H '^#include "' <"$tmp/production" >"$tmp/includes" || true

awk -v is_test="$is_test" '
  function folder(path) { return path ~ /\// ? substr(path, 1, match(path, /\/[^\/]*$/) - 1) : "." }
  function unit(dir,   best, p) {
    best = ""
    for (p in level) if ((dir == p || index(dir, p "/") == 1) && length(p) > length(best)) best = p
    return best
  }
  FILENAME == ARGV[1] { sub(/#.*/, ""); if (NF == 0) next; ++line; for (i = 1; i <= NF; ++i) level[$i] = line; next }
  FILENAME == ARGV[2] { exists[$0] = 1; next }
  {
    file = substr($0, 1, index($0, ":") - 1)
    target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
    if (!(target in exists)) next  # a system header, or one beside the file
    from = unit(folder(file)); to = unit(folder(target))
    if (from == "") { if (!(folder(file) in reported)) print "not in the layer list: " folder(file); reported[folder(file)] = 1; ++bad; next }
    if (target ~ is_test) { print file " includes test code " target; ++bad; next }
    if (to == "") { if (!(folder(target) in reported)) print "not in the layer list: " folder(target); reported[folder(target)] = 1; ++bad; next }
    if (from == to || level[to] < level[from]) next
    printf "%s includes %s: %s (layer %d) may not include %s (layer %d)\n", file, target, from, level[from], to, level[to]
    ++bad
  }
  END { if (bad) exit 1; print "every include runs to a lower layer or within its folder" }
' "$layers" "$tmp/files" "$tmp/includes"
