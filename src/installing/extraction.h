#pragma once

#include "base/kvrerror.h"
#include "installing/installation.h"

#include <QList>
#include <QString>
#include <chrono>

// The outside archivers: 7-Zip lists and tests packages; WinRAR or 7-Zip
// unpacks one, awaited and checked, into the staging folder the
// installation gives it. Here only their command lines and what they say
// are known; the installation is the caller's.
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

// A package or installation folder that is not an absolute path is refused
// before any archiver sees it: a relative one would be taken from the
// updater's current folder, one that starts with '-' read as a switch.
void requireAbsolute(const QString& package, const QString& folder);

// How an archiver fills the installation's staging folder with the package,
// awaited and checked (ArchiverFailed when it ends with another status).
// WinRAR's "-y e <package> <staging folder>".
installation::Unpack withWinrar(const QString& winrar, const QString& package, const Archivers& archivers);
// 7-Zip's "-y e <package> -o<staging folder>".
installation::Unpack with7zip(const QString& package, const Archivers& archivers);

}  // namespace extraction
