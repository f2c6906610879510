#!/usr/bin/env bash
# Sets up the machine, builds the benchmarks (native Release, portable
# kernels) and runs each of them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
dir="$here/build/bench"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSVI_BENCH=ON
benches=(decimator_bench echo_canceller_bench frontend_bench nn_bench endpointer_bench hotword_bench
  qel_matrix_bench qel_quantization_bench qel_quantized_matmul_bench qel_layer_bench
  qel_recurrent_convolution_bench quarvel_fast_path_bench quarvel_bench)
cmake --build "$dir" -j "$(nproc)" --target "${benches[@]}"
for b in "${benches[@]}"; do
  echo "=== $b"
  "$dir/bench/$b"
done
