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
