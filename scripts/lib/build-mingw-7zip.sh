#!/bin/sh
# Builds 7-Zip's console for Windows x64, 7zz.exe, from Debian's own 7zip source package into
# WORKDIR/7zip-mingw/bin (about 9 minutes on two cores). Debian packages 7-Zip for Linux only.
# Usage: build-mingw-7zip.sh WORKDIR
set -eu
WORK=${1:?usage: build-mingw-7zip.sh WORKDIR}
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
. "$(dirname "$0")/debian-source.sh"
mkdir -p "$WORK" && cd "$WORK"
kvr_debian_source 7zip
# Debian's source has no RAR code; an empty CFLAGS_WARN_WALL drops -Werror.
cd src/7zip-*/CPP/7zip/Bundles/Alone2
make -s -j"$(nproc)" -f ../../cmpl_gcc.mak IS_MINGW=1 MSYSTEM=1 IS_X64=1 DISABLE_RAR=1 \
  CROSS_COMPILE=x86_64-w64-mingw32- CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
  RC=x86_64-w64-mingw32-windres CFLAGS_WARN_WALL= >/dev/null
mkdir -p "$WORK/7zip-mingw/bin"
x86_64-w64-mingw32-strip -o "$WORK/7zip-mingw/bin/7zz.exe" b/g/7zz.exe
