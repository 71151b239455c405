#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing.  Non-interactive; safe to run again.  Given package names
# (make bench-tls gives the benchmark's peers), installs those instead.
set -euo pipefail
PACKAGES=(build-essential cmake perl make libgtest-dev googletest ca-certificates iproute2 procps python3 netcat-openbsd
          clang libclang-rt-14-dev   # clang: the fuzz targets (make fuzz, make fuzz-smoke)
          gnuplot-nox chromium fonts-dejavu-core   # the driver's report plots; its test renders the page
          nginx                      # the TLS run test against Debian's nginx and libssl
          libjemalloc-dev            # the client's allocator
          systemd)                   # systemd-analyze: the package test (make deb-test)
if [ "$#" -gt 0 ]; then PACKAGES=("$@"); fi
missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ "${#missing[@]}" -gt 0 ]; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
