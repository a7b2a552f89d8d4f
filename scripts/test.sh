#!/usr/bin/env bash
# Builds and runs every test suite. With "asan" as argument, in the
# AddressSanitizer and UndefinedBehaviorSanitizer build.
#
# The firmware image is built first (scripts/image.sh) whenever its toolchain
# is here, as scripts/deps.sh installs it, and its tests must then run: a
# developer's run tests what CI's does. DRIVER_IMAGE names an image built
# elsewhere instead. The summary names every test that was skipped, and why.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/deps.sh

# clang and lld-link for the UEFI target, the LLVM tools of the link-time
# check, and what fetching and configuring OpenSSL's source takes.
image_tools=(clang clang++ lld-link llvm-ar llvm-ranlib llvm-nm llvm-readobj llvm-objdump perl make dpkg-source)
missing=()
for tool in "${image_tools[@]}"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ -n "${DRIVER_IMAGE:-}" ]; then
  export DRIVER_IMAGE_REQUIRED=1
elif [ ${#missing[@]} -eq 0 ]; then
  scripts/image.sh
  export DRIVER_IMAGE_REQUIRED=1
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
status=0
ctest --preset "$preset" || status=$?

if [ ${#missing[@]} -ne 0 ] && [ -z "${DRIVER_IMAGE:-}" ]; then
  echo "The firmware image was not built: ${missing[*]} missing (scripts/deps.sh installs them)."
fi
# GoogleTest writes each skip as "FILE:LINE: Skipped" with the reason below it.
log="build/$preset/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  awk '/: Skipped$/ { getline reason; print reason }' "$log" | sort | uniq -c |
    awk '{ count = $1; $1 = ""; printf "Skipped:%s (%d test%s)\n", $0, count, count == 1 ? "" : "s" }'
fi
exit "$status"
