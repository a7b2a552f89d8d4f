#!/usr/bin/env bash
# The main job: boots the simulated board and calls the legacy TCG interface
# as pre-OS code does. Arguments go to the program (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tcg-sim >/dev/null
exec build/default/tools/tcg-sim "$@"
