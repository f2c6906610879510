#!/usr/bin/env bash
# Sets up the machine, then runs every test: (a) native Release, (b) native
# with AddressSanitizer and UBSan, (c) ARMv7 cross build under qemu-arm on a
# core with NEON, (d) the Java tests in a real JVM against the native library,
# (e) run c's build again on an emulated ARMv7 core without NEON
# (cortex-a9,neon=off), where the portable kernels run, (f) every fuzz target
# for a bounded time (clang, libFuzzer with ASan and UBSan), (t) the threaded
# tests (label tsan) under ThreadSanitizer (clang), (l) libosvi.so built
# against the platform's liblog (Debian's android-liblog-dev) and the tests
# of that library: it loads, exports only its entry points, needs liblog and
# logs through it.
# The configurations are the presets of CMakePresets.json (configure, build
# and test preset), built in build/test-<configure preset>.
# Any failure fails the script. OSVI_TEST_RUNS=a,c limits the runs;
# OSVI_JOBS sets the parallel jobs (default: the processor count).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
jobs="${OSVI_JOBS:-$(nproc)}"
runs="${OSVI_TEST_RUNS:-a,b,c,d,e,f,t,l}"
status=0

# Every configure preset builds in build/$OSVI_BUILD_PREFIX<preset>: here
# build/test-<preset>, apart from a developer's own folders.
export OSVI_BUILD_PREFIX=test-

run() {  # run <letter> <configure and build preset> <test preset>
  local letter="$1" configure="$2" tests="$3"
  local dir="$here/build/$OSVI_BUILD_PREFIX$configure"
  local started="$SECONDS"
  case ",$runs," in *",$letter,"*) ;; *) return 0 ;; esac
  echo "=== run ($letter): $dir (presets $configure / $tests)"
  if ! (cd "$here" && cmake --preset "$configure") >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; echo "=== run ($letter) FAILED to configure"; status=1; return 0
  fi
  if ! (cd "$here" && cmake --build --preset "$configure" -j "$jobs") >"$dir.build.log" 2>&1; then
    tail -n 80 "$dir.build.log"; echo "=== run ($letter) FAILED to build"; status=1; return 0
  fi
  if ! (cd "$here" && ctest --preset "$tests" -j "$jobs"); then
    echo "=== run ($letter) FAILED"; status=1; return 0
  fi
  echo "=== run ($letter) passed in $((SECONDS - started)) s"
}

mkdir -p "$here/build"
run a rel rel
run b asan asan
run c arm arm
run d java java
# Run c's configuration and folder: nothing is compiled twice.
run e arm arm-noneon
run f fuzz fuzz
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" run t tsan tsan
run l liblog liblog
exit "$status"
