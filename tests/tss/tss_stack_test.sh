#!/usr/bin/env bash
# A TPM software stack we did not write, through the driver: Debian's TrouSerS
# (tcsd -e) and tpm-tools on a fresh TPM state behind `tcg-sim serve`, and the
# same run against swtpm's own TCP server as the reference. Every tool's exit
# status and output are kept (with the key material each TPM makes at random
# masked) and the two runs must agree; serve's summary must show every command
# reached the TPM through PassThroughToTPM and none was refused.
#
# Usage: tss_stack_test.sh TCG_SIM. Skips (77) where tcsd cannot run.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
TCG_SIM="$1"
. "$source_dir/scripts/tss.sh"
missing="$(tss_missing)"
command -v swtpm >/dev/null || missing="${missing:-swtpm is not installed (scripts/deps.sh installs it)}"
if [ -n "$missing" ]; then
  echo "skipped, the environment lacks what it needs: $missing"
  exit 77
fi
work="$(mktemp -d)"
chmod o+x "$work"
trap 'tss_stop_all; rm -rf "$work"' EXIT
cd "$work"
printf 'a secret for the TPM\n' >secret.txt
printf 'nv-bytes' >nv.bin

# tool NAME ARGS...: runs one tool, its status and output into results. A
# tool that hangs (20 s) means the stack waits for bytes that never come: the
# run's later tools are not run.
tool() {
  local status=0
  if [ -n "$hung" ]; then
    echo "== $* -> not run: $hung hung" >>"$results"
    return
  fi
  timeout 20 "$@" >out.txt 2>&1 </dev/null || status=$?
  [ "$status" -ne 124 ] || hung="$1"
  {
    echo "== $* -> exit $status"
    # Keys differ from TPM to TPM, and tpm_version prints a few stray bytes
    # before its first line; the rest must not differ.
    LC_ALL=C sed -E 's/^\s*([0-9a-f]{8} ?)+$/\t<key bytes>/; s/[^[:print:]\t]//g; s/^.*(  TPM 1.2 Version Info:)/\1/' out.txt
  } >>"$results"
}

# The tools' run against the TPM at 127.0.0.1:$1; results in $2.
run_tools() {
  results="$2"
  hung=
  : >"$results"
  tss_tcsd "tcsd-$3" "$1"
  tool tpm_version
  tool tpm_getpubek -z  # a fresh TPM has no endorsement key yet
  tool tpm_createek
  tool tpm_getpubek -z
  tool tpm_takeownership -y -z
  tool tpm_nvdefine -i 0x10 -s 32 -p OWNERWRITE -y -z
  tool tpm_nvwrite -i 0x10 -f nv.bin -z
  tool tpm_nvread -i 0x10 -s 8
  rm -f blob unsealed
  tool tpm_sealdata -z -i secret.txt -o blob
  tool tpm_unsealdata -z -i blob -o unsealed
  cmp -s secret.txt unsealed && echo "== the unsealed secret is the secret" >>"$results"
  tss_stop "$TSS_TCSD_PID" || true
}

echo "tpm-tools through tcsd against tcg-sim serve (fresh TPM state)"
mkdir state
tss_serve port serve.json --tpm-state state --json --verbose --quiet
run_tools "$port" serve.txt serve
status=0; tss_stop "$TSS_SERVE_PID" || status=$?

echo "a reboot on the same --tpm-state: ownership and NV stay"
tss_serve port reboot.log --tpm-state state --quiet
tss_tcsd tcsd-serve "$port"
timeout 20 tpm_nvread -i 0x10 -s 8 >reboot-nv.txt 2>&1 || true
timeout 20 tpm_takeownership -y -z >reboot-own.txt 2>&1 || true
tss_stop "$TSS_TCSD_PID" "$TSS_SERVE_PID" || true

echo "the same against swtpm's TCP server (fresh TPM state)"
mkdir swtpm-state
swtpm_port=$(tss_free_port)
swtpm socket --tpmstate dir=swtpm-state --server type=tcp,port="$swtpm_port",bindaddr=127.0.0.1 \
  --ctrl type=tcp,port="$(tss_free_port)",bindaddr=127.0.0.1 --flags not-need-init,startup-clear >swtpm.log 2>&1 &
swtpm_pid=$!
TSS_STARTED+=("$swtpm_pid")
tss_wait_port "$swtpm_port"
run_tools "$swtpm_port" swtpm.txt swtpm
tss_stop "$swtpm_pid" || true

failed=0
echo "tool by tool (serve | swtpm):"
if diff -a -u swtpm.txt serve.txt; then
  echo "  the same tools give the same results"
else
  echo "  FAIL: the runs differ (above: - swtpm, + serve)"
  failed=1
fi
cat serve.txt
grep -q '^== the unsealed secret is the secret$' serve.txt || { echo "FAIL: no secret came back through serve"; failed=1; }
[ "$(grep -c -- '-> exit 0$' serve.txt)" -ge 9 ] || { echo "FAIL: tools failed through serve"; failed=1; }
[ "$status" -eq 0 ] || { echo "FAIL: serve ended with status $status"; failed=1; }
grep -q 'nv-bytes' reboot-nv.txt || { echo "FAIL: NV lost in the reboot: $(cat reboot-nv.txt)"; failed=1; }
# A TPM with an owner refuses another TakeOwnership (TPM_DISABLED_CMD, 0x08); a fresh one took it above.
grep -q '0x00000008' reboot-own.txt || { echo "FAIL: ownership lost in the reboot: $(cat reboot-own.txt)"; failed=1; }
echo "after the reboot: NV $(grep -o 'nv-bytes' reboot-nv.txt), tpm_takeownership: $(tr -s ' \n' ' ' <reboot-own.txt)"
summary=$(grep '"record":"summary"' serve.json)
echo "serve's summary: $summary"
python3 - "$summary" <<'EOF' || failed=1
import json, sys
s = json.loads(sys.argv[1])
checks = {
    "every command one AH 2 call, one SMI, one TPM command": s["commands"] == s["pass_through_calls"] == s["smis"] == s["tpm_commands"],
    "through_driver": s["through_driver"],
    "none refused, none damaged": s["refused"] == 0 and s["damaged_responses"] == 0 and s["not_passed"] == 0,
    "the stack's commands came (more than 40)": s["commands"] > 40,
    "every command byte went through the TIS FIFO": s["bytes_in"] == s["fifo_bytes"],
}
for what, ok in checks.items():
    print(("  ok    " if ok else "  FAIL  ") + what)
sys.exit(0 if all(checks.values()) else 1)
EOF
echo "the largest command and response through serve (the interface carries 1,024 bytes):"
python3 - serve.json <<'EOF'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if '"record":"command"' in l]
for key in ("command_size", "response_size"):
    top = max(lines, key=lambda l: l[key])
    print(f"  {key}: {top[key]} bytes ({top['ordinal_name']})")
EOF
exit "$failed"
