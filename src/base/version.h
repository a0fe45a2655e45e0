#pragma once

#include <QString>

// A version read from the database becomes part of a URL, a file name and an
// archiver's arguments, so it may hold only letters, digits, '.', '-' and '_'
// (never "..", nor a '.' at its end, which Windows drops from a file name)
// or be empty.
namespace version {

bool isSafe(const QString& version);
// Throws KvrError naming the version when it is not safe.
void requireSafe(const QString& version);

}  // namespace version
