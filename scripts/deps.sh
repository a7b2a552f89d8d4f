#!/usr/bin/env bash
# Installs the Debian packages a job needs and does not find. As root it runs
# apt-get; otherwise it prints the line to run and fails.
#
#   deps.sh        the main job, the tests, the benchmarks and the fuzzers
#   deps.sh vm     also the real firmware of scripts/vm.sh and image/boot_ovmf.sh
set -euo pipefail

# The build of tcg-sim and of every test suite.
build=(cmake ninja-build g++ clang lld llvm pkg-config libssl-dev libtpms-dev libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev nlohmann-json3-dev)
# Outside readers the tests compare with: tpm2_eventlog reads the logs tcg-sim
# reads and writes; the schema check of its JSON.
tests=(tpm2-tools python3-jsonschema
  dpkg-dev make perl)  # the firmware image the tests load: OpenSSL's source package and its configuration
# The image booted by OVMF, the virtual machine with its TPM 1.2, and edk2's
# build tools for that machine's OVMF.
vm=(qemu-system-x86 ovmf swtpm swtpm-tools
  nasm acpica-tools uuid-dev build-essential python3 python3-distutils)

packages=("${build[@]}" "${tests[@]}")
case "${1:-}" in
  "") ;;
  vm) packages+=("${vm[@]}") ;;
  *) echo "deps.sh: unknown set '$1' (none, or vm)" >&2; exit 2 ;;
esac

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
