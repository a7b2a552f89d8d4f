#!/usr/bin/env bash
# Builds tcg-sim (its progress and any compiler error shown) and installs it
# into PREFIX (default ~/.local; the first argument or $PREFIX changes it):
# the program in bin, its manual page in share/man/man1, its bash completion in
# share/bash-completion/completions, and the JSON schemas and the README in
# share/doc/tcg-sim, so that `tcg-sim` runs from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${1:-${PREFIX:-$HOME/.local}}"
scripts/build_tcg_sim.sh tcg-sim tcg-sim-docs
cmake --install build/default --prefix "$prefix" >/dev/null
echo "tcg-sim is in $prefix/bin, its manual page in $prefix/share/man/man1"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "$prefix/bin is not on your PATH; add it, for example: export PATH=\"$prefix/bin:\$PATH\"" ;;
esac
