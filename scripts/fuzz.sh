#!/bin/sh
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each one for a
# short bounded time, seeded from fuzz/corpus/<target>/ and the recordings.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 20)
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-20}
dir=build/fuzz
testdata=${QUORIN_TESTDATA_DIR:-../shared/testdata}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIN_SANITIZE=ON -DQUORIN_FUZZ=ON -DQUORIN_WERROR=ON \
  -DQUORIN_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir"
status=0
for target in "$dir"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="$dir/corpus/$name"
  mkdir -p "$work"
  seeds=""
  [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
  # The recordings beside the tree are seeds too.
  case $name in
    fuzz_uci) recorded="$testdata/uci/openwrt-uci/fuzz/corpus $testdata/uci/go-uci" ;;
    fuzz_nmea) recorded="$testdata/nmea" ;;
    fuzz_hci*) recorded="$testdata/hci" ;;
    *) recorded="" ;;
  esac
  for d in $recorded; do [ -d "$d" ] && seeds="$seeds $d"; done
  echo "-- $name for ${seconds}s"
  # shellcheck disable=SC2086
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=0 \
      "$work" $seeds >"$dir/$name.log" 2>&1; then
    tail -n 40 "$dir/$name.log"
    status=1
  fi
done
exit $status
