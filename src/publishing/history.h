#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

// The publication folder's memory beyond its index: every version ever
// published there with its package's SHA-256, in the order of their first
// publication, and the serial of the last index placed. A version that left
// the index is still known, so it is never published again with other
// contents, and "older" means published first.
namespace history {

QString fileName();

struct History {
    qint64 serial = 0;  // of the last index placed; 0 before any
    QByteArray index;   // that index's SHA-256 in hex; empty in a history written before it was kept
    QList<std::pair<QString, QByteArray>> versions;  // first published first

    const QByteArray* sha256(const QString& version) const;
    // Its place in the order of first publication; -1 for a version never published.
    qsizetype rank(const QString& version) const;
    void add(const QString& version, const QByteArray& sha256);
};

// The history in file; nothing when there is none. KvrError naming the file
// when it cannot be read or is not a history.
std::optional<History> load(const QString& file);
// Writes the history whole into file, or leaves it as it was: KvrError.
void save(const History& history, const QString& file);

}  // namespace history
