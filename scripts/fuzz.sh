#!/usr/bin/env bash
# Runs the fuzz targets longer than CI does: scripts/fuzz.sh [seconds] [target...]
# (default 600 seconds each, every target). Builds build/fuzz with clang, then
# runs the targets side by side from their seeds into the corpora kept under
# build/fuzz-corpus/, so that later runs go on from what earlier ones found.
# Crash, leak, out-of-memory and timeout inputs are left there as
# <target>-crash-*, -leak-*, -oom-* and -timeout-*; any makes the script fail.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(record_fuzzer frontend_config_fuzzer hotword_model_fuzzer speaker_model_fuzzer
           endpointer_model_fuzzer echo_canceller_config_fuzzer decimator_fuzzer
           engine_model_fuzzer)
fi
build="$here/build/fuzz"
corpora="$here/build/fuzz-corpus"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSVI_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >"$build.configure.log"
cmake --build "$build" -j "${OSVI_FUZZ_JOBS:-6}" --target fuzz_seed_files "${targets[@]}"
mkdir -p "$corpora"
pids=()
for t in "${targets[@]}"; do
  "$here/speech/osvi/fuzz/run_fuzzer.sh" "$build/speech/osvi/fuzz/$t" "$corpora/$t" \
    "$build/speech/osvi/fuzz/seeds/$t" "$seconds" 64 512 10 >"$corpora/$t.log" 2>&1 &
  pids+=("$!")
done
status=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${targets[$i]}: clean, $(grep -a 'stat::average_exec_per_sec' "$corpora/${targets[$i]}.log" || true)"
  else
    echo "${targets[$i]}: FAILED (see $corpora/${targets[$i]}.log)"; status=1
  fi
done
exit "$status"
