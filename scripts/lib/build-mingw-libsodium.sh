#!/bin/sh
# Builds a static libsodium for x86_64-w64-mingw32 from Debian's own source package into WORKDIR/libsodium-mingw
# (a few minutes; needs autoconf, automake, libtool). Debian packages libsodium for Linux only.
# Usage: build-mingw-libsodium.sh WORKDIR
set -eu
WORK=${1:?usage: build-mingw-libsodium.sh WORKDIR}
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
mkdir -p "$WORK/src" && cd "$WORK"
added=
if ! apt-get source --print-uris libsodium >/dev/null 2>&1; then
  for f in /etc/apt/sources.list.d/*.sources; do   # the same entries, for source packages
    case $f in *-src.sources) continue;; esac
    sed -n '/^Types: deb$/,/^$/p' "$f" | sed 's/^Types: deb$/Types: deb-src/'
  done | $SUDO tee /etc/apt/sources.list.d/kvr-src.sources >/dev/null
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
  added=1
fi
(cd src && apt-get source -q libsodium >/dev/null 2>&1)
if [ -n "$added" ]; then
  $SUDO rm -f /etc/apt/sources.list.d/kvr-src.sources
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
fi
cd src/libsodium-*/
[ -x configure ] || ./autogen.sh -s >/dev/null 2>&1
./configure -q --host=x86_64-w64-mingw32 --prefix="$WORK/libsodium-mingw" --disable-shared --enable-static \
  CC=x86_64-w64-mingw32-gcc-posix >/dev/null
make -s -j"$(nproc)" >/dev/null && make -s install >/dev/null
