#!/usr/bin/env bash
# scripts/run as a user meets it, in a temporary clone of the source tree with
# the binaries of this build: readiness, signals passed to both children,
# either child ending the other, and no agent without a compile server.
#   test_run.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2

work=$(mktemp -d)
trap 'pkill -f -- "--event-port $event_port" 2>/dev/null; rm -rf "$work"' EXIT
if ! git clone -q "$source_dir" "$work/clone" 2>/dev/null; then
    echo "SKIP: $source_dir is not a git checkout; cannot make a temporary clone"
    exit 0
fi
export BOARDLINK_BUILD_DIR=$build_dir BOARDLINK_SKIP_BUILD=1
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_STATE_HOME=$work/home/state
export XDG_CONFIG_HOME=$work/home/config XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Waits (up to 60 s) for a line in a file.
wait_for_line() {
    local file=$1 text=$2
    for _ in $(seq 600); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
children_left() { pgrep -f -- "$1" >/dev/null; }
wait_gone() {
    for _ in $(seq 600); do
        children_left "$1" || return 0
        sleep 0.1
    done
    return 1
}

start_run() {
    event_port=$(free_port)
    compile_port=$(free_port)
    (cd "$work/clone" && exec scripts/run --event-port "$event_port" --passth-port "$(free_port)" \
        --compile-port "$compile_port") >"$work/out" 2>"$work/err" &
    run_pid=$!
}

for signal in TERM INT HUP; do
    start_run
    wait_for_line "$work/out" "event channel listening on ws://127.0.0.1:$event_port" \
        || { fail "SIG$signal: agent never ready"; cat "$work/err"; continue; }
    wait_for_line "$work/err" "compile-server listening on 127.0.0.1:$compile_port" \
        || fail "SIG$signal: no compile server readiness line"
    kill -"$signal" "$run_pid"
    wait "$run_pid"
    wait_gone "--event-port $event_port" || fail "SIG$signal: the agent outlived scripts/run"
    wait_gone "--port $compile_port" || fail "SIG$signal: the compile server outlived scripts/run"
    echo "ok: SIG$signal ends both"
done

# The agent ending ends the compile server and the script.
start_run
wait_for_line "$work/out" "event channel listening" || fail "agent never ready"
pkill -TERM -f -- "boardlink-agent .*--event-port $event_port"
wait "$run_pid"
wait_gone "--port $compile_port" || fail "the compile server outlived the agent"
echo "ok: the agent ending ends the compile server"

# A compile server that cannot listen stops the script before the agent starts.
compile_port=$(free_port)
python3 - "$compile_port" "$work/clone" "$work/taken" <<'PY' || fail "a taken compile port still started the agent"
import socket, subprocess, sys
port, clone, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
holder = socket.socket()
holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
holder.bind(("127.0.0.1", port))
holder.listen()
run = subprocess.run(["scripts/run", "--compile-port", str(port), "--event-port", "1"],
                     cwd=clone, capture_output=True, text=True, timeout=120)
print(run.stderr)
ok = (run.returncode != 0 and "cannot listen on 127.0.0.1:%d" % port in run.stderr
      and "channel listening" not in run.stdout)
sys.exit(0 if ok else 1)
PY
echo "ok: no agent without its compile server"

[ "$failures" -eq 0 ]
