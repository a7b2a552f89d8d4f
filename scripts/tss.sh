# Sourced, not run: the pieces a script needs to put Debian's TPM 1.2 software
# stack (TrouSerS' tcsd, tpm-tools) in front of a TPM reached over TCP, either
# `tcg-sim serve` or swtpm's own TCP server. Used by scripts/sealed_boot.sh and
# the tests in tests/tss/.
#
#   tss_serve PORTVAR LOG ARGS...   starts `$TCG_SIM serve --port 0 ARGS...` (ARGS may name a port), its output in LOG,
#                                   and sets PORTVAR to the port it listens on (TSS_SERVE_PID: its pid)
#   tss_tcsd DIR DEVICE_PORT        starts tcsd -e -f with its files in DIR, talking to the TPM at
#                                   127.0.0.1:DEVICE_PORT, and exports TSS_TCSD_PORT for tpm-tools
#   tss_stop PID...                 stops what these started (SIGTERM, then waits for it)
#   tss_missing                     prints why the stack cannot run here (not root, a package missing)

TCG_SIM="${TCG_SIM:-tcg-sim}"
TSS_STARTED=()

tss_missing() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "tcsd must be started as root (it drops to user tss and insists on a config file owned by root:tss)"
    return
  fi
  local tool
  for tool in tcsd tpm_version tpm_sealdata; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/deps.sh installs trousers and tpm-tools)"; return; }
  done
}

# A TCP port nobody listens on now.
tss_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until something accepts connections on the port (at most 10 s).
tss_wait_port() {
  local i
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

tss_serve() {
  local portvar="$1" log="$2" i
  shift 2
  local port_option=(--port 0)
  case " $* " in *" --port "*) port_option=() ;; esac
  "$TCG_SIM" serve "${port_option[@]}" "$@" >"$log" 2>&1 &
  TSS_SERVE_PID=$!
  TSS_STARTED+=("$TSS_SERVE_PID")
  for i in $(seq 100); do
    local found
    found=$(sed -n 's/.*on 127\.0\.0\.1:\([0-9]*\) .*/\1/p; s/.*"port":\([0-9]*\).*/\1/p' "$log" | head -1)
    if [ -n "$found" ]; then
      printf -v "$portvar" '%s' "$found"
      return 0
    fi
    kill -0 "$TSS_SERVE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "tcg-sim serve did not start:" >&2
  cat "$log" >&2
  return 1
}

tss_tcsd() {
  local dir="$1" device_port="$2"
  mkdir -p "$dir"
  TSS_TCSD_PORT=$(tss_free_port)
  export TSS_TCSD_PORT
  printf 'port = %s\nsystem_ps_file = %s/system.data\n' "$TSS_TCSD_PORT" "$dir" >"$dir/tcsd.conf"
  # tcsd refuses a config file of another owner or mode, and runs as tss.
  chown root:tss "$dir/tcsd.conf"
  chmod 640 "$dir/tcsd.conf"
  chown tss:tss "$dir"
  TCSD_USE_TCP_DEVICE=1 TCSD_TCP_DEVICE_PORT="$device_port" tcsd -c "$dir/tcsd.conf" -e -f >"$dir/tcsd.log" 2>&1 &
  TSS_TCSD_PID=$!
  TSS_STARTED+=("$TSS_TCSD_PID")
  tss_wait_port "$TSS_TCSD_PORT" || { cat "$dir/tcsd.log" >&2; return 1; }
}

tss_stop() {
  local pid status i
  status=0
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || true
    # tcsd waiting on a TPM that never finishes its response ignores SIGTERM.
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || status=$?
  done
  return "$status"
}

# Everything still running that these functions started, for an EXIT trap.
tss_stop_all() {
  local pid
  for pid in "${TSS_STARTED[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${TSS_STARTED[@]}"; do tss_stop "$pid" || true; done
}
