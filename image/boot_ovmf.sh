#!/usr/bin/env bash
# Boots Debian's OVMF under QEMU with the image on a FAT disk, loads it from
# the UEFI shell as a driver and reports what the shell said. The firmware
# starts it outside SMM, so this shows that real firmware takes the image
# (headers, relocations, entry) and that the entry ends as it must there:
# ImageEntry reads CPUID for SHA-1's paths, then the driver's ModuleEntry
# finds no software-SMI dispatcher outside SMM and
# returns EFI_NOT_FOUND, with no fault and no hang (the shell goes on and
# powers off). Every boot is bounded.
#
#   boot_ovmf.sh [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/.."

image="${1:-build/image/LegacyTcgSmm.efi}"
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
boot_seconds=120

scripts/deps.sh vm  # QEMU and Debian's OVMF
[ -f "$image" ] || { echo "boot_ovmf: no image at $image; scripts/image.sh builds it" >&2; exit 1; }
expected="error in StartImage: Not Found"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$image")
mkdir "$work/disk"
cp "$image" "$work/disk/"
# The shell runs startup.nsh from the first file system, then powers off.
printf 'fs0:\r\nload %s\r\nreset -s\r\n' "$name" >"$work/disk/startup.nsh"
cp "$ovmf_vars" "$work/vars.fd"

status=0
timeout "$boot_seconds" qemu-system-x86_64 -machine pc,accel=tcg -cpu max -m 256 -nographic -net none -no-reboot \
  -drive if=pflash,format=raw,readonly=on,file="$ovmf_code" -drive if=pflash,format=raw,file="$work/vars.fd" \
  -drive format=raw,file=fat:rw:"$work/disk" </dev/null >"$work/console.log" 2>&1 || status=$?

# The shell's answer, without the console's escape sequences.
console=$(sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$work/console.log")
answer=$(grep -a "Image '.*$name'" <<<"$console" || true)
if [ "$status" -eq 0 ] && grep -q -- "$expected" <<<"$answer" && ! grep -a -q "X64 Exception Type" <<<"$console"; then
  echo "boot_ovmf: OVMF loaded the image and started ImageEntry: $answer; the shell went on and powered off"
  exit 0
fi
echo "boot_ovmf: the image's entry did not end as expected ('$expected', QEMU exit status $status); console:" >&2
tail -c 4000 "$work/console.log" >&2
exit 1
