#!/usr/bin/env bash
# Generates OpenSSL's x86-64 SHA-1 for the image from the perlasm source of
# the fetched package, in the "mingw64" flavour: GNU syntax (clang's
# integrated assembler takes it) for the Windows x64 calling convention, the
# image's own. Two things of the generated file stay out of the image:
#  - the AVX and AVX2 paths: the perlasm emits them only when it finds an
#    assembler version in $CC, so CC names no compiler. VEX-encoded instructions
#    clear the upper halves of the YMM registers, which an SMM entry that
#    saves the interrupted context with FXSAVE does not keep;
#  - the Windows exception-unwinding tables (.pdata, .xdata) and their
#    handlers, which call RtlVirtualUnwind: firmware has no unwinder.
#
#   sha1_asm.sh OPENSSL_SOURCE OUTPUT.S
set -euo pipefail

source="$1"
output="$2"
generated="$output.generated"
CC=true ASM=true perl "$source/crypto/sha/asm/sha1-x86_64.pl" mingw64 "$generated"
# The unwinding handlers come last, after the constants, then the tables.
awk '/^\.def[ \t]+se_handler;/ { exit } { print }' "$generated" >"$output"
rm -f "$generated"
if grep -q -E 'ymm|vzeroupper|_avx|RtlVirtualUnwind|\.pdata|\.xdata' "$output"; then
  echo "sha1_asm: $output still holds AVX code or unwinding tables" >&2
  exit 1
fi
grep -q '_shaext_shortcut' "$output" || { echo "sha1_asm: $output has no SHA-extension path" >&2; exit 1; }
