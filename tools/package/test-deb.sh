#!/usr/bin/env bash
# The package on this machine: installs it with dpkg -i, checks its files,
# its user and work directory, checks the unit with systemd-analyze verify,
# starts the installed client by hand the way the unit would (its user,
# environment file and command line), drives one run against it with the
# installed driver and web server, and purges the package again, checking
# that nothing of it is left.  Needs root; systemd need not be running.
#   tools/package/test-deb.sh PACKAGE.deb
set -euo pipefail
DEB=${1:?package}
if [ "$(id -u)" != 0 ]; then
    echo "test-deb: skipped: installing a package needs root" >&2
    exit 0
fi
if dpkg-query -W -f='${Status}' kestrane-client 2>/dev/null | grep -q "install ok installed"; then
    echo "test-deb: kestrane-client is installed already; not touching it" >&2
    exit 1
fi
UNIT=/lib/systemd/system/kestrane-client.service
WORK=$(mktemp -d)
pids=()
cleanup() {
    local status=$?
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if dpkg-query -W -f='${Status}' kestrane-client 2>/dev/null | grep -q installed; then
        dpkg --purge kestrane-client >/dev/null 2>&1 || true
    fi
    rm -rf "$WORK"
    exit $status
}
trap cleanup EXIT
fail() { echo "test-deb: $*" >&2; exit 1; }

echo "test-deb: installing $DEB"
dpkg -i "$DEB"
for f in /usr/bin/kestrane-client /usr/bin/kestrane-drive /usr/bin/kestrane-webserver $UNIT \
         /etc/default/kestrane-client /usr/share/man/man1/kestrane-client.1.gz \
         /usr/share/man/man1/kestrane-drive.1.gz /usr/share/man/man1/kestrane-webserver.1.gz \
         /usr/share/doc/kestrane-client/README.md.gz; do
    [ -e "$f" ] || fail "$f is missing"
done
getent passwd kestrane >/dev/null || fail "no user kestrane"
[ "$(stat -c %U /var/lib/kestrane-client)" = kestrane ] || fail "/var/lib/kestrane-client is not the user's"
kestrane-drive --help | grep -q -- "--clients FILE" || fail "kestrane-drive --help"
zcat /usr/share/man/man1/kestrane-drive.1.gz | grep -q -- "--heartbeat-timeout" || fail "the driver's manual page"

echo "test-deb: systemd-analyze verify $UNIT"
if command -v systemd-analyze >/dev/null; then
    # Its Documentation= manual page is looked up with man(1) where there is one.
    man_check=--man=yes
    command -v man >/dev/null || man_check=--man=no
    out=$(systemd-analyze verify $man_check "$UNIT" 2>&1) || fail "systemd-analyze verify: $out"
    # Only the lines about this unit count (the machine's others may warn).
    if echo "$out" | grep -i "kestrane-client.service" | grep -q .; then fail "systemd-analyze verify: $out"; fi
else
    fail "systemd-analyze is not installed"
fi

# The unit's settings: user, environment file, command line.
user=$(sed -n 's/^User=//p' $UNIT)
envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' $UNIT)
exec_start=$(sed -n 's/^ExecStart=//p' $UNIT)
[ -n "$user" ] && [ -n "$envfile" ] && [ -n "$exec_start" ] || fail "the unit lacks User, EnvironmentFile or ExecStart"
set -a
. "$envfile"
set +a
# Another port than the default, so that a client running here is not hit.
KESTRANE_CLIENT_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
KESTRANE_CLIENT_OPTIONS="-C 127.0.0.1"
export KESTRANE_CLIENT_PORT KESTRANE_CLIENT_OPTIONS
command_line=$(eval echo "$exec_start")
echo "test-deb: as $user: $command_line"
( cd /var/lib/kestrane-client && exec runuser -u "$user" -- $command_line ) >"$WORK/client.out" 2>&1 &
pids+=($!)
kestrane-webserver --port 0 --http-port 0 --dirs 20 --key-bits 1024 --access-log "$WORK/access.log" \
    >"$WORK/server.out" 2>&1 &
pids+=($!)
for i in $(seq 1 200); do
    grep -q "(http)" "$WORK/server.out" 2>/dev/null && ss -ltnH "sport = :$KESTRANE_CLIENT_PORT" | grep -q . && break
    sleep 0.05
done
tls=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$WORK/server.out")
http=$(sed -n 's/^listening on \([0-9]*\) (http)$/\1/p' "$WORK/server.out")
[ -n "$tls" ] && [ -n "$http" ] || fail "the web server did not start: $(cat "$WORK/server.out")"
ps -o user= -p "$(pgrep -n -u "$user" kestrane-client)" | grep -q "$user" || fail "the client does not run as $user"

echo "test-deb: one run"
kestrane-drive --client 127.0.0.1:$KESTRANE_CLIENT_PORT --server 127.0.0.1:$tls --preflight-port "$http" \
    --generators 2 --rampup 0 --run 1 --rampdown 0 --dirs 20 --line-speed 100000000 --quiet --terminate \
    >"$WORK/drive.out" 2>&1 || fail "the run failed: $(cat "$WORK/drive.out")"
grep -q "^Summary: 1 client, 2 load generators" "$WORK/drive.out" || fail "no summary: $(cat "$WORK/drive.out")"
requests=$(grep -c "^=== request " "$WORK/access.log" || true)
good=$(sed -n 's/.*(\([0-9]*\) good operations in the RUN phase).*/\1/p' "$WORK/drive.out")
[ "${good:-0}" -gt 0 ] && [ "$requests" -ge "$good" ] || fail "good operations ${good:-none}, server requests $requests"
# TERMINATE ends the client; its work directory is the unit's.
wait "${pids[0]}" || fail "the client ended with status $?: $(cat "$WORK/client.out")"
[ -f /var/lib/kestrane-client/work/log ] || fail "no log in the work directory"

echo "test-deb: purging"
dpkg --purge kestrane-client
for f in /usr/bin/kestrane-client /usr/bin/kestrane-drive /usr/bin/kestrane-webserver $UNIT \
         /etc/default/kestrane-client /var/lib/kestrane-client /usr/share/doc/kestrane-client; do
    [ ! -e "$f" ] || fail "$f is left after purge"
done
! getent passwd kestrane >/dev/null || fail "the user kestrane is left after purge"
echo "test-deb: the package installs, runs under its unit's settings and goes cleanly"
