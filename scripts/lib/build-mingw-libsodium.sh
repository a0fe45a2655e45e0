#!/bin/sh
# Builds a static libsodium for x86_64-w64-mingw32 from Debian's own source package into WORKDIR/libsodium-mingw
# (a few minutes; needs autoconf, automake, libtool). Debian packages libsodium for Linux only.
# Usage: build-mingw-libsodium.sh WORKDIR
set -eu
WORK=${1:?usage: build-mingw-libsodium.sh WORKDIR}
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
. "$(dirname "$0")/debian-source.sh"
mkdir -p "$WORK" && cd "$WORK"
kvr_debian_source libsodium
cd src/libsodium-*/
[ -x configure ] || ./autogen.sh -s >/dev/null 2>&1
./configure -q --host=x86_64-w64-mingw32 --prefix="$WORK/libsodium-mingw" --disable-shared --enable-static \
  CC=x86_64-w64-mingw32-gcc-posix >/dev/null
make -s -j"$(nproc)" >/dev/null && make -s install >/dev/null
