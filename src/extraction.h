#pragma once

#include <QString>
#include <chrono>

// Unpacking an update package with an outside archiver, awaited and checked.
namespace extraction {

struct Archivers {
    QString sevenZip;  // also tests a package the archiver refused
    std::chrono::milliseconds limit;
};

// Whether 7-Zip reads the package as a whole, undamaged archive ("t").
bool isIntact(const QString& package, const Archivers& archivers);

// Both refuse a package or folder that is not an absolute path before any
// archiver runs.
// WinRAR's "-y e <package> <folder>".
void withWinrar(const QString& winrar, const QString& package, const QString& folder, const Archivers& archivers);
// 7-Zip's "-y e <package> -o<folder>".
void with7zip(const QString& package, const QString& folder, const Archivers& archivers);

}  // namespace extraction
