#!/usr/bin/env bash
# The driver in real firmware: builds what is missing (the image and the test
# board's modules, then OVMF with them, vm/build_ovmf.sh), starts swtpm as a
# TPM 1.2 and QEMU (q35, SMM, software emulation, one processor), runs the
# legacy caller from the UEFI shell, reads the board's layout from QEMU's
# monitor, stops everything it started and checks the run from the host
# (vm/check_run.py). Every network step, build and boot is bounded in time.
#
#   scripts/vm.sh
#
# The run's files stay in build/vm/run: firmware.log (the firmware's debug
# log), caller.log (the caller's requests and answers), serial.log, swtpm.log,
# mtree.txt and pci.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

run_seconds=300
work="$PWD/build/vm/run"

started=$SECONDS
scripts/image.sh >/dev/null
vm/build_ovmf.sh build/vm build/image
build_time=$((SECONDS - started))

rm -rf "$work"
mkdir -p "$work/esp" "$work/tpm"
cp build/image/vm/VmLegacyCaller.efi "$work/esp/"
# The shell runs startup.nsh from the first file system; the host quits QEMU
# once the caller is done.
printf 'fs0:\r\nVmLegacyCaller.efi\r\n' >"$work/esp/startup.nsh"
cp build/vm/OVMF_VARS.fd "$work/vars.fd"

qemu_pid=""
swtpm_pid=""
stop() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null || true
  [ -n "$swtpm_pid" ] && kill "$swtpm_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT

fail() {
  echo "vm: $*" >&2
  for log in firmware caller; do
    echo "---- the end of $work/$log.log ----" >&2
    tail -n 40 "$work/$log.log" >&2 2>/dev/null || true
  done
  exit 1
}

# Without --tpm2, swtpm is a TPM 1.2; a fresh one is enabled and activated.
timeout "$run_seconds" swtpm socket --tpmstate dir="$work/tpm" --ctrl type=unixio,path="$work/swtpm.sock" \
  --log file="$work/swtpm.log" --terminate &
swtpm_pid=$!
for _ in $(seq 50); do
  [ -S "$work/swtpm.sock" ] && break
  sleep 0.1
done
[ -S "$work/swtpm.sock" ] || fail "swtpm did not start"

# The board: q35 with SMM and the flash's secure mode (the SMM variable
# store), no S3, no SATA controller (device 31 function 2 is where the
# driver's chipset has its power-management controller), the ESP on virtio.
boot_started=$SECONDS
timeout "$run_seconds" qemu-system-x86_64 -machine q35,smm=on,accel=tcg,sata=off -smp 1 -m 512 \
  -nodefaults -display none -no-reboot \
  -global driver=cfi.pflash01,property=secure,value=on -global ICH9-LPC.disable_s3=1 \
  -drive if=pflash,format=raw,unit=0,readonly=on,file=build/vm/OVMF_CODE.fd \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -chardev socket,id=chrtpm,path="$work/swtpm.sock" -tpmdev emulator,id=tpm0,chardev=chrtpm \
  -device tpm-tis,tpmdev=tpm0 \
  -chardev file,id=firmware,path="$work/firmware.log" -device isa-debugcon,iobase=0x402,chardev=firmware \
  -chardev file,id=caller,path="$work/caller.log" -device isa-debugcon,iobase=0xe9,chardev=caller \
  -serial file:"$work/serial.log" -monitor unix:"$work/monitor.sock",server=on,wait=off \
  -drive if=none,id=esp,format=raw,file=fat:rw:"$work/esp" -device virtio-blk-pci,drive=esp \
  </dev/null >"$work/qemu.log" 2>&1 &
qemu_pid=$!

finished=""
while kill -0 "$qemu_pid" 2>/dev/null; do
  if grep -a -q -E '^caller (end|platform-missing)' "$work/caller.log" 2>/dev/null; then
    finished=yes
    break
  fi
  sleep 0.5
done
run_time=$((SECONDS - boot_started))
[ -n "$finished" ] || fail "QEMU stopped before the caller finished (see $work/qemu.log: $(tail -c 300 "$work/qemu.log"))"

# The board's layout as QEMU has it now that the firmware set it up, then off.
/usr/bin/python3 vm/monitor.py "$work/monitor.sock" "$work/mtree.txt" "info mtree -f" "$work/pci.txt" "info pci" ||
  fail "QEMU's monitor did not answer"
for _ in $(seq 60); do
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 0.5
done
kill -0 "$qemu_pid" 2>/dev/null && fail "QEMU did not quit when its monitor told it to"
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=""
kill "$swtpm_pid" 2>/dev/null || true
wait "$swtpm_pid" 2>/dev/null || true
swtpm_pid=""

echo "vm: build ${build_time} s; boot and caller ${run_time} s"
/usr/bin/python3 vm/check_run.py "$work" build/image/LegacyTcgSmm.efi || fail "the run does not check out"
