#pragma once

#include "installing/installation.h"

#include <QList>
#include <QString>
#include <chrono>

// Unpacking an update package with an outside archiver, awaited and checked,
// into a staging folder whose files are then swapped into the installation.
namespace extraction {

struct Archivers {
    QString sevenZip;  // also lists the package and tests one the archiver refused
    std::chrono::milliseconds limit;
    QString journal;  // of the installation swap
};

// What the package holds, from 7-Zip's technical listing ("l -slt"),
// flattened as "e" flattens it: folders dropped, a later name wins.
QList<installation::File> contents(const QString& package, const Archivers& archivers);

// Whether 7-Zip reads the package as a whole, undamaged archive ("t").
bool isIntact(const QString& package, const Archivers& archivers);

// Both refuse a package or folder that is not an absolute path before any
// archiver runs, first undo a swap that an earlier run left unfinished,
// check the package's names and the free space, have the archiver unpack
// into the staging folder, check every file arrived, and swap.
// WinRAR's "-y e <package> <staging folder>".
void withWinrar(const QString& winrar, const QString& package, const QString& folder, const Archivers& archivers);
// 7-Zip's "-y e <package> -o<staging folder>".
void with7zip(const QString& package, const QString& folder, const Archivers& archivers);

}  // namespace extraction
