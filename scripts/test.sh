#!/usr/bin/env bash
# Builds and runs every test suite. With "asan" as argument, in the
# AddressSanitizer and UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
status=0
ctest --preset "$preset" || status=$?
# Without a firmware image its tests skip; say so where the run ends.
image="${DRIVER_IMAGE:-build/image/LegacyTcgSmm.efi}"
if [ ! -s "$image" ]; then
  echo "The firmware image tests were skipped: there is no image at $image (scripts/image.sh builds it)."
fi
# The TPM software stack's tests start tcsd, which needs root; say so where they skipped.
if [ "$(id -u)" -ne 0 ]; then
  echo "The TrouSerS and tpm-tools tests (tss.tss_stack, tss.sealed_boot) were skipped: tcsd must be started as root."
fi
exit "$status"
