#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/harnesses.sh (clang, ASan + UBSan;
# the `fuzz` preset) and runs each for the given number of seconds (default
# 60) from its committed seed corpus fuzz/corpus/<harness>, with its input
# size and dictionary, keeping what it finds new in
# build/fuzz/corpus/<harness>. FUZZ_JOBS=n runs n processes per harness (a
# long campaign: `FUZZ_JOBS=$(nproc) scripts/fuzz.sh 3600`).
#
# Fails on every kind of finding libFuzzer reports (a crash or a failed SMI
# check, a leak, a time-out, running out of memory), not only on crashes:
# libFuzzer's exit status and the artifacts it writes are both looked at.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
source fuzz/harnesses.sh
scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 6 --target "${harnesses[@]}"
status=0
for fuzzer in "${harnesses[@]}"; do
  seeds="fuzz/corpus/$fuzzer"
  corpus="build/fuzz/corpus/$fuzzer"
  artifacts="build/fuzz/artifacts/$fuzzer"
  log="build/fuzz/$fuzzer.log"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzzing $fuzzer for ${seconds}s with $jobs process(es)"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len="$(harness_max_len "$fuzzer")"
           -dict="fuzz/$(harness_dictionary "$fuzzer")" -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ "$jobs" -gt 1 ]; then options+=(-fork="$jobs" -ignore_crashes=0); fi
  code=0
  build/fuzz/fuzz/$fuzzer "${options[@]}" "$corpus" "$seeds" >"$log" 2>&1 || code=$?
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|DONE|cov:.*exec/s" "$log" | tail -4 || true
  findings=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ "$code" -ne 0 ] || [ -n "$findings" ]; then
    echo "$fuzzer: a finding (libFuzzer exit status $code); the log is $log" >&2
    grep -E "ERROR|SUMMARY|SMI check failed|SMI:|tool harness finding" "$log" | head -5 >&2 || true
    [ -n "$findings" ] && echo "$findings" >&2
    status=1
  fi
done
exit $status
