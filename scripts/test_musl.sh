#!/bin/sh
# The board's way of building: 32-bit little-endian MIPS32r2, soft-float,
# musl and libc++ (zig 0.11.0), libraries from Debian's sources
# (scripts/musl_libs.sh), every program linked statically. Builds the tree
# that way, checks that every program is a static soft-float MIPS binary and
# runs the same tests as scripts/test_mips.sh under qemu-user, with no
# sysroot. Exits non-zero on any failure.
# Usage: scripts/test_musl.sh [--build | --test] [build-dir]   (default build/musl)
#   --build  only builds and checks the programs (scripts/test.sh runs this
#            part while the host tests run, and the tests later);
#   --test   only runs the tests of a tree already built.
set -eu
cd "$(dirname "$0")/.."
mode=all
case "${1:-}" in
  --build) mode=build; shift ;;
  --test) mode=test; shift ;;
esac
mkdir -p "${1:-build/musl}"
dir=$(cd "${1:-build/musl}" && pwd)

if [ "$mode" = test ]; then
  exec sh scripts/test_mips.sh --built "$dir"
fi

now() { date +%s; }
t0=$(now)
sh scripts/setup_musl.sh
sh scripts/musl_libs.sh "$dir"
t1=$(now)

if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_TOOLCHAIN_FILE.*zig-mipsel-musl.cmake$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
# As scripts/test_mips.sh builds: optimised for size, test hooks on.
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/zig-mipsel-musl.cmake" \
  -DQUORIN_MUSL_DEPS="$dir/deps" \
  -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DQUORIN_SANITIZE=OFF -DQUORIN_WERROR=ON -DQUORIN_TESTS=ON -DQUORIN_TEST_SUBSET=ON >/dev/null
cmake --build "$dir" -j2
t2=$(now)

# A hard-float or dynamically linked program would pass its tests under
# qemu without showing anything about the board's C library or its FPU-less
# CPU.
status=0
checked=0
fpu_mnemonics='^(lwc1|swc1|ldc1|sdc1|[ls][wdu]xc1|mt[h]?c1|mf[h]?c1|ctc1|cfc1|bc1[tf]l?|c\..*|cvt\..*|.*\.(s|d|ps))$'
programs="$dir/musl-programs.txt"
find "$dir" \( -path "$dir/deps" -o -path "$dir/deps-src" -o -path "$dir/zig-cache" -o -name CMakeFiles \) -prune \
  -o -type f -perm -u+x -print >"$programs"
while read -r f; do
  [ "$(od -An -tx1 -N4 "$f" | tr -d ' \n')" = 7f454c46 ] || continue
  name=${f#"$dir"/}
  if ! readelf -A "$f" | grep -q 'FP ABI: Soft float'; then
    echo "musl: $name is not soft-float: $(readelf -A "$f" | grep 'FP ABI' || echo 'no FP ABI')" >&2
    status=1
  fi
  if readelf -l "$f" | grep -q 'INTERP' || readelf -d "$f" 2>/dev/null | grep -q '(NEEDED)'; then
    echo "musl: $name is not statically linked" >&2
    status=1
  fi
  # The ABI flag is what the compiler declared; the code itself must not use
  # the FPU either (coprocessor 1 loads, stores and moves, and .s/.d/.ps
  # arithmetic), or the board's kernel would emulate every such instruction.
  fpu=$(mipsel-linux-gnu-objdump -d --no-show-raw-insn "$f" \
    | awk -F'\t' 'NF >= 2 && $1 ~ /^ +[0-9a-f]+:$/ { print $2 }' | grep -cE "$fpu_mnemonics" || true)
  if [ "$fpu" -ne 0 ]; then
    echo "musl: $name has $fpu FPU instructions" >&2
    status=1
  fi
  checked=$((checked + 1))
done <"$programs"
rm -f "$programs"
[ "$checked" -gt 0 ] || { echo "musl: no programs built" >&2; exit 1; }
[ "$status" -eq 0 ] || exit 1
echo "musl: $checked programs are static and soft-float (readelf -A: FP ABI: Soft float; no FPU instruction)"

if [ "$mode" = build ]; then
  echo "musl: libraries $((t1 - t0)) s, build $((t2 - t1)) s"
  exit 0
fi
if sh scripts/test_mips.sh --built "$dir"; then status=0; else status=1; fi
t3=$(now)
echo "musl: libraries $((t1 - t0)) s, build $((t2 - t1)) s, checks and tests $((t3 - t2)) s"
exit $status
