#!/bin/sh
# Builds a Release tree with the benchmarks and runs each one; they print
# figures with a description of the machine and never pass or fail.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIN_BENCH=ON >/dev/null
cmake --build "$dir"
echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  QUORIN_BUILD_DIR="$PWD/$dir" QUORIN_SOURCE_DIR="$PWD" QUORIN_TESTDATA_DIR="$PWD/../shared/testdata" "$b"
done
