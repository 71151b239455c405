#!/usr/bin/env bash
# Builds a shared-library variant of the project's OpenSSL (same source
# tarball, same SSL 3.0 / RC4 options) into .cache/openssl-shared/, so that a
# peer load tool that links Debian's libssl.so.3 dynamically (wrk) can be run
# with LD_LIBRARY_PATH pointing here and bench/peer-openssl.cnf as its
# OPENSSL_CONF.  Only the benchmarks use it; the client links the static
# build of tools/build-openssl.sh.  Reused while its stamp matches.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="$ROOT/.cache"
PREFIX="$CACHE/openssl-shared"
OPTIONS="enable-ssl3 enable-ssl3-method enable-weak-ssl-ciphers no-tests shared no-module"
JOBS="$(nproc 2>/dev/null || echo 2)"

tarball="$(ls -1 "$CACHE"/src/openssl_*.orig.tar.gz 2>/dev/null | sort -V | tail -n 1 || true)"
if [ -z "$tarball" ]; then
    echo "build-shared-openssl: no OpenSSL source in $CACHE/src; run 'make build' first" >&2
    exit 1
fi
version="$(basename "$tarball" | sed -E 's/^openssl_(.*)\.orig\.tar\.gz$/\1/')"
stamp="$version $OPTIONS"
if [ -f "$PREFIX/.stamp" ] && [ "$(cat "$PREFIX/.stamp")" = "$stamp" ] && [ -f "$PREFIX/lib/libssl.so.3" ]; then
    exit 0
fi

echo "build-shared-openssl: building OpenSSL $version ($OPTIONS)"
work="$CACHE/openssl-shared-build"
rm -rf "$work" "$PREFIX"
mkdir -p "$work" "$PREFIX/lib"
tar -xzf "$tarball" -C "$work" --strip-components=1
cd "$work"
./Configure --prefix="$PREFIX" --libdir=lib $OPTIONS > "$CACHE/openssl-shared-configure.log" 2>&1
make -j"$JOBS" build_libs > "$CACHE/openssl-shared-make.log" 2>&1
cp -P libssl.so* libcrypto.so* "$PREFIX/lib/"
echo "$stamp" > "$PREFIX/.stamp"
cd "$ROOT"
rm -rf "$work"
echo "build-shared-openssl: done, $PREFIX"
