#pragma once

#include "installing/packagefile.h"

#include <QList>
#include <QString>
#include <QStringList>

// What the last complete install put into an installation folder: the
// package's identity, its release, and each installed file's size and modification time,
// kept in the updater's reserved folder. A run whose package is the one
// recorded, into an installation that still matches, has nothing to do.
namespace installation::record {

// What was installed: the package's identity and the release it holds.
struct Installed {
    QString identity;
    QString release;  // empty when not known
};

// Records the package's files as the installation now holds them.
void save(const QString& folder, const Installed& installed, const QList<File>& files);

// The identity of the package recorded for the folder; empty when there is
// no record.
QString identity(const QString& folder);

// The release recorded for the folder; empty when none is.
QString release(const QString& folder);

// The names of the files recorded for the folder; none when there is no record.
QStringList names(const QString& folder);

// Whether identity is the recorded package's and every recorded file is
// still there with its size and time.
bool matches(const QString& folder, const QString& identity);

}  // namespace installation::record
