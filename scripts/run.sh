#!/usr/bin/env bash
# The main job: builds tcg-sim if needed and runs it where the user is, so
# that relative paths name the user's files and the log lands there. With no
# arguments it boots the simulated board, measures a small boot chain through
# every measuring function, verifies the PCRs against the event log and writes
# the log to tcg-sim-boot.log. Arguments go to the program (see --help).
set -euo pipefail
project="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$project"
  scripts/deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target tcg-sim >/dev/null
)
exec "$project/build/default/tools/tcg-sim" "$@"
