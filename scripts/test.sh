#!/bin/sh
# The whole test suite, as CI runs it: installs what is missing, builds and
# tests the host (ASan+UBSan), builds the Release tree with the benchmarks
# that scripts/bench.sh runs (built only), cross-builds for 32-bit
# little-endian MIPS and runs the tests under qemu-user, then runs every fuzz
# target briefly. Every build treats warnings as errors.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
started=$(date +%s)
stage() { echo "== $1 ($(( $(date +%s) - started )) s)"; }

stage "host build"
sh scripts/build_host.sh build/host
stage "host tests"
# System tests mostly sleep on daemons, so run more of them than there are cores.
(cd build/host && ctest --output-on-failure -j "$(( $(nproc) * 2 ))")

stage "release build with the benchmarks"
# The tree scripts/bench.sh builds and reuses: optimisation brings its own
# warnings, and the README's benchmark command must keep building.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIN_BENCH=ON -DQUORIN_WERROR=ON >/dev/null
cmake --build build/bench

stage "mips build and tests"
sh scripts/test_mips.sh

stage "fuzz"
sh scripts/fuzz.sh

stage "all passed"
