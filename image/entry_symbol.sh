#!/usr/bin/env bash
# Prints the name of the symbol at the entry point of a linked image, from its
# link map: ModuleEntry once the driver core defines it, else the stand-in.
#
#   entry_symbol.sh MAP
set -euo pipefail
place=$(awk '$1 == "entry" && $2 == "point" { print $4 }' "$1")
awk -v place="$place" '$1 == place { print $2; exit }' "$1"
