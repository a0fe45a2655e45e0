#pragma once

#include "installing/deltamanifest.h"

#include <QByteArray>
#include <QByteArrayView>

// The patch methods of a delta, applied: zstd's patch-from (a zstd frame
// whose window starts with the old file), bsdiff's format ("BSDIFF40":
// control, diff and extra blocks, each a bzip2 stream), and bsdiff's
// between two x86-64 programs labelled (pereferences), its blocks zstd frames.
namespace patching {

inline constexpr char kBsdiffMagic[] = "BSDIFF40";
// The labelled programs' patch: bsdiff's layout, its three blocks zstd frames.
inline constexpr char kZstdBlocksMagic[] = "BSDIFFZ1";

// The new file, of newSize bytes, from the old one and the patch. KvrError
// when the patch is damaged, gives another size, or would read outside the
// old file or write past the new one.
QByteArray apply(delta::Method method, QByteArrayView old, QByteArrayView patch, qint64 newSize);

// The same into newFile (made anew), the old file read from oldFile, which
// must be a plain file of oldSize bytes. A bsdiff patch is streamed: the old
// file is read and the new one written a piece at a time, whatever their
// size; the others are applied in memory. KvrError also when a file cannot be
// read or written.
struct Applied {
    QByteArray newSha256;  // lower-case hex
    // The old file's as the patch read it, where it was read whole (every
    // method but bsdiff's); empty where it was streamed.
    QByteArray oldSha256;
};
Applied applyToFile(delta::Method method, const QString& oldFile, qint64 oldSize, QByteArrayView patch, qint64 newSize,
                    const QString& newFile);

// bsdiff's sign-and-magnitude 64-bit integers, shared with the maker's side.
qint64 offtin(const unsigned char* bytes);
void offtout(qint64 value, unsigned char* bytes);

}  // namespace patching
