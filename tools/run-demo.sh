#!/usr/bin/env bash
# The demonstration behind `make run`: one complete benchmark run on
# loopback.  Starts the reference web server and the client (console mode),
# drives one auto-advance run through the client's control port with
# kestrane-drive (small workload: all four classes, static, dynamic, cookie,
# CGI and POST requests, keep-alive), prints the phases with a live progress
# line, the RESULTS lines and a summary with percentiles, causes and the
# handshake mix, writes a report (run/report/report.html with SVG plots,
# run.json), then shuts everything down.
#   tools/run-demo.sh BUILDDIR        (make run does this with build/)
# Environment: DEMO_GENERATORS (4), DEMO_RAMPUP (2), DEMO_RUN (6),
# DEMO_RAMPDOWN (1) change the run; KESTRANE_PORT picks the control port;
# KESTRANE_DEMO_DIR is where the work directory and the outputs go (run/).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build}"
case "$BUILD" in
    /*) ;;
    *) BUILD="$ROOT/$BUILD" ;;
esac
CLIENT="$BUILD/kestrane-client"
SERVER="$BUILD/kestrane-webserver"
DRIVE="$BUILD/kestrane-drive"
for program in "$CLIENT" "$SERVER" "$DRIVE"; do
    if [ ! -x "$program" ]; then
        echo "run-demo: $program not found; run 'make build' first" >&2
        exit 1
    fi
done

RUNDIR="${KESTRANE_DEMO_DIR:-$ROOT/run}"
WORK="$RUNDIR/work"
mkdir -p "$RUNDIR"
# Event-log entries of this run stay inside the checkout too.
export KESTRANE_SERVICE_ROOT="${KESTRANE_SERVICE_ROOT:-$RUNDIR/service}"
SERVER_OUT="$RUNDIR/webserver.out"
CLIENT_OUT="$RUNDIR/client.out"

SERVER_PID=""
CLIENT_PID=""
cleanup() {
    # Only what this script started, by its process id.
    if [ -n "$CLIENT_PID" ] && kill -0 "$CLIENT_PID" 2>/dev/null; then
        kill -TERM "$CLIENT_PID" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$CLIENT_PID" 2>/dev/null || true
    fi
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill -TERM "$SERVER_PID" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$SERVER_PID" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# True while something listens on 127.0.0.1:$1 (read from the kernel's
# table, so that no connection is made).
listening() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -qE "^ *[0-9]+: [0-9A-F]{8}:$hex [0-9A-F]{8}:0000 0A " /proc/net/tcp 2>/dev/null
}

# 1. The reference web server on a free loopback port.
"$SERVER" --port 0 --dirs 20 --threads 2 --expired 10,100 >"$SERVER_OUT" 2>&1 &
SERVER_PID=$!
WEB_PORT=""
for _ in $(seq 200); do
    WEB_PORT=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$SERVER_OUT" | head -n 1)
    [ -n "$WEB_PORT" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$WEB_PORT" ]; then
    echo "run-demo: the web server did not start:" >&2
    cat "$SERVER_OUT" >&2
    exit 1
fi
echo "web server:  $SERVER on 127.0.0.1:$WEB_PORT (SSL 3.0, RC4-SHA)"

# 2. The client in console mode on a free control port.
PORT="${KESTRANE_PORT:-}"
for attempt in $(seq 20); do
    if [ -z "${KESTRANE_PORT:-}" ]; then
        PORT=$(( 20000 + (RANDOM % 20000) ))
        listening "$PORT" && continue
    fi
    "$CLIENT" -Z -D 2 -p "$PORT" -w "$WORK" >"$CLIENT_OUT" 2>&1 &
    CLIENT_PID=$!
    for _ in $(seq 100); do
        listening "$PORT" && break
        kill -0 "$CLIENT_PID" 2>/dev/null || break
        sleep 0.05
    done
    listening "$PORT" && break
    wait "$CLIENT_PID" 2>/dev/null || true
    CLIENT_PID=""
    if [ -n "${KESTRANE_PORT:-}" ] || [ "$attempt" = 20 ]; then
        echo "run-demo: the client did not start:" >&2
        cat "$CLIENT_OUT" >&2
        exit 1
    fi
done
echo "client:      $CLIENT -Z -p $PORT -w $WORK"
echo

# 3. One auto-advance run, driven through the control port.  TERMINATE at
# the end stops the client.
status=0
"$DRIVE" --client "127.0.0.1:$PORT" --server "127.0.0.1:$WEB_PORT" \
    --generators "${DEMO_GENERATORS:-4}" --rampup "${DEMO_RAMPUP:-2}" --run "${DEMO_RUN:-6}" \
    --rampdown "${DEMO_RAMPDOWN:-1}" --seed 7 --http 11 \
    --dirs 20 --dynamic 0.4 --post 0.25 --cookie 0.25 --cgi 0.25 \
    --keepalive 0.6 --requests-per-ka 5 --line-speed 20000000 --speed-limit 8000000 --expired 10,100 \
    --classes class0:0.35,class1:0.50,class2:0.14,class3:0.01 --terminate \
    --report "$RUNDIR/report" --csv "$RUNDIR/report/run.csv" || status=$?

# 4. Shut down: the client ends by itself after TERMINATE; the server on
# SIGINT, printing its counters.
for _ in $(seq 100); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
client_status=0
wait "$CLIENT_PID" 2>/dev/null || client_status=$?
CLIENT_PID=""
kill -INT "$SERVER_PID" 2>/dev/null || true
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
echo
echo "client ended (status $client_status)"
echo "web server counters: $(grep -E 'requests=' "$SERVER_OUT" | tail -n 1)"
echo "logs: $WORK/log (control), $WORK/log.cs0.gen* (load generators), $CLIENT_OUT, $SERVER_OUT"
if [ -f "$RUNDIR/report/report.html" ]; then
    echo "report: $RUNDIR/report/report.html (open it in a browser; plots and run.json beside it)"
fi
exit "$status"
