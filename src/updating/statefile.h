#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The updater's small JSON records in the workstation's folder: written
// beside and renamed, so a crash leaves the old one or the new one.
namespace updating::statefile {

// None when there is no file; a file that is not a JSON object of a
// reasonable size is said in the log and counts as none.
std::optional<QJsonObject> read(const QString& path);
// Throws KvrError naming the file.
void write(const QString& path, const QJsonObject& object);
void remove(const QString& path);

}  // namespace updating::statefile
