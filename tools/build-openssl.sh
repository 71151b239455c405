#!/usr/bin/env bash
# Builds the OpenSSL that the client links statically: SSL 3.0 and RC4-SHA
# enabled, legacy provider built into libcrypto.a.  The result lands in
# .cache/openssl/ of the checkout and is reused while its stamp (upstream
# version plus configure options) matches.
#
# The source comes from Debian's source package (the upstream orig tarball)
# through a private apt configuration; the machine's own apt sources are
# never changed.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="$ROOT/.cache"
PREFIX="$CACHE/openssl"
OPTIONS="enable-ssl3 enable-ssl3-method enable-weak-ssl-ciphers no-tests no-shared no-module"
JOBS="$(nproc 2>/dev/null || echo 2)"

mkdir -p "$CACHE"
# Builds started at the same time (several build directories) take turns;
# the second one then finds the cache ready.
exec 9>"$CACHE/.lock"
flock 9

# A source tarball already fetched is reused; otherwise ask apt for it.
find_tarball() {
    ls -1 "$CACHE"/src/openssl_*.orig.tar.gz 2>/dev/null | sort -V | tail -n 1
}

tarball="$(find_tarball || true)"
if [ -z "$tarball" ]; then
    aptdir="$CACHE/apt"
    rm -rf "$aptdir"
    mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/archives/partial" "$CACHE/src"
    found=0
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed -E 's/^Types:.*/Types: deb deb-src/' "$f" > "$aptdir/sources.list.d/$(basename "$f")"
        found=1
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$aptdir/sources.list.d/extra.list" || true
        found=1
    fi
    if [ "$found" = 0 ]; then
        echo "build-openssl: no apt sources found" >&2
        exit 1
    fi
    APTOPT=(-o "Dir::Etc::SourceParts=$aptdir/sources.list.d" -o "Dir::Etc::sourcelist=/dev/null"
            -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache::Archives=$aptdir/archives"
            -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
    apt-get "${APTOPT[@]}" update -qq || true
    # Only the upstream tarball is needed.  The index may name a Debian
    # revision whose own files (.dsc, .debian.tar.xz) the mirror no longer
    # has, so the tarball is fetched alone, checked against the index's hash.
    orig="$(apt-get "${APTOPT[@]}" source --print-uris -qq openssl 2>/dev/null | grep -E "\.orig\.tar\.gz' " | head -n 1 || true)"
    fetched=0
    if [ -n "$orig" ]; then
        read -r uri file size hash <<<"$orig"
        uri="${uri//\'/}"
        if /usr/lib/apt/apt-helper "${APTOPT[@]}" download-file "$uri" "$CACHE/src/$file" "$hash" \
               > "$CACHE/openssl-fetch.log" 2>&1; then
            fetched=1
        fi
    fi
    if [ "$fetched" = 0 ]; then
        echo "build-openssl: the upstream tarball alone could not be fetched; fetching the whole source package (log: .cache/openssl-fetch.log)"
        (cd "$CACHE/src" && apt-get "${APTOPT[@]}" source --download-only openssl) >> "$CACHE/openssl-fetch.log" 2>&1 || true
    fi
    tarball="$(find_tarball || true)"
    if [ -z "$tarball" ]; then
        echo "build-openssl: could not download the OpenSSL source package" >&2
        exit 1
    fi
fi

version="$(basename "$tarball" | sed -E 's/^openssl_(.*)\.orig\.tar\.gz$/\1/')"
# One record pipeline instead of 32: the client never pipelines records (no
# cipher it uses can), and every SSL object holds an array of this many read
# records and write buffers (4.5 KiB of its 7.6 at 32), every record write
# puts two such arrays on the stack, and every reset clears them.  With
# thousands of load generators, each holding an SSL object and a stack, that
# is memory for nothing.
PIPELINES=1
stamp="$version $OPTIONS pipelines=$PIPELINES"
if [ -f "$PREFIX/.stamp" ] && [ "$(cat "$PREFIX/.stamp")" = "$stamp" ] \
   && [ -f "$PREFIX/lib/libssl.a" ] && [ -x "$PREFIX/bin/openssl" ]; then
    exit 0
fi

echo "build-openssl: building OpenSSL $version ($OPTIONS)"
work="$CACHE/openssl-build"
rm -rf "$work" "$PREFIX"
mkdir -p "$work"
tar -xzf "$tarball" -C "$work" --strip-components=1
cd "$work"
sed -i -E "s/^#define SSL_MAX_PIPELINES [0-9]+$/#define SSL_MAX_PIPELINES $PIPELINES/" include/openssl/ssl.h.in
if ! grep -qx "#define SSL_MAX_PIPELINES $PIPELINES" include/openssl/ssl.h.in; then
    echo "build-openssl: SSL_MAX_PIPELINES not found in include/openssl/ssl.h.in" >&2
    exit 1
fi
./Configure --prefix="$PREFIX" --libdir=lib $OPTIONS > "$CACHE/openssl-configure.log" 2>&1
# build_libs and build_programs in one parallel make race on the same
# objects; build_programs pulls in the libraries itself.
make -j"$JOBS" build_programs > "$CACHE/openssl-make.log" 2>&1
make install_sw > "$CACHE/openssl-install.log" 2>&1
echo "$stamp" > "$PREFIX/.stamp"
cd "$ROOT"
rm -rf "$work"
echo "build-openssl: done, $PREFIX"
