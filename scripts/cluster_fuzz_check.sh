#!/usr/bin/env bash
# Runs .clusterfuzzlite/build.sh as a fuzzing cluster does: clang, its
# AddressSanitizer and coverage flags in CFLAGS and CXXFLAGS,
# LIB_FUZZING_ENGINE=-fsanitize=fuzzer, the project under $SRC, $WORK and
# $OUT in a temporary folder. Then checks what $OUT holds for each harness:
# the executable, a flat seed corpus zip of every committed seed, the options
# and the dictionary; that ldd finds nothing the harness needs beyond the C
# and C++ runtime (a cluster's runner has none of our packages); and that it
# runs from its seeds for a few seconds (default 10) without a finding, with
# its options and dictionary as the cluster passes them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-10}"
"$root/scripts/deps.sh"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src" "$scratch/work" "$scratch/out"
ln -s "$root" "$scratch/src/legacy-tcg-smm"
export SRC="$scratch/src" WORK="$scratch/work" OUT="$scratch/out"
export CC=clang CXX=clang++ SANITIZER=address FUZZING_ENGINE=libfuzzer ARCHITECTURE=x86_64
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
export LIB_FUZZING_ENGINE=-fsanitize=fuzzer
export BUILD_JOBS=4

echo "cluster build: .clusterfuzzlite/build.sh"
if ! (cd "$SRC/legacy-tcg-smm" && bash "$SRC/legacy-tcg-smm/.clusterfuzzlite/build.sh") >"$WORK/build.log" 2>&1; then
  tail -30 "$WORK/build.log" >&2
  echo "cluster build: build.sh failed" >&2
  exit 1
fi

# Every object compiled with the cluster's flags, none with its sanitizer
# taken back (the driver's own null accesses aside); build.sh builds in $WORK.
python3 - "$WORK/legacy-tcg-smm-build/compile_commands.json" <<'PY' || exit 1
import json, os, re, sys
flags = {".c": os.environ["CFLAGS"], ".cpp": os.environ["CXXFLAGS"]}
entries = json.load(open(sys.argv[1]))
missing = [e["file"] for e in entries if flags.get(os.path.splitext(e["file"])[1], flags[".c"]) not in e["command"]
           or re.search(r"-fno-sanitize=(?!null\b)", e["command"])]
if missing or not entries:
    sys.exit(f"cluster build: compiled without the cluster's flags: {missing[:3] or 'nothing compiled'}")
print(f"cluster build: all {len(entries)} objects with the cluster's flags")
PY

# The C and C++ runtime, the dynamic loader and the kernel's vDSO.
runtime='^(linux-vdso\.so|libc\.so|libstdc\+\+\.so|libm\.so|libgcc_s\.so|ld-linux-x86-64\.so|libpthread\.so|libdl\.so|librt\.so)'
source "$root/fuzz/harnesses.sh"
status=0
for harness in "${harnesses[@]}"; do
  fail() { echo "$harness: $*" >&2; status=1; }
  for file in "$harness" "${harness}_seed_corpus.zip" "$harness.options" "$harness.dict"; do
    [ -s "$OUT/$file" ] || fail "no $file in \$OUT"
  done
  [ -x "$OUT/$harness" ] || { fail "not built"; continue; }

  extra=$(ldd "$OUT/$harness" | awk '{print $1}' | sed 's|.*/||' | grep -Ev "$runtime" || true)
  [ -z "$extra" ] && echo "$harness: ldd shows the C and C++ runtime only"
  [ -n "$extra" ] && fail "needs shared libraries beyond the C and C++ runtime: $(echo $extra)"

  seeds="$WORK/seeds/$harness"
  mkdir -p "$seeds" "$WORK/corpus/$harness" "$WORK/artifacts/$harness"
  python3 - "$OUT/${harness}_seed_corpus.zip" "$seeds" "$root/fuzz/corpus/$harness" <<'PY' || fail "the seed corpus zip is not the flat set of committed seeds"
import os, sys, zipfile
archive, into, committed = sys.argv[1:]
with zipfile.ZipFile(archive) as z:
    names = z.namelist()
    z.extractall(into)
sys.exit(0 if sorted(names) == sorted(os.listdir(committed)) else 1)
PY
  # The [libfuzzer] section of the options file becomes flags, as the cluster passes it.
  options=()
  while IFS= read -r flag; do options+=("$flag"); done < <(python3 - "$OUT/$harness.options" <<'PY'
import configparser, sys
parser = configparser.ConfigParser()
parser.read(sys.argv[1])
for key, value in parser["libfuzzer"].items():
    print(f"-{key}={value}")
PY
  )
  log="$WORK/$harness.log"
  code=0
  "$OUT/$harness" "${options[@]}" -dict="$OUT/$harness.dict" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$WORK/artifacts/$harness/" "$WORK/corpus/$harness" "$seeds" >"$log" 2>&1 || code=$?
  if [ "$code" -ne 0 ] || [ -n "$(ls -A "$WORK/artifacts/$harness")" ]; then
    grep -E "ERROR|SUMMARY|SMI check failed|tool harness finding|Dictionary|ParseDictionaryFile" "$log" | head -5 >&2 || true
    fail "a finding or a failure running from \$OUT (exit status $code)"
  else
    echo "$harness: ran ${seconds}s from \$OUT: $(grep -E '^#[0-9]+.*DONE' "$log" | sed 's/ *lim:.*exec/ exec/')"
  fi
  grep -q "Dictionary: [1-9]" "$log" || fail "libFuzzer did not load the dictionary"
done
exit $status
