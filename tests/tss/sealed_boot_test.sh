#!/usr/bin/env bash
# The README's story of the sealed secret, as it is told there:
# scripts/sealed_boot.sh, three boots on one TPM state. Skips (77) where tcsd cannot run.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
export TCG_SIM="$1"
. "$source_dir/scripts/tss.sh"
missing="$(tss_missing)"
if [ -n "$missing" ]; then
  echo "skipped, the environment lacks what it needs: $missing"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$source_dir/scripts/sealed_boot.sh" "$work" | tee "$work/story.txt"
# The story's three outcomes, and the log record that tells boot 3 apart.
grep -q '^  unsealed: the disk key$' "$work/story.txt"
grep -q '^  refused: TPM_Unseal .* TPM_WRONGPCRVAL$' "$work/story.txt"
grep -q '^  >  *161 *8  EV_IPL .*"kernel.bin"$' "$work/story.txt"
