#pragma once

#include "base/kvrerror.h"
#include "installing/installation.h"

#include <QList>
#include <QString>
#include <chrono>

// The outside archivers: 7-Zip lists and tests packages; WinRAR or 7-Zip
// unpacks one, awaited and checked, into the staging folder the
// installation gives it.
namespace extraction {

struct Archivers {
    QString sevenZip;  // also lists the package and tests one the archiver refused
    std::chrono::milliseconds limit;
};

// An archiver ran and ended with another status than 0. The package may be
// broken: whether to drop it is the caller's call.
class ArchiverFailed : public KvrError {
public:
    using KvrError::KvrError;
};

// What the package holds, from 7-Zip's technical listing ("l -slt"),
// flattened as "e" flattens it: folders dropped, a later name wins.
QList<installation::File> contents(const QString& package, const Archivers& archivers);

// Whether 7-Zip reads the package as a whole, undamaged archive ("t").
bool isIntact(const QString& package, const Archivers& archivers);

// Both refuse a package or folder that is not an absolute path before any
// archiver runs, list the package and have the installation unpack it with
// the archiver into its staging folder.
// WinRAR's "-y e <package> <staging folder>".
void withWinrar(const QString& winrar, const installation::Package& package, const installation::Target& target,
                const Archivers& archivers);
// 7-Zip's "-y e <package> -o<staging folder>".
void with7zip(const installation::Package& package, const installation::Target& target, const Archivers& archivers);

}  // namespace extraction
