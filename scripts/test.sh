#!/bin/sh
# The whole test suite, as CI runs it: installs what is missing, builds and
# tests the host (ASan+UBSan), builds the Release tree with the benchmarks
# that scripts/bench.sh runs (built only), cross-builds for 32-bit
# little-endian MIPS twice (Debian's glibc toolchain, and musl soft-float as
# the board's firmware is built) and runs the tests of each under qemu-user,
# then runs every fuzz target briefly. Every build treats warnings as errors.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
started=$(date +%s)
stage() { echo "== $1 ($(( $(date +%s) - started )) s)"; }

stage "host build"
sh scripts/build_host.sh build/host
# The musl build's libraries, and zig's own musl and libc++, build at low
# priority while the host tests mostly sleep on daemons.
mkdir -p build/musl
nice -n 10 sh scripts/musl_libs.sh build/musl >build/musl/libs.log 2>&1 &
libs=$!
stage "host tests"
# System tests mostly sleep on daemons, so run more of them than there are cores.
if ! (cd build/host && ctest --output-on-failure -j "$(( $(nproc) * 2 ))"); then
  wait "$libs" || true
  exit 1
fi

stage "release build with the benchmarks"
# The tree scripts/bench.sh builds and reuses: optimisation brings its own
# warnings, and the README's benchmark command must keep building.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIN_BENCH=ON -DQUORIN_WERROR=ON >/dev/null
cmake --build build/bench

stage "mips build and tests"
sh scripts/test_mips.sh

stage "musl mips build and tests"
if ! wait "$libs"; then
  cat build/musl/libs.log >&2
  exit 1
fi
sh scripts/test_musl.sh

stage "fuzz"
sh scripts/fuzz.sh

stage "all passed"
