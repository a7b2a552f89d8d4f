#!/usr/bin/env bash
# tcg-sim serve as a TPM device on a TCP port, with a raw client: commands
# answered through PassThroughToTPM and counted, every kind of refusal answered
# with a well-formed error response and logged with its EAX, the JSON against
# the schema, and the clean stops: --once, SIGTERM and SIGINT, a parent that
# dies (no process, no port left behind).
#
# Usage: serve_lifecycle_test.sh TCG_SIM
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
TCG_SIM="$1"
. "$source_dir/scripts/tss.sh"
client="python3 $source_dir/tests/tss/tpm_client.py"
work="$(mktemp -d)"
trap 'tss_stop_all; rm -rf "$work"' EXIT
cd "$work"
failures=0

check() {  # check WHAT CONDITION...
  local what="$1"
  shift
  if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
}
has() { grep -q -- "$2" "$1"; }
same() { [ "$1" = "$2" ]; }
summary() { grep '"record":"summary"' "$1"; }
field() { summary "$1" | python3 -c "import json, sys; print(json.load(sys.stdin)$2)"; }

pcr_read_0=00c10000000e0000001500000000
get_random_128=00c10000000e0000004600000080
# 1,100 bytes: a TPM_GetRandom padded past the interface's 1,024.
oversize="00c10000044c00000046$(head -c 1090 /dev/zero | od -An -vtx1 | tr -d ' \n')"

echo "commands through PassThroughToTPM, counted three ways (--once, --json)"
tss_serve port once.json --once --json --verbose --quiet
$client "$port" "$pcr_read_0" "$get_random_128" "$oversize" "$pcr_read_0" >once.out
status=0; wait "$TSS_SERVE_PID" || status=$?
check "serve --once ends with its client, status 0" same "$status" 0
check "TPM_PCRRead: 30 bytes, TPM_SUCCESS" same "$(sed -n 1p once.out | cut -c1-20)" "00c40000001e00000000"
check "TPM_GetRandom of 128: 142 bytes, 128 of them random" same "$(sed -n 2p once.out | cut -c1-28)" "00c40000008e0000000000000080"
check "a 1,100-byte command: TPM_SIZE" same "$(sed -n 3p once.out)" "00c40000000a00000017"
check "the connection goes on after a refusal" same "$(sed -n 4p once.out)" "$(sed -n 1p once.out)"
check "the refusal's line names EAX 0x00170001 and the size" \
  has once.json '"refusal":"0x00170001 TCG_PC_TPMERROR (0x17): .*the command is 1100 bytes, over the interface.s 1024 bytes"'
check "4 commands, 4 AH 2 calls, 4 SMIs" same "$(summary once.json | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["commands"] == d["pass_through_calls"] == d["smis"] == 4)')" True
check "the TPM carried out the 3 it was given, not the refused one" same "$(field once.json '["tpm_commands"]')" 3
check "through_driver" same "$(field once.json '["through_driver"]')" True
check "the JSON lines match the schema" python3 "$source_dir/tests/tools/validate_json.py" \
  "$source_dir/tools/cli/tcg-sim.schema.json" once.json

echo "the driver's other refusals, each a well-formed error response and a log line"
printf '{"tpm": "silent-after-discovery"}\n' >silent.json
tss_serve port silent.log --once --quiet --board silent.json
$client "$port" "$pcr_read_0" >silent.out
wait "$TSS_SERVE_PID" || true
check "a TPM that stops answering: TPM_FAIL" same "$(cat silent.out)" "00c40000000a00000009"
check "logged with EAX 0x00130001" has silent.log "refused by the driver: 0x00130001 .*answered TPM_FAIL"

tss_serve port disabled.log --once --quiet --tpm-disabled
$client "$port" "$pcr_read_0" >disabled.out
wait "$TSS_SERVE_PID" || true
check "a shut-down interface (TPM refused at start-up): TPM_FAIL" same "$(cat disabled.out)" "00c40000000a00000009"
check "logged with EAX 0x00210001" has disabled.log "refused by the driver: 0x00210001 .*shut down"

tss_serve port big.log --once --quiet --json
$client "$port" 00c10000000e000000460000044c >big.out  # TPM_GetRandom of 1,100 bytes
wait "$TSS_SERVE_PID" || true
check "a response over 1,024 bytes: TPM_SIZE" same "$(cat big.out)" "00c40000000a00000017"
check "logged as the response's size, the TPM having run the command" \
  has big.log "the TPM's response is over the interface's 1024 bytes (the TPM carried the command out)"
check "counted: 1 call refused, 1 TPM command, through the driver" same \
  "$(summary big.log | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["refused"], d["tpm_commands"], d["through_driver"])')" "1 1 True"

tss_serve port short.log --once --quiet
$client "$port" 00c10000000500000046 >short.out
wait "$TSS_SERVE_PID" || true
check "a paramSize below 10: TPM_BAD_PARAM_SIZE, connection closed" same "$(tr '\n' ' ' <short.out)" "00c40000000a00000019 "
check "not passed, and said so" has short.log "not passed (no command an input block can carry)  1"
tss_serve port long.log --once --quiet
$client "$port" 00c10001000000000046 >long.out  # paramSize 65,536: more than IPBLength can say
wait "$TSS_SERVE_PID" || true
check "a paramSize no input block can carry: TPM_SIZE, connection closed" same "$(tr '\n' ' ' <long.out)" "00c40000000a00000017 "
check "said why" has long.log "a paramSize of 65536 does not fit an input block"

echo "clean stops"
for signal in TERM INT; do
  tss_serve port "$signal.log" --quiet
  $client --hold 5 "$port" "$pcr_read_0" >/dev/null &
  held=$!
  sleep 0.5
  kill "-$signal" "$TSS_SERVE_PID"
  status=0; wait "$TSS_SERVE_PID" || status=$?
  check "SIG$signal with a client connected: status 0, summary printed" same "$status:$(grep -c "Stopped: SIG$signal" "$signal.log")" "0:1"
  kill "$held" 2>/dev/null || true; wait "$held" 2>/dev/null || true
done

# The parent (a shell) dies by SIGKILL while a client is connected: serve
# stops, and a new serve takes the same port at once.
port=$(tss_free_port)
bash -c "'$TCG_SIM' serve --quiet --port $port >orphan.log 2>&1 & echo \$! >orphan.pid; wait" &
parent=$!
tss_wait_port "$port"
$client --hold 10 "$port" "$pcr_read_0" >/dev/null &
held=$!
sleep 0.5
kill -KILL "$parent"
wait "$parent" 2>/dev/null || true
orphan=$(cat orphan.pid)
for i in $(seq 50); do kill -0 "$orphan" 2>/dev/null || break; sleep 0.1; done
check "serve is gone once its parent is" bash -c "! kill -0 $orphan 2>/dev/null"
check "and it said why" has orphan.log "Stopped: its parent went away"
again_port=
tss_serve again_port again.log --quiet --once --port "$port"
$client "$port" "$pcr_read_0" >again.out || true
wait "$TSS_SERVE_PID" || true
check "the port is free again at once" same "$(cut -c1-20 again.out)" "00c40000001e00000000"
kill "$held" 2>/dev/null || true; wait "$held" 2>/dev/null || true

check "serve --help says how it answers a refusal" bash -c "'$TCG_SIM' serve --help | grep -q 'TPM_SIZE (0x17) for EAX 0x00170001'"

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
