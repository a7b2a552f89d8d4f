#!/usr/bin/env bash
# The driver in real firmware: builds what is missing (the image and the test
# board's modules, then OVMF with them, vm/build_ovmf.sh), then for each named
# run starts swtpm as a TPM 1.2 (state prepared as the run needs) and QEMU
# (q35, SMM, software emulation, 4 processors), runs the legacy caller from
# the UEFI shell, reads the board's layout from QEMU's monitor, stops
# everything it started and checks the run from the host (vm/check_run.py).
# Every network step, build and boot is bounded in time.
#
#   scripts/vm.sh [RUN ...]    (default: every run)
#
# Runs: boot (every function from every processor, the refused blocks),
# exit-boot-services (the boot chain measured after ExitBootServices),
# no-tpm (no TPM device), disabled and deactivated (swtpm's state set with TPM
# 1.2 commands before the boot), swtpm-stopped (swtpm killed mid-run, when the
# caller says so; the host tells it through a CMOS byte), concurrent (two
# application processors calling in a loop at once), runtime (one calling in a
# loop while the boot processor is in the GetTime runtime service), out-dx
# (every function raised through "out %al, %dx").
#
# Each run's files stay in build/vm/run/RUN: firmware.log (the firmware's
# debug log), caller.log (the caller's requests and answers), serial.log,
# swtpm.log, mtree.txt, pci.txt, and for the runs with an open interface
# eventlog.bin (the binary TCG log), eventlog.yaml (tpm2_eventlog's reading
# of it) and pcrs.txt (the TPM's PCRs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh vm  # QEMU, OVMF, swtpm and edk2's build tools: only this job needs them

all_runs=(boot exit-boot-services no-tpm disabled deactivated swtpm-stopped concurrent runtime out-dx)
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=("${all_runs[@]}")
for run in "${runs[@]}"; do
  [[ " ${all_runs[*]} " == *" $run "* ]] || { echo "vm: unknown run '$run' (runs: ${all_runs[*]})" >&2; exit 2; }
done

run_seconds=300
cpus=4

started=$SECONDS
scripts/image.sh >/dev/null
vm/build_ovmf.sh build/vm build/image
echo "vm: build $((SECONDS - started)) s"

qemu_pid=""
swtpm_pid=""
stop() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null || true
  [ -n "$swtpm_pid" ] && kill "$swtpm_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  qemu_pid=""
  swtpm_pid=""
}
trap stop EXIT

work=""
fail() {
  echo "vm: $*" >&2
  for log in firmware caller; do
    echo "---- the end of $work/$log.log ----" >&2
    tail -n 40 "$work/$log.log" >&2 2>/dev/null || true
  done
  exit 1
}

wait_for_socket() { # PATH
  for _ in $(seq 50); do
    [ -S "$1" ] && return 0
    sleep 0.1
  done
  fail "swtpm did not open $1"
}

# swtpm without --tpm2 is a TPM 1.2; a fresh one is enabled and activated.
# For a disabled or deactivated TPM it first runs on its own, is set so with
# TPM 1.2 commands (vm/tpm_state.py), and stops, keeping the state.
start_swtpm() { # RUN
  if [ "$1" = disabled ] || [ "$1" = deactivated ]; then
    timeout 60 swtpm socket --tpmstate dir="$work/tpm" --server type=unixio,path="$work/prepare.sock" \
      --ctrl type=unixio,path="$work/prepare-ctrl.sock" --flags not-need-init,startup-clear \
      --log file="$work/swtpm-prepare.log" &
    local prepare_pid=$!
    wait_for_socket "$work/prepare.sock"
    timeout 60 /usr/bin/python3 vm/tpm_state.py "$work/prepare.sock" "$1" || fail "the TPM could not be made $1"
    timeout 30 swtpm_ioctl --unix "$work/prepare-ctrl.sock" -s >/dev/null || fail "swtpm did not shut down"
    wait "$prepare_pid" 2>/dev/null || true
  fi
  timeout "$run_seconds" swtpm socket --tpmstate dir="$work/tpm" --ctrl type=unixio,path="$work/swtpm.sock" \
    --log file="$work/swtpm.log" --terminate &
  swtpm_pid=$!
  wait_for_socket "$work/swtpm.sock"
}

