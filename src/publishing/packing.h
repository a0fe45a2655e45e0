#pragma once

#include "installing/extraction.h"

#include <QString>

// A release's files into its package with the real 7-Zip, and the package
// checked to give back exactly those files as a workstation's archiver
// unpacks it.
namespace packing {

// The release folder's files, which the updater installs side by side: plain
// files only, no folder, link or other kind of entry, each named as Windows
// can hold it. KvrError naming the entry otherwise, or the folder when it
// cannot be read.
QStringList releaseFiles(const QString& folder);

// Packs the release folder's files into archive (which must not exist): the
// same files, with the same times, give the same bytes. KvrError with what
// 7-Zip said.
void pack(const QString& folder, const QString& archive, const extraction::Archivers& archivers);

// Whether two files hold the same bytes, read in pieces. KvrError when
// either cannot be read.
bool sameBytes(const QString& a, const QString& b);

// Unpacks archive into checkFolder (empty) as the updater does and compares
// every file with the release folder, byte for byte; KvrError naming the
// first file that differs, is missing or is more.
void requireSameFiles(const QString& archive, const QString& folder, const QString& checkFolder,
                      const extraction::Archivers& archivers);

}  // namespace packing
