#pragma once

#include <QString>

// The files kept for a package beside it in the package folder: the
// service's validators, the maker's signature, a newly fetched signature
// that has not yet vouched for a package, and the part of a transfer that
// ended early.
namespace packagestore {

QString validatorsPath(const QString& file);
QString signaturePath(const QString& package);
QString pendingSignaturePath(const QString& package);
// Where a transfer to file gathers the body; its validators say what it is part of.
QString partPath(const QString& file);

// What tells this package from another, for the record of an install: the
// service's strong validators with the file's size and time when they
// describe it, else the file's SHA-256. Empty when the file cannot be read.
QString identity(const QString& package);

// Removes the package and everything kept for it, so the next cycle fetches
// them anew.
void remove(const QString& package);

// Removes the part files of every other package in the folder: a version no
// longer required is not worth its disk space.
void removeOtherParts(const QString& package);

}  // namespace packagestore
