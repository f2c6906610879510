#!/usr/bin/env bash
# A developer's own check, in build dirs of its own so that several can run
# at once: dev-check.sh <name> [ctest -R regex] [configs: rel,asan,arm,java]
# Builds each configuration and runs its ctest (restricted by the regex).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
name="${1:?usage: dev-check.sh <name> [regex] [configs]}"
regex="${2:-.}"
configs="${3:-rel,asan,arm}"
jobs="${OSVI_JOBS:-4}"
status=0
for cfg in ${configs//,/ }; do
  dir="$here/build/dev-$name-$cfg"
  case "$cfg" in
    rel)  args=(-DCMAKE_BUILD_TYPE=Release -DOSVI_BENCH=ON); label=(-LE java) ;;
    asan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSVI_SANITIZE=ON); label=(-LE java) ;;
    arm)  args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-armhf.cmake"); label=(-LE java) ;;
    java) args=(-DCMAKE_BUILD_TYPE=Release -DOSVI_JAVA_TESTS=ON); label=(-L java) ;;
    *) echo "unknown config $cfg"; exit 2 ;;
  esac
  echo "=== $cfg ($dir)"
  cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" >/dev/null || { status=1; continue; }
  cmake --build "$dir" -j "$jobs" 2>&1 | grep -E 'error|warning|FAILED' | head -n 60
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "=== $cfg: build FAILED"; status=1; continue; }
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${label[@]}" -R "$regex") || status=1
done
exit "$status"
