#pragma once

#include <QString>

// The files kept for a package beside it in the package folder: the
// service's validators, the maker's signature and a newly fetched signature
// that has not yet vouched for a package.
namespace packagestore {

QString validatorsPath(const QString& file);
QString signaturePath(const QString& package);
QString pendingSignaturePath(const QString& package);

// Removes the package and everything kept for it, so the next cycle fetches
// them anew.
void remove(const QString& package);

}  // namespace packagestore
