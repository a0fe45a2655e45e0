#pragma once

#include <QString>
#include <QStringList>

// The names of a release's files as a Windows workstation must hold them:
// the updater installs them there side by side.
namespace windowsnames {

// Why Windows cannot hold a file of that name; empty when it can.
QString whyNot(const QString& name);

// KvrError naming the first file of folder whose name Windows cannot hold,
// or two names Windows takes for one (they differ only in case).
void require(const QStringList& names, const QString& folder);

}  // namespace windowsnames
