#!/bin/sh
# Builds 7-Zip's console for Windows x64, 7zz.exe, from Debian's own 7zip source package into
# WORKDIR/7zip-mingw/bin (about 9 minutes on two cores). Debian packages 7-Zip for Linux only.
# Usage: build-mingw-7zip.sh WORKDIR
set -eu
WORK=${1:?usage: build-mingw-7zip.sh WORKDIR}
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
mkdir -p "$WORK/src" && cd "$WORK"
added=
if ! apt-get source --print-uris 7zip >/dev/null 2>&1; then
  for f in /etc/apt/sources.list.d/*.sources; do   # the same entries, for source packages
    case $f in *-src.sources) continue;; esac
    sed -n '/^Types: deb$/,/^$/p' "$f" | sed 's/^Types: deb$/Types: deb-src/'
  done | $SUDO tee /etc/apt/sources.list.d/kvr-src.sources >/dev/null
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
  added=1
fi
(cd src && apt-get source -q 7zip >/dev/null 2>&1)
if [ -n "$added" ]; then
  $SUDO rm -f /etc/apt/sources.list.d/kvr-src.sources
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
fi
# Debian's source has no RAR code; an empty CFLAGS_WARN_WALL drops -Werror.
cd src/7zip-*/CPP/7zip/Bundles/Alone2
make -s -j"$(nproc)" -f ../../cmpl_gcc.mak IS_MINGW=1 MSYSTEM=1 IS_X64=1 DISABLE_RAR=1 \
  CROSS_COMPILE=x86_64-w64-mingw32- CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
  RC=x86_64-w64-mingw32-windres CFLAGS_WARN_WALL= >/dev/null
mkdir -p "$WORK/7zip-mingw/bin"
x86_64-w64-mingw32-strip -o "$WORK/7zip-mingw/bin/7zz.exe" b/g/7zz.exe
