#!/usr/bin/env bash
# Starts the client in console mode in the foreground, with its work
# directory inside the checkout, and tells how to talk to it.
#   tools/run-demo.sh BUILDDIR        (make run does this with build/)
# KESTRANE_PORT chooses the control port (default 2222).  Ctrl+C stops it.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build}"
case "$BUILD" in
    /*) ;;
    *) BUILD="$ROOT/$BUILD" ;;
esac
CLIENT="$BUILD/kestrane-client"
PORT="${KESTRANE_PORT:-2222}"
WORK="$ROOT/run/work"

if [ ! -x "$CLIENT" ]; then
    echo "run-demo: $CLIENT not found; run 'make build' first" >&2
    exit 1
fi
# The client creates the work directory itself, one level only.
mkdir -p "$ROOT/run"
# Event-log entries of this run stay inside the checkout too.
export KESTRANE_SERVICE_ROOT="${KESTRANE_SERVICE_ROOT:-$ROOT/run/service}"

cat <<INFO
Kestrane client, console mode, control port $PORT
  work directory: $WORK (its log: $WORK/log)
  talk to it:     nc 127.0.0.1 $PORT    then type HELP, QUERY, QUIT
  stop it:        Ctrl+C here (or the TERMINATE command)
INFO
exec "$CLIENT" -Z -D 16 -p "$PORT" -w "$WORK"
