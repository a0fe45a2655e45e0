#!/bin/sh
# Builds static libzstd, libbz2 and libdivsufsort for x86_64-w64-mingw32 from
# Debian's own source packages into WORKDIR/deltalibs-mingw (include, lib): the
# deltas' patch methods. Debian packages them for Linux only. A minute or two.
# Usage: build-mingw-deltalibs.sh WORKDIR
set -eu
WORK=${1:?usage: build-mingw-deltalibs.sh WORKDIR}
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
. "$(dirname "$0")/debian-source.sh"
CC=x86_64-w64-mingw32-gcc-posix
AR=x86_64-w64-mingw32-ar
OUT=$WORK/deltalibs-mingw
mkdir -p "$WORK" "$OUT/include" "$OUT/lib" && cd "$WORK"
for package in libzstd bzip2 libdivsufsort; do kvr_debian_source $package; done

# zstd: the library's own makefile, decompression and compression, no threads.
(cd src/libzstd-*/lib && make -s -j"$(nproc)" libzstd.a CC=$CC AR=$AR >/dev/null &&
  cp libzstd.a "$OUT/lib/" && cp zstd.h zstd_errors.h zdict.h "$OUT/include/")

# bzip2: its seven library files; bzlib.h declares them as functions (not a
# DLL's pointers) unless BZ_IMPORT is defined.
(cd src/bzip2-*/ && for f in blocksort huffman crctable randtable compress decompress bzlib; do
    $CC -O2 -D_FILE_OFFSET_BITS=64 -c $f.c -o $f.o
  done && $AR rcs "$OUT/lib/libbz2.a" blocksort.o huffman.o crctable.o randtable.o compress.o decompress.o bzlib.o &&
  cp bzlib.h "$OUT/include/")

# libdivsufsort: its CMake project, static, 32-bit indexes.
(cd src/libdivsufsort-*/ && cmake -S . -B mingw -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC \
    -DCMAKE_AR="$(command -v $AR)" -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$OUT" >/dev/null &&
  cmake --build mingw -j"$(nproc)" >/dev/null && cmake --install mingw >/dev/null)
ls "$OUT/lib"
