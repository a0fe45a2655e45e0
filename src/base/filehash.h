#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace filehash {

// SHA-256 in lower-case hex, as the release index and the install record
// write it.
QByteArray sha256OfBytes(QByteArrayView bytes);
// A file's, read in pieces; none when it cannot be read whole.
std::optional<QByteArray> sha256(const QString& file);

// How an installed file stands against the size and SHA-256 a list of files
// (the release index, a delta's manifest) gives it.
enum class Listed { AsListed, NotAPlainFile, Different };
Listed compare(const QString& path, qint64 size, const QByteArray& sha256);
// The same, its size alone: Different when it has another.
Listed compareSize(const QString& path, qint64 size);

}  // namespace filehash
