#!/usr/bin/env bash
# A developer's own check, in build dirs of its own so that several can run
# at once: dev-check.sh <name> [ctest -R regex] [configs]
# configs: the test presets of CMakePresets.json, comma-separated (rel, asan,
# arm, arm-noneon, java, fuzz, tsan, liblog; default rel,asan,arm). Builds
# each one's configure and build preset in build/dev-<name>-<configure
# preset> (arm and arm-noneon share one) and runs its tests (restricted by
# the regex).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
name="${1:?usage: dev-check.sh <name> [regex] [configs]}"
regex="${2:-.}"
configs="${3:-rel,asan,arm}"
jobs="${OSVI_JOBS:-4}"
status=0
# The presets build in build/$OSVI_BUILD_PREFIX<configure preset>.
export OSVI_BUILD_PREFIX="dev-$name-"
for cfg in ${configs//,/ }; do
  case "$cfg" in
    rel | asan | arm | java | fuzz | tsan | liblog) configure="$cfg" ;;
    arm-noneon) configure=arm ;;
    *) echo "unknown config $cfg"; exit 2 ;;
  esac
  dir="$here/build/$OSVI_BUILD_PREFIX$configure"
  echo "=== $cfg ($dir)"
  (cd "$here" && cmake --preset "$configure") >/dev/null || { status=1; continue; }
  (cd "$here" && cmake --build --preset "$configure" -j "$jobs") 2>&1 |
    grep -E 'error|warning|FAILED' | head -n 60
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "=== $cfg: build FAILED"; status=1; continue; }
  (cd "$here" && ctest --preset "$cfg" -j "$jobs" -R "$regex") || status=1
done
exit "$status"
