#!/usr/bin/env bash
# Builds tcg-sim in build/default for scripts/run.sh and scripts/install.sh:
# the packages it lacks, the configuration (its output shown when it fails)
# and the build, whose progress and compiler errors go to standard error, so
# that what the program prints on standard output stays its own.
#
#   build_tcg_sim.sh [TARGET ...]    (default: tcg-sim)
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tcg-sim)

scripts/deps.sh >&2
[ -f build/default/build.ninja ] || echo "configuring the build in build/default" >&2
if ! configured=$(cmake --preset default 2>&1); then
  echo "$configured" >&2
  echo "the build could not be configured (above)" >&2
  exit 1
fi
# Ninja shows a line per step, and a compiler's errors under the step that
# failed; a build with nothing to do (but look up the commit) shows nothing.
if ! cmake --build --preset default --target "${targets[@]}" 2>&1 |
  sed -E "/^ninja: no work to do\.$/d; /^\[[0-9]+\/[0-9]+\] tcg-sim: the build's commit$/d" >&2; then
  echo "the build failed (above)" >&2
  exit 1
fi
