#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
# Safe to run again: apt-get skips what is installed.
# Packages named as arguments are installed too (scripts/setup_musl.sh).
# Usage: scripts/setup.sh [package ...]
set -eu
packages="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libsqlite3-dev sqlite3 libmosquitto-dev mosquitto mosquitto-clients libbluetooth-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev openssl
  g++-mipsel-linux-gnu qemu-user dpkg-dev ca-certificates python3 procps busybox $*"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "== installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $missing
fi
