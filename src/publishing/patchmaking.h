#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The two patch methods of a delta, made: each gives what the updater's
// patching applies to the old file to get the new one.
namespace patchmaking {

// zstd's patch-from: the new file compressed with the old one as its
// window's start, long-distance matching on.
QByteArray zstd(QByteArrayView old, QByteArrayView now);

// bsdiff's format, BSDIFF40 with bzip2 blocks, from libdivsufsort's suffix
// array of the old file. None for an old file too large to sort in
// reasonable time and memory.
std::optional<QByteArray> bsdiff(QByteArrayView old, QByteArrayView now);

}  // namespace patchmaking
