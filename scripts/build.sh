#!/usr/bin/env bash
# Sets up the machine, then builds libosvi.so for x86_64 (build/native) and
# for ARMv7 (build/armv7; NEON kernels chosen at run time). OSVI_JOBS sets
# the parallel jobs (default: the processor count).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
jobs="${OSVI_JOBS:-$(nproc)}"
cmake -S "$here" -B "$here/build/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSVI_TESTS=OFF
cmake --build "$here/build/native" -j "$jobs" --target osvi
cmake -S "$here" -B "$here/build/armv7" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSVI_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-armhf.cmake"
cmake --build "$here/build/armv7" -j "$jobs" --target osvi
echo "built: build/native/speech/osvi/api/libosvi.so build/armv7/speech/osvi/api/libosvi.so"
