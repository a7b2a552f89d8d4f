#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan) and runs each for the
# given number of seconds (default 60), keeping its corpus in build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for fuzzer in dispatcher_fuzzer tpm_response_fuzzer; do
  corpus="build/fuzz/corpus/$fuzzer"
  mkdir -p "$corpus"
  echo "fuzzing $fuzzer for ${seconds}s"
  build/fuzz/fuzz/$fuzzer -max_total_time="$seconds" -max_len=1200 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/$fuzzer-" "$corpus" 2>&1 | grep -E "^stat::number_of_executed_units|^Done|ERROR|SUMMARY" || true
  if ls build/fuzz/$fuzzer-crash-* >/dev/null 2>&1; then
    echo "$fuzzer found a crash: $(ls build/fuzz/$fuzzer-crash-*)" >&2
    exit 1
  fi
done
