#!/usr/bin/env bash
# Measured boot gates a secret: three boots of one simulated machine (one
# --tpm-state folder), each `tcg-sim serve` measuring loader.bin and
# kernel.bin into PCR 8 through HashLogExtendEvent, with Debian's TrouSerS and
# tpm-tools talking to its TPM through PassThroughToTPM.
#
#   boot 1: take ownership, seal a secret to PCR 8 as measured (tpm_sealdata -p 8)
#   boot 2: the same files measured: the secret comes back (tpm_unsealdata)
#   boot 3: one byte of kernel.bin changed: the TPM refuses (TPM_WRONGPCRVAL),
#           and the logs of boots 2 and 3 show which record differs
#
# Usage (as root, for tcsd): scripts/sealed_boot.sh [DIR]
# DIR (default: a new temporary folder) keeps the files, the logs and the TPM's state.
# Exit 0 when the story holds, 1 when it does not, 2 when it cannot run here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v "${TCG_SIM:-tcg-sim}" >/dev/null; then TCG_SIM="$here/../build/default/tools/tcg-sim"; fi
. "$here/tss.sh"
TCG_SIM="$(command -v "$TCG_SIM")"
missing="$(tss_missing)"
if [ -n "$missing" ]; then
  echo "sealed_boot: cannot run here: $missing" >&2
  exit 2
fi
work="${1:-$(mktemp -d)}"
mkdir -p "$work"
chmod o+x "$work"  # tcsd runs as tss and keeps its files in a folder inside
cd "$work"
trap tss_stop_all EXIT

fail() {
  echo "sealed_boot: FAILED: $*" >&2
  exit 1
}

printf 'loader 1.0\n' >loader.bin
head -c 65536 /dev/zero | tr '\0' 'K' >kernel.bin
printf 'the disk key\n' >secret.txt
mkdir tpm  # the TPM's permanent state, kept across the boots

# One boot: serve measures the files and opens its port, tcsd starts on it.
boot() {
  local port
  tss_serve port "boot$1.serve.log" --tpm-state tpm --quiet --verbose --measure loader.bin kernel.bin --log-out "boot$1.log"
  tss_tcsd tcsd "$port"
  sed -n '/HashLogExtendEvent/p; /SHA-1/p' "boot$1.serve.log"
}
# Power off: tcsd first, then serve, which saves the TPM's permanent state.
power_off() {
  tss_stop "$TSS_TCSD_PID"
  tss_stop "$TSS_SERVE_PID" || fail "serve ended with an error, see $work/boot$1.serve.log"
}

echo "boot 1: measure, take ownership, seal the secret to PCR 8"
boot 1
tpm_getpubek -z >/dev/null 2>&1 || tpm_createek
tpm_takeownership -y -z
tpm_sealdata -z -p 8 -i secret.txt -o secret.blob
echo "  sealed $(wc -c <secret.txt) bytes into secret.blob"
power_off 1

echo "boot 2: the same files measured"
boot 2
tpm_unsealdata -z -i secret.blob -o unsealed.txt
cmp -s secret.txt unsealed.txt || fail "boot 2 unsealed something else"
echo "  unsealed: $(cat unsealed.txt)"
power_off 2

echo "boot 3: one byte of kernel.bin changed"
printf 'X' | dd of=kernel.bin bs=1 seek=4096 conv=notrunc status=none
boot 3
status=0
tpm_unsealdata -z -i secret.blob -o unsealed3.txt >unseal3.txt 2>&1 || status=$?
# tpm_unsealdata exits with the TPM's return code (and a message about its output file).
[ "$status" -eq 24 ] || fail "boot 3: tpm_unsealdata ended with $status, not 24 (TPM_WRONGPCRVAL): $(cat unseal3.txt)"
grep -q 'TPM_Unseal .*TPM_WRONGPCRVAL' boot3.serve.log || fail "boot 3: serve's log shows no TPM_Unseal refused"
echo "  refused: $(grep -o 'TPM_Unseal .*' boot3.serve.log | tr -s ' ')"
power_off 3

echo "the event logs of boots 2 and 3 (tcg-sim log), where they differ:"
diff <("$TCG_SIM" log boot2.log) <("$TCG_SIM" log boot3.log) | sed 's/^/  /' || true
echo "sealed_boot: the secret was released to the measured boot only (files in $work)"
