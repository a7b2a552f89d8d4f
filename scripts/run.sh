#!/usr/bin/env bash
# The main job: builds tcg-sim if needed (its progress and any compiler error
# on standard error) and runs it where the user is, so that relative paths
# name the user's files and the log lands there. With no arguments it boots
# the simulated board, measures a small boot chain through every measuring
# function, verifies the PCRs against the event log and writes the log to
# tcg-sim-boot.log. Arguments go to the program (see --help).
set -euo pipefail
project="$(cd "$(dirname "$0")/.." && pwd)"
"$project/scripts/build_tcg_sim.sh"
exec "$project/build/default/tools/tcg-sim" "$@"
