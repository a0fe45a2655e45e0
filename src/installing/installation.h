#pragma once

#include "installing/packagefile.h"

#include <QList>
#include <QString>

#include <functional>

// Puts a package's files into the installation folder so that it never holds
// a mix of two versions: the archiver unpacks into a staging folder, the
// staged files are checked, then swapped in by renames under a journal, and
// rolled back when any rename fails or the updater died half-way. What was
// installed is recorded, so that the same package is not installed again.
namespace installation {

// The package to install: its file, and what tells it from another package.
struct Package {
    QString path;
    QString identity;
    QString release;  // the version it installs, for the record; empty when not known
};

// Where it goes: the installation folder, and the journal of the swap, kept
// outside it so that it is found before the folder is known.
struct Target {
    QString folder;
    QString journal;
};

// A package must hold a file, and no entry with the reserved name or a name
// that is not a plain file name. Throws KvrError naming the package.
void requireInstallable(const QList<File>& files, const QString& packageName);

// Throws KvrError with both figures when the installation's volume lacks
// room for the files, the files they replace and a margin.
void requireSpace(const QString& folder, const QList<File>& files, const QString& packageName);

// Whether the folder holds this package as its last install left it.
bool isInstalled(const Package& package, const Target& target);

// Fills the staging folder it is given with the package's files.
using Unpack = std::function<void(const QString& stagingFolder)>;

// Checks the files' names and the free space, has unpack fill a fresh
// staging folder, checks every file arrived, swaps them in and records the
// install. The files replaced become the previous version, unless the
// package is the one installed before (a repair). kept are files of the
// release the installation holds already as it has them (a delta's
// unchanged files): recorded, not staged. Throws KvrError.
void install(const Package& package, const QList<File>& files, const Target& target, const Unpack& unpack,
             const QList<File>& kept = {});

// Where the previous version's files stay after a complete swap.
QString previousVersionFolder(const QString& folder);

}  // namespace installation
