#!/usr/bin/env bash
# Builds the firmware image: the driver core as a PE32+ SMM driver, in
# build/image/LegacyTcgSmm.efi with its link map and OpenSSL's licence beside
# it, checked as it is linked. The first build takes OpenSSL's source from
# Debian's archive; later builds reuse it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset image >/dev/null
cmake --build --preset image
