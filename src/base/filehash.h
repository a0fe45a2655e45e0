#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace filehash {

// A file's SHA-256 in lower-case hex, read in pieces; none when it cannot be
// read whole.
std::optional<QByteArray> sha256(const QString& file);

}  // namespace filehash
