#!/bin/bash -eu
# The fuzzing cluster's build of the harnesses of fuzz/harnesses.sh (OSS-Fuzz
# and ClusterFuzzLite style). The service runs it in its build image with the
# project at $SRC/legacy-tcg-smm; it gives the compilers and flags ($CC, $CXX,
# $CFLAGS, $CXXFLAGS, which every object is built with), the engine the
# harnesses link with ($LIB_FUZZING_ENGINE), scratch space ($WORK) and $OUT.
# Into $OUT, per harness: the executable, <h>_seed_corpus.zip (fuzz/corpus/<h>,
# flat), <h>.options and <h>.dict (the files fuzz/harnesses.sh names for it).
# The runner image has none of the build image's libraries: libtpms and
# libcrypto are linked statically.
# scripts/cluster_fuzz_check.sh runs it here as such a service does.
project="$SRC/legacy-tcg-smm"
source "$project/fuzz/harnesses.sh"
build="$WORK/legacy-tcg-smm-build"

generator=Ninja
command -v ninja >/dev/null || generator="Unix Makefiles"
# No build type: the service's flags alone decide optimisation and debug info.
cmake -S "$project" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DDRIVER_FUZZ=ON -DDRIVER_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DDRIVER_STATIC_DEPENDENCIES=ON
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target "${harnesses[@]}"

for harness in "${harnesses[@]}"; do
  cp "$build/fuzz/$harness" "$OUT/"
  cp "$project/fuzz/$(harness_options "$harness")" "$OUT/$harness.options"
  cp "$project/fuzz/$(harness_dictionary "$harness")" "$OUT/$harness.dict"
  python3 - "$project/fuzz/corpus/$harness" "$OUT/${harness}_seed_corpus.zip" <<'PY'
import os, sys, zipfile
seeds, archive = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
    for name in sorted(os.listdir(seeds)):
        out.write(os.path.join(seeds, name), arcname=name)
PY
done
