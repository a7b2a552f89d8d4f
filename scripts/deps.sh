#!/usr/bin/env bash
# Installs the Debian packages the build needs and does not find. As root it
# runs apt-get; otherwise it prints the line to run and fails.
set -euo pipefail

packages=(cmake ninja-build g++ clang lld llvm pkg-config libssl-dev libtpms-dev libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev nlohmann-json3-dev
  tpm2-tools python3-jsonschema  # tpm2_eventlog reads the logs tcg-sim reads and writes; the schema check of its JSON
  trousers tpm-tools  # a TPM 1.2 software stack against tcg-sim serve (tests/tss/, scripts/sealed_boot.sh)
  dpkg-dev make perl  # the firmware image: OpenSSL's source package and its configuration
  qemu-system-x86 ovmf swtpm swtpm-tools  # the image booted by OVMF, and the virtual machine with its TPM 1.2
  nasm acpica-tools uuid-dev build-essential python3 python3-distutils)  # edk2's build tools, for that machine's OVMF

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "missing Debian packages; run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
