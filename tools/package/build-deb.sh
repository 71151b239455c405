#!/usr/bin/env bash
# Builds the Debian package kestrane-client from a finished build: the
# client, the driver and the reference web server, the client's systemd
# unit and its settings file, manual pages made from the programs' own help
# texts, and the README.
#   tools/package/build-deb.sh BUILD_DIR OUT_DIR [VERSION]
# Prints the path of the package it made.
set -euo pipefail
BUILD=${1:?build directory}
OUT=${2:?output directory}
VERSION=${3:-1.0.0}
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$HERE/../.." && pwd)
PROGRAMS=(kestrane-client kestrane-drive kestrane-webserver)
for p in "${PROGRAMS[@]}"; do
    [ -x "$BUILD/$p" ] || { echo "build-deb: $BUILD/$p is missing; run make build first" >&2; exit 1; }
done
ARCH=$(dpkg --print-architecture)
STAGE="$BUILD/deb/kestrane-client_${VERSION}_${ARCH}"
rm -rf "$STAGE"
mkdir -p "$STAGE/DEBIAN" "$OUT"

for p in "${PROGRAMS[@]}"; do
    install -D -m 0755 "$BUILD/$p" "$STAGE/usr/bin/$p"
    strip --strip-unneeded "$STAGE/usr/bin/$p"
done
install -D -m 0644 "$HERE/kestrane-client.service" "$STAGE/lib/systemd/system/kestrane-client.service"
install -D -m 0644 "$HERE/kestrane-client.default" "$STAGE/etc/default/kestrane-client"
DOC="$STAGE/usr/share/doc/kestrane-client"
install -D -m 0644 "$SOURCE/README.md" "$DOC/README.md"
gzip -9n "$DOC/README.md"
cat > "$DOC/copyright" <<'TEXT'
kestrane-client: the client side of a web-server SSL benchmark, its driver
and its reference web server.  Statically linked with the project's own
OpenSSL build (Apache License 2.0).
TEXT

# A manual page per program: its help text as it prints it.
help_text() {
    case "$1" in
        kestrane-client) "$BUILD/$1" -Z -h || true ;;
        *) "$BUILD/$1" --help ;;
    esac
}
summary() {
    case "$1" in
        kestrane-client) echo "client of the web-server SSL benchmark, driven through its control port" ;;
        kestrane-drive) echo "drives one benchmark run on a fleet of kestrane-client machines" ;;
        kestrane-webserver) echo "reference SSL web server of the benchmark" ;;
    esac
}
MAN="$STAGE/usr/share/man/man1"
mkdir -p "$MAN"
for p in "${PROGRAMS[@]}"; do
    {
        printf '.TH %s 1 "" "%s" "kestrane-client"\n' "$(echo "$p" | tr a-z A-Z)" "$VERSION"
        printf '.SH NAME\n%s \\- %s\n' "$p" "$(summary "$p")"
        printf '.SH DESCRIPTION\n.nf\n'
        help_text "$p" | sed -e 's/\\/\\e/g' -e 's/^\./\\\&./' -e "s/^'/\\\\\\&'/" -e "s|$BUILD/||g"
        printf '.fi\n'
        if [ "$p" = kestrane-client ]; then
            printf '.SH FILES\n.nf\n'
            printf '/lib/systemd/system/kestrane-client.service   the systemd unit (console mode, user kestrane)\n'
            printf '/etc/default/kestrane-client                  its control port and options\n'
            printf '/var/lib/kestrane-client/work                 its work directory and log\n'
            printf '.fi\n'
        fi
        printf '.SH SEE ALSO\n/usr/share/doc/kestrane-client/README.md.gz\n'
    } | gzip -9n > "$MAN/$p.1.gz"
done

# The shared libraries the programs use, by the packages that hold them.
depends=$(for p in "${PROGRAMS[@]}"; do ldd "$BUILD/$p"; done | awk '$3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' |
    sort -u | while read -r lib; do
        dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "${lib#/usr}" 2>/dev/null || true
    done | cut -d: -f1 | sort -u | paste -sd, | sed 's/,/, /g')
SIZE=$(du -sk "$STAGE" | cut -f1)
cat > "$STAGE/DEBIAN/control" <<TEXT
Package: kestrane-client
Version: $VERSION
Architecture: $ARCH
Maintainer: kestrane-client developers <kestrane-client@localhost>
Installed-Size: $SIZE
Depends: ${depends:-libc6}
Recommends: systemd
Section: net
Priority: optional
Description: web-server SSL benchmark client, its fleet driver and reference server
 kestrane-client generates HTTPS load (SSL 3.0, RC4-SHA by default) against
 one web server under the control of a benchmark manager that drives it
 through a TCP control port.  kestrane-drive is such a manager for one or
 many client machines; kestrane-webserver is the reference server.  The
 systemd unit kestrane-client.service runs the client in console mode as
 the user kestrane; its settings are in /etc/default/kestrane-client.
TEXT
echo /etc/default/kestrane-client > "$STAGE/DEBIAN/conffiles"
for s in postinst prerm postrm; do install -m 0755 "$HERE/$s" "$STAGE/DEBIAN/$s"; done

DEB="$OUT/kestrane-client_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "$DEB"
