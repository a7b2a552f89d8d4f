#!/usr/bin/env bash
# Builds tcg-sim and installs it into PREFIX/bin (default ~/.local; the first
# argument or $PREFIX changes it), so that `tcg-sim` runs from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${1:-${PREFIX:-$HOME/.local}}"
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tcg-sim >/dev/null
cmake --install build/default --prefix "$prefix" >/dev/null
echo "tcg-sim is in $prefix/bin"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "$prefix/bin is not on your PATH; add it, for example: export PATH=\"$prefix/bin:\$PATH\"" ;;
esac
