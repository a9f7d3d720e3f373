#!/bin/sh
# Builds the 32-bit little-endian MIPS sysroot that the cross build links
# against and that qemu-mipsel runs the binaries in:
#   <dir>/usr/include, <dir>/usr/lib/mipsel-linux-gnu   Debian's mipsel packages, unpacked
#   <dir>/lib/ld.so.1, <dir>/lib/mipsel-linux-gnu/*      the cross toolchain's C and C++ runtime
# Debian's mipsel packages are fetched with apt-get download and unpacked with
# dpkg -x, never installed: co-installing a foreign architecture breaks as soon
# as the host's packages and the mipsel ones are at different versions.
# A finished sysroot carries a marker naming its packages and is reused as is.
# Usage: scripts/mips_sysroot.sh [build-dir]   (default build/mips; makes <build-dir>/sysroot)
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build/mips}
sysroot="$dir/sysroot"
debs="$dir/debs"
arch=mipsel
triplet=mipsel-linux-gnu
toolchain_lib=/usr/$triplet/lib
marker="$sysroot/.sysroot-complete"

# The libraries the tree links (SQLite, libmosquitto, libbluetooth) and their
# run-time dependencies as Debian 12 declares them; libc, libstdc++, libgcc_s
# and libatomic come from the cross toolchain instead.
packages="libsqlite3-dev libsqlite3-0
  libmosquitto-dev libmosquitto1 libssl3
  libbluetooth-dev libbluetooth3 libudev1
  zlib1g-dev zlib1g"
wanted=$(echo "packages: $packages" | tr -s ' \n' ' ')

# Two builds sharing the directory take turns; the second one finds it done.
mkdir -p "$dir"
exec 9>"$dir/.sysroot.lock"
flock 9

if [ -f "$marker" ] && [ "$(cat "$marker")" = "$wanted" ] && [ -e "$sysroot/lib/ld.so.1" ]; then
  echo "mips sysroot: $sysroot is complete, reused"
  exit 0
fi

if [ ! -e "$toolchain_lib/ld.so.1" ]; then
  echo "mips sysroot: $toolchain_lib/ld.so.1 is missing; install g++-$triplet (scripts/setup.sh)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_update() {
  apt-get update -q -o Dpkg::Use-Pty=0 >/dev/null || { sleep 5; apt-get update -q -o Dpkg::Use-Pty=0 >/dev/null; }
}

# Adding the architecture only lets apt read the mipsel package lists.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "mips sysroot: adding architecture $arch to apt's lists"
  dpkg --add-architecture "$arch"
  apt_update
elif ! apt-cache show "libsqlite3-0:$arch" >/dev/null 2>&1; then
  apt_update
fi

targets=$(for p in $packages; do printf '%s:%s ' "$p" "$arch"; done)
download() {
  # shellcheck disable=SC2086
  (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root $targets)
}

rm -rf "$debs" "$sysroot"
mkdir -p "$debs" "$sysroot"
echo "mips sysroot: downloading $(echo "$packages" | wc -w) packages into $debs"
if ! download; then
  # Usually stale lists (a version replaced on the mirror) or a passing network fault.
  echo "mips sysroot: download failed, refreshing the package lists and trying once more"
  rm -f "$debs"/*.deb
  sleep 5
  apt_update
  download
fi

for deb in "$debs"/*.deb; do
  dpkg -x "$deb" "$sysroot"
  # shellcheck disable=SC2016
  dpkg-deb --show --showformat='  ${Package} ${Version}\n' "$deb"
done
rm -rf "${sysroot:?}/usr/share"

# Links that a -dev package points at /lib/... or /usr/lib/... would reach the
# host's files: make each one relative, so it stays inside the sysroot.
find "$sysroot" -type l | while read -r link; do
  target=$(readlink "$link")
  case "$target" in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link" ;;
  esac
done

# The cross toolchain's C and C++ run time, where the mipsel loader looks for
# it. Links rather than copies, so a toolchain update is picked up at once.
mkdir -p "$sysroot/lib/$triplet"
ln -sfn "$toolchain_lib/ld.so.1" "$sysroot/lib/ld.so.1"
for lib in "$toolchain_lib"/*.so.*; do
  ln -sfn "$lib" "$sysroot/lib/$triplet/$(basename "$lib")"
done
# Keeps the guest loader off the host's x86 cache when it looks one up.
mkdir -p "$sysroot/etc"
: >"$sysroot/etc/ld.so.cache"

# Every library that a package brought must find what it needs in here.
missing=0
for lib in "$sysroot/usr/lib/$triplet"/*.so.*; do
  [ -L "$lib" ] && continue
  for needed in $($triplet-readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    if [ ! -e "$sysroot/lib/$needed" ] && [ ! -e "$sysroot/lib/$triplet/$needed" ] \
        && [ ! -e "$sysroot/usr/lib/$triplet/$needed" ]; then
      echo "mips sysroot: $(basename "$lib") needs $needed, which no package here provides" >&2
      missing=1
    fi
  done
done
[ "$missing" -eq 0 ] || exit 1

echo "$wanted" >"$marker"
echo "mips sysroot: $sysroot ready"
