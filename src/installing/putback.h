#pragma once

#include "installing/installation.h"
#include "installing/record.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// A release that fails to start is taken out again: what the installation
// held before its install comes back by the same whole-or-nothing swap.
namespace installation {

// What an installation holds before an install, kept by whoever may have to
// undo that install.
struct Before {
    record::Installed installed;  // empty identity: no record
    QStringList names;            // the files the record lists
    QByteArray previousMark;      // the previous version's files as they were
};
Before before(const QString& folder);

// Puts back what the folder held before the last install: the previous
// version's files, when that install replaced them (the mark changed), the
// files it added set aside, and the record of before. Done again after a
// cut, it finishes the work. Throws KvrError with the installation as it was;
// a swap cut short is undone at the next start, as an install's is.
void putBack(const Before& before, const Target& target);

}  // namespace installation
