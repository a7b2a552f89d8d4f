#!/usr/bin/env bash
# Builds the benchmarks and the code they measure optimised (preset "bench":
# -O2, NDEBUG), builds the firmware image (scripts/image.sh), times the whole
# test suite, runs every benchmark and prints one table: each figure beside its
# limit or anchor and the ratio, as the median of repeated runs with their
# spread. Google Benchmark's own report goes to build/bench/benchmarks.log, the
# table also to build/bench/table.txt.
#
#   scripts/bench.sh                        everything
#   scripts/bench.sh --benchmark_filter=X   only the benchmarks matching X and
#                                           their rows (the arguments go to the
#                                           benchmark program; no suite timing)
#   BENCH_IMAGE=0 scripts/bench.sh          without building the image
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j 6 >/dev/null
out=build/bench
program="$out/bench/driver_bench"

figures=()
image=build/image/LegacyTcgSmm.efi
if [ "${BENCH_IMAGE:-1}" != 0 ]; then
  scripts/image.sh >"$out/image.log" 2>&1 || echo "bench: the image did not build, see $out/image.log" >&2
fi

if [ $# -eq 0 ]; then
  if [ -f "$image" ]; then
    figures+=("--figure=image=$(stat -c %s "$image")")
    while read -r name size; do
      figures+=("--figure=image.$name=$((size))")
    done < <(llvm-readobj --sections "$image" | awk '$1 == "Name:" { name = $2 } $1 == "VirtualSize:" { print name, $2 }')
  fi
  # The whole suite as a developer runs it, with the preset's jobs.
  start=$(date +%s.%N)
  ctest --preset bench >"$out/ctest.log" 2>&1 || echo "bench: tests failed, see $out/ctest.log" >&2
  end=$(date +%s.%N)
  tests=$(ctest --preset bench -N | awk '/^Total Tests:/ { print $3 }')
  figures+=("--figure=suite_seconds=$(awk -v start="$start" -v end="$end" 'BEGIN { print end - start }')"
    "--figure=suite_tests=$tests")

  # A 16 MiB event log of 508,000 records decoded by `tcg-sim log` (text and
  # JSON) and by tpm2_eventlog, output to /dev/null: seconds and peak memory
  # (max RSS) of each, the median of three runs with its spread.
  log="$out/bench-16MiB.log"
  python3 bench/make_log.py >"$log"
  decode() {  # NAME COMMAND...
    local name=$1 runs="" run
    shift
    for run in 1 2 3; do
      /usr/bin/time -f "%e %M" -o "$out/time.txt" "$@" >/dev/null 2>"$out/log-$name.err" ||
        echo "bench: $name failed on the 16 MiB log, see $out/log-$name.err" >&2
      runs+="$(cat "$out/time.txt")"$'\n'
    done
    # median and (largest - smallest) / median of seconds, and of KB as MB
    figures+=($(printf '%s' "$runs" | awk -v name="log.$name" '
      { s[NR] = $1; m[NR] = $2 / 1024 }
      function stat(a, key,   t, i, j) {
        for (i = 1; i <= 3; i++) for (j = i + 1; j <= 3; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        printf "--figure=%s.%s=%s --figure=%s.%s.spread=%s ", name, key, a[2], name, key, (a[2] > 0 ? (a[3] - a[1]) / a[2] : 0)
      }
      END { stat(s, "seconds"); stat(m, "max_rss_mb") }'))
  }
  decode text build/bench/tools/tcg-sim log "$log"
  decode json build/bench/tools/tcg-sim log "$log" --json
  decode tpm2_eventlog tpm2_eventlog "$log"
fi

# The host's libcrypto with the SHA extensions (word 2 bit 29) and AVX (word 1
# bit 28) and AVX2 (word 2 bit 5) masked, which only a process of its own can
# have: OpenSSL reads OPENSSL_ia32cap when it loads. The image's SHA-1 runs in
# the same process, masked the same way.
masked="$out/sha1-masked.txt"
OPENSSL_ia32cap="~0x1000000000000000:~0x20000020" "$program" --benchmark_filter='^BM_(Image|Host)Sha1/' \
  --figures-out="$masked" 2>"$out/benchmarks-masked.log"
while IFS= read -r line; do
  figures+=("--figure=masked:$line")
done <"$masked"

"$program" --benchmark_color=false "${figures[@]}" "$@" 2>"$out/benchmarks.log" | tee "$out/table.txt"
