#!/usr/bin/env bash
# Sets up the machine, then runs every test: (a) native Release, (b) native
# with AddressSanitizer and UBSan, (c) ARMv7 cross build under qemu-arm on a
# core with NEON, (d) the Java tests in a real JVM against the native library,
# (e) run c's build again on an emulated ARMv7 core without NEON
# (cortex-a9,neon=off), where the portable kernels run, (f) every fuzz target
# for a bounded time (clang, libFuzzer with ASan and UBSan), (t) the threaded
# tests (label tsan) under ThreadSanitizer (clang).
# Any failure fails the script. OSVI_TEST_RUNS=a,c limits the runs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
jobs="$(nproc)"
runs="${OSVI_TEST_RUNS:-a,b,c,d,e,f,t}"
status=0

run() {  # run <letter> <build dir> <ctest args> -- <cmake args...>
  local letter="$1" dir="$2" ctest_args="$3"; shift 4
  case ",$runs," in *",$letter,"*) ;; *) return 0 ;; esac
  echo "=== run ($letter): $dir"
  if ! cmake -S "$here" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; echo "=== run ($letter) FAILED to configure"; status=1; return 0
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    tail -n 80 "$dir.build.log"; echo "=== run ($letter) FAILED to build"; status=1; return 0
  fi
  # shellcheck disable=SC2086
  if ! (cd "$dir" && export OSVI_ARM_CPU="${arm_cpu:-}" && ctest --output-on-failure -j "$jobs" $ctest_args); then
    echo "=== run ($letter) FAILED"; status=1; return 0
  fi
  echo "=== run ($letter) passed"
}

mkdir -p "$here/build"
run a "$here/build/test-release" "-LE java" -- -DCMAKE_BUILD_TYPE=Release -DOSVI_BENCH=ON
run b "$here/build/test-asan" "-LE java" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSVI_SANITIZE=ON
run c "$here/build/test-armv7" "-LE java" -- -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-armhf.cmake"
run d "$here/build/test-java" "-L java" -- -DCMAKE_BUILD_TYPE=Release -DOSVI_JAVA_TESTS=ON
# Run c's configuration and folder (nothing is compiled twice) on a core
# without NEON; arm_emulated_core_test confirms the core.
arm_cpu="cortex-a9,neon=off" run e "$here/build/test-armv7" "-LE java" -- -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-armhf.cmake"
run f "$here/build/test-fuzz" "-L fuzz" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSVI_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
  run t "$here/build/test-tsan" "-L tsan" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSVI_TSAN=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
exit "$status"
