#!/bin/sh
# The whole test suite, as CI runs it: installs what is missing, builds and
# tests the host (ASan+UBSan), builds the Release tree with the benchmarks
# that scripts/bench.sh runs (built only), cross-builds for 32-bit
# little-endian MIPS twice (Debian's glibc toolchain, and musl soft-float as
# the board's firmware is built) and runs the tests of each under qemu-user,
# and runs every fuzz target briefly. Every build treats warnings as errors.
set -eu
cd "$(dirname "$0")/.."
# Everything that downloads comes first: the build in the background below
# then never meets another apt-get run.
sh scripts/setup.sh
sh scripts/setup_musl.sh
sh scripts/mips_sysroot.sh build/mips
started=$(date +%s)
stage() { echo "== $1 ($(( $(date +%s) - started )) s)"; }

stage "host build"
sh scripts/build_host.sh build/host

# The musl build (its libraries, zig's musl and libc++, the tree) takes the
# CPU time that the stages below leave over: the host tests mostly sleep on
# daemons. In the idle scheduling class it yields the CPU to every test.
mkdir -p build/musl
musl_log=build/musl/build.log
# Its own process group, so that a failed stage stops all of it. Where the
# idle class is refused, the lowest priority is the next best.
idle="chrt --idle 0"
$idle true 2>/dev/null || idle="nice -n 19"
# shellcheck disable=SC2086
setsid $idle sh scripts/test_musl.sh --build build/musl >"$musl_log" 2>&1 &
musl=$!
# wait_musl: the background build's result, with its log when it failed.
wait_musl() {
  if wait "$musl"; then
    tail -n 1 "$musl_log"
  else
    echo "musl build failed:" >&2
    cat "$musl_log" >&2
    return 1
  fi
}
trap 'kill -- -"$musl" 2>/dev/null || true' EXIT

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

stage "musl mips build (finishing) and tests"
wait_musl
trap - EXIT
sh scripts/test_musl.sh --test build/musl

stage "all passed"
