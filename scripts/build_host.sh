#!/bin/sh
# Host Debug build with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors (as CI builds it).
# Usage: scripts/build_host.sh [build-dir]   (default build/host)
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build/host}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIN_SANITIZE=ON -DQUORIN_WERROR=ON \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$dir"