one_run() { # RUN
  local run=$1 mode=boot
  work="$PWD/build/vm/run/$run"
  rm -rf "$work"
  mkdir -p "$work/esp" "$work/tpm"
  case "$run" in
    exit-boot-services) mode=exit ;;
    no-tpm | disabled | deactivated) mode=states ;;
    swtpm-stopped) mode=stop ;;
    concurrent | runtime | out-dx) mode=$run ;;
  esac
  cp build/image/vm/VmLegacyCaller.efi "$work/esp/"
  # The shell runs startup.nsh from the first file system and powers off
  # after the caller, also when the caller cannot run: the wait ends at once.
  printf 'fs0:\r\nVmLegacyCaller.efi %s\r\nreset -s\r\n' "$mode" >"$work/esp/startup.nsh"
  cp build/vm/OVMF_VARS.fd "$work/vars.fd"

  local tpm=()
  if [ "$run" != no-tpm ]; then
    start_swtpm "$run"
    tpm=(-chardev socket,id=chrtpm,path="$work/swtpm.sock" -tpmdev emulator,id=tpm0,chardev=chrtpm
      -device tpm-tis,tpmdev=tpm0)
  fi

  # The board: q35 with SMM and the flash's secure mode (the SMM variable
  # store), no S3, no SATA controller (device 31 function 2 is where the
  # driver's chipset has its power-management controller), the ESP on virtio.
  local boot_started=$SECONDS
  timeout "$run_seconds" qemu-system-x86_64 -machine q35,smm=on,accel=tcg,sata=off -smp "$cpus" -m 512 \
    -nodefaults -display none -no-reboot \
    -global driver=cfi.pflash01,property=secure,value=on -global ICH9-LPC.disable_s3=1 \
    -drive if=pflash,format=raw,unit=0,readonly=on,file=build/vm/OVMF_CODE.fd \
    -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
    "${tpm[@]}" \
    -chardev file,id=firmware,path="$work/firmware.log" -device isa-debugcon,iobase=0x402,chardev=firmware \
    -chardev file,id=caller,path="$work/caller.log" -device isa-debugcon,iobase=0xe9,chardev=caller \
    -serial file:"$work/serial.log" -monitor unix:"$work/monitor.sock",server=on,wait=off \
    -drive if=none,id=esp,format=raw,file=fat:rw:"$work/esp" -device virtio-blk-pci,drive=esp \
    </dev/null >"$work/qemu.log" 2>&1 &
  qemu_pid=$!

  # The board's layout as QEMU has it once the firmware has set it up (the
  # caller has begun and waits for the host's word), then the caller's end or
  # QEMU's.
  local asked="" finished=""
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ -z "$asked" ] && grep -a -q '^caller begin' "$work/caller.log" 2>/dev/null; then
      /usr/bin/python3 vm/monitor.py "$work/monitor.sock" "$work/mtree.txt" "info mtree -f" \
        "$work/pci.txt" "info pci" || fail "QEMU's monitor did not answer"
      # The caller waits for this word (CMOS byte 0x50) before its calls.
      /usr/bin/python3 vm/monitor.py "$work/monitor.sock" /dev/null "o /b 0x70 0x50" /dev/null "o /b 0x71 0xb0" ||
        fail "QEMU's monitor did not answer"
      asked=yes
    fi
    if [ -n "$swtpm_pid" ] && grep -a -q '^caller stop-swtpm' "$work/caller.log" 2>/dev/null; then
      kill "$swtpm_pid"
      wait "$swtpm_pid" 2>/dev/null || true
      swtpm_pid=""
      /usr/bin/python3 vm/monitor.py "$work/monitor.sock" /dev/null "o /b 0x70 0x50" /dev/null "o /b 0x71 0x5a" ||
        fail "QEMU's monitor did not answer"
    fi
    if [ -n "$asked" ] && grep -a -q -E '^caller (end|platform-missing)' "$work/caller.log" 2>/dev/null; then
      finished=yes
      break
    fi
    sleep 0.5
  done
  local run_time=$((SECONDS - boot_started))
  # The shell powers off after the caller returns, maybe before the loop saw its end.
  grep -a -q -E '^caller (end|platform-missing)' "$work/caller.log" 2>/dev/null && finished=yes
  [ -n "$finished" ] || fail "QEMU stopped before the caller finished (see $work/qemu.log: $(tail -c 300 "$work/qemu.log"))"
  # QEMU may be powering off already (the shell's reset after the caller):
  # the monitor may then be gone, which is no failure.
  if kill -0 "$qemu_pid" 2>/dev/null; then
    /usr/bin/python3 vm/monitor.py --quit "$work/monitor.sock" >/dev/null 2>&1 || true
  fi
  for _ in $(seq 60); do
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.5
  done
  if kill -0 "$qemu_pid" 2>/dev/null; then
    fail "QEMU did not quit when its monitor told it to"
  fi
  stop

  echo "vm ($run): boot and caller ${run_time} s"
  /usr/bin/python3 vm/check_run.py "$work" build/image/LegacyTcgSmm.efi "$run" || failed+=("$run")
}

# Every run is made and checked; the script fails at the end if one did not check out.
failed=()
for run in "${runs[@]}"; do
  one_run "$run"
done
[ ${#failed[@]} -eq 0 ] || { echo "vm: these runs do not check out: ${failed[*]}" >&2; exit 1; }
echo "vm: every run checked out: ${runs[*]}"
