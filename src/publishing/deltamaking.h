#pragma once

#include "installing/deltamanifest.h"
#include "installing/extraction.h"
#include "publishing/progress.h"

#include <QString>

// A delta from one release to another, made by the publisher: a 7z archive
// of the manifest and one patch for each changed file, each patch the
// smaller of zstd's and bsdiff's, a file whole where neither is smaller.
namespace deltamaking {

struct Release {
    QString version;
    QString folder;  // its files, side by side
};

// Makes the delta's archive (which must not exist) from base to target in
// work (an empty folder of its own), then unpacks it with the updater's
// 7-Zip command line, applies it to the base's files as a workstation does
// and compares every file with the target's, byte for byte. KvrError naming
// what does not give the target. Each file's patch takes at most about
// patchmaking::kMemory of memory; show hears how far it is.
delta::Manifest make(const Release& base, const Release& target, const QString& archive, const QString& work,
                     const extraction::Archivers& archivers, const progress::Show& show = {});

}  // namespace deltamaking
