#!/usr/bin/env bash
# Takes OpenSSL's source from Debian's archive (fetch_debian_source.sh) and
# configures it for the UEFI target, into OUT (the image's build folder keeps
# it, so later builds do not fetch again).
#
#   fetch_openssl.sh OUT
#
# Leaves OUT/source (Debian's OpenSSL tree), OUT/config (the headers its UEFI
# configuration generates) and OUT/VERSION. Every network step is bounded in
# time (FETCH_OPENSSL_TIMEOUT seconds each, 300 by default).
set -euo pipefail

out="$1"
stamp="$out/fetched.stamp"
if [ -f "$stamp" ]; then
  exit 0
fi

DEBIAN_SOURCE_SECONDS="${FETCH_OPENSSL_TIMEOUT:-300}" "$(dirname "$0")/fetch_debian_source.sh" openssl "$out"
fetched=$(cat "$out/VERSION")

# Progress goes to stderr: the build that runs this shows stderr, not stdout.
echo "fetch_openssl: configuring OpenSSL $fetched for the UEFI target"
mkdir -p "$out/config"
(
  cd "$out/config"
  perl ../source/Configure UEFI-x86_64 no-asm no-threads no-shared no-dso no-sock no-stdio no-ui-console \
    no-autoload-config no-tests CC=clang >../configure.log 2>&1
  make include/openssl/opensslv.h include/openssl/crypto.h include/openssl/bio.h include/openssl/asn1.h \
    include/openssl/safestack.h >>../configure.log 2>&1
) || {
  echo "fetch_openssl: configuring OpenSSL failed; see $out/configure.log" >&2
  exit 1
}
touch "$stamp"
