#!/bin/sh
# run_fuzzer.sh <fuzzer> <corpus dir> <seed dir> <seconds> <malloc MB> <rss MB> <timeout s>
# Fuzzes for <seconds> from the seeds into the corpus. Any crash, leak,
# out-of-memory or slow input fails the run; the input is left beside the
# corpus as <corpus>-crash-*, -leak-*, -oom-* or -timeout-*. The library's
# refusal lines (one for nearly every input) are not shown: the fuzzed code
# writes to a closed standard error, the sanitizers' reports go to
# <corpus>-report.* and are shown when the run fails.
set -u
fuzzer="$1" corpus="$2" seeds="$3" seconds="$4" malloc_mb="$5" rss_mb="$6" timeout="$7"
mkdir -p "$corpus"
rm -f "$corpus"-report.*
ASAN_OPTIONS="quarantine_size_mb=16:detect_leaks=1:log_path=$corpus-report" \
UBSAN_OPTIONS="print_stacktrace=1:log_path=$corpus-report" \
"$fuzzer" -max_total_time="$seconds" -malloc_limit_mb="$malloc_mb" -rss_limit_mb="$rss_mb" \
  -timeout="$timeout" -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$corpus-" \
  "$corpus" "$seeds"
status=$?
for report in "$corpus"-report.*; do
  [ -f "$report" ] && cat "$report"
done
exit "$status"
