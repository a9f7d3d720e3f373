#!/bin/sh
# Cross-builds the whole tree for the board (32-bit little-endian MIPS) and
# runs the tests under qemu-user through CTest: every unit test, and the
# representative subset of each system test, whose daemons run behind the
# same emulator. Prints the stripped sizes of the daemons. Exits non-zero on
# any failure.
# Usage: scripts/test_mips.sh [build-dir]   (default build/mips)
#        scripts/test_mips.sh --built <build-dir>
#   --built checks and tests a MIPS tree that is already built (the musl
#   build, scripts/test_musl.sh).
set -eu
cd "$(dirname "$0")/.."
now() { date +%s; }
if [ "${1:-}" = --built ]; then
  dir=$(cd "$2" && pwd)
  sysroot="$dir/sysroot"
  t0=$(now) t1=$t0 t2=$t0
else
  mkdir -p "${1:-build/mips}"
  dir=$(cd "${1:-build/mips}" && pwd)
  sysroot="$dir/sysroot"

  t0=$(now)
  sh scripts/mips_sysroot.sh "$dir"
  t1=$(now)

  # A tree configured for another target cannot be switched in place.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_TOOLCHAIN_FILE.*mipsel-linux-gnu.cmake$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  # Optimised for size, as the board's packages are: the tests exercise code
  # close to what the board runs, and it builds much faster than -O3 on two
  # cores. The test hooks stay on (the tests shorten the board's delays).
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mipsel-linux-gnu.cmake" \
    -DQUORIN_MIPS_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DQUORIN_SANITIZE=OFF -DQUORIN_WERROR=ON -DQUORIN_TESTS=ON -DQUORIN_TEST_SUBSET=ON >/dev/null
  cmake --build "$dir" -j2
  t2=$(now)
fi

# elf_kind FILE: "mips32le" for a 32-bit little-endian MIPS executable or
# shared object, "elf" for any other ELF file, "" for anything else.
elf_kind() {
  header=$(od -An -tx1 -N20 "$1" 2>/dev/null | tr -d ' \n')
  case "$header" in
    7f454c46*) ;;
    *) return 0 ;;
  esac
  class=$(echo "$header" | cut -c9-10)    # EI_CLASS: 01 = 32-bit
  data=$(echo "$header" | cut -c11-12)    # EI_DATA: 01 = little-endian
  type=$(echo "$header" | cut -c33-36)    # e_type: 0200 = EXEC, 0300 = DYN
  machine=$(echo "$header" | cut -c37-40) # e_machine: 0800 = EM_MIPS
  if [ "$class$data$machine" = "01010800" ] && { [ "$type" = "0200" ] || [ "$type" = "0300" ]; }; then
    echo mips32le
  else
    echo elf
  fi
}

# Every program the build made must be a board binary: a host one would pass
# its tests without proving anything about the board.
status=0
built=0
programs="$dir/programs.txt"
find "$dir" \( -path "$sysroot" -o -path "$dir/debs" -o -path "$dir/deps" -o -path "$dir/deps-src" \
  -o -path "$dir/zig-cache" -o -name CMakeFiles \) -prune \
  -o -type f \( -perm -u+x -o -name '*.so' \) -print >"$programs"
while read -r f; do
  case "$(elf_kind "$f")" in
    mips32le) built=$((built + 1)) ;;
    elf) echo "mips: ${f#"$dir"/} is not a 32-bit little-endian MIPS binary" >&2; status=1 ;;
  esac
done <"$programs"
rm -f "$programs"
echo "mips: $built built programs and libraries are 32-bit little-endian MIPS"

# What the board's flash would hold, without symbols (the test hooks are in).
for daemon in post_handler ble_handler gps_handler modem_handler status_handler; do
  if [ -f "$dir/$daemon/$daemon" ]; then
    mipsel-linux-gnu-strip -o "$dir/$daemon/$daemon.stripped" "$dir/$daemon/$daemon"
    printf 'mips: %-15s %8s bytes stripped\n' "$daemon" "$(wc -c <"$dir/$daemon/$daemon.stripped")"
    rm -f "$dir/$daemon/$daemon.stripped"
  fi
done

# The tests CTest will run: a target executable behind the emulator (checked
# to be a board binary) with, for a system test, the subset of its cases that
# runs under emulation; or a host command such as a script.
tests=$(cd "$dir" && ctest --show-only=json-v1 | python3 -c '
import json, os, sys
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command") or ["-"]
    labels = [p["value"] for p in t.get("properties", []) if p["name"] == "LABELS"]
    label = ",".join(labels[0]) if labels else "-"
    exe, rest = "host", cmd
    if os.path.basename(cmd[0]).startswith("qemu-mips"):
        i = 1
        while i < len(cmd) and cmd[i].startswith("-"):
            i += 2  # -L <sysroot>, -E <variable>
        exe, rest = (cmd[i], cmd[i + 1:]) if i < len(cmd) else ("-", [])
    print("\t".join([t["name"], label, exe, " ".join(rest) or "all cases"]))
')
if [ -z "$tests" ]; then
  echo "mips: no tests registered" >&2
  exit 1
fi
echo "mips: tests to run under $(qemu-mipsel --version | head -n 1):"
tab=$(printf '\t')
echo "$tests" | while IFS="$tab" read -r name label exe args; do
  if [ "$exe" = host ]; then
    label="$label, on the host"
  elif [ "$(elf_kind "$exe")" != mips32le ]; then
    echo "mips: test $name runs $exe, which is not a 32-bit little-endian MIPS executable" >&2
    exit 1
  fi
  printf '  %-28s %-7s %s\n' "$name" "$label" "$args"
done || status=1
[ "$status" -eq 0 ] || exit 1

# Most system tests wait on daemons, so run more of them than there are cores.
if (cd "$dir" && ctest -j4 --output-on-failure --no-tests=error); then
  status=0
else
  status=1
fi
t3=$(now)
echo "mips: sysroot $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s"
exit $status
