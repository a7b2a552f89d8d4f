#!/usr/bin/env bash
# Boots Debian's OVMF under QEMU with the image on a FAT disk, loads it from
# the UEFI shell as a driver and reports what the shell said. The firmware
# starts it outside SMM, so this shows that real firmware takes the image
# (headers, relocations, entry) and that its entry succeeds. Skipped when
# qemu-system-x86_64 or OVMF is not installed; every boot is bounded.
#
#   boot_ovmf.sh [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/.."

image="${1:-build/image/LegacyTcgSmm.efi}"
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
boot_seconds=120

if ! command -v qemu-system-x86_64 >/dev/null || [ ! -f "$ovmf_code" ] || [ ! -f "$ovmf_vars" ]; then
  echo "boot_ovmf: skipped: qemu-system-x86 and ovmf are not installed"
  exit 0
fi
[ -f "$image" ] || { echo "boot_ovmf: no image at $image; scripts/image.sh builds it" >&2; exit 1; }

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
answer=$(sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$work/console.log" | grep -a "Image '.*$name'" || true)
if grep -q "loaded at .* - Success" <<<"$answer"; then
  echo "boot_ovmf: OVMF loaded and started the image: $answer"
  exit 0
fi
echo "boot_ovmf: OVMF did not load the image (QEMU exit status $status); console:" >&2
tail -c 4000 "$work/console.log" >&2
exit 1
