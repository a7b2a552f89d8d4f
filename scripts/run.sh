#!/usr/bin/env bash
# The main job: builds tcg-sim if needed and runs it. With no arguments it
# boots the simulated board, measures a small boot chain through every
# measuring function, verifies the PCRs against the event log and writes the
# log to tcg-sim-boot.log. Arguments go to the program (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tcg-sim >/dev/null
exec build/default/tools/tcg-sim "$@"
