#pragma once

#include "installing/packagefile.h"
#include "installing/staging.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace installation {

// What becomes of the files a swap replaced.
enum class Previous {
    Replace,  // they are the version before this one: they become the previous version
    Keep,     // the same version again (a repair): the previous version stays as it is
};

// Moves the staged files into the folder, each file it replaces into the
// backup first, recording every rename in the journal before doing it. A
// file the installation already holds with the same bytes is left alone.
// When a rename fails every rename done is undone and KvrError names the
// file and the cause. A complete swap that changed files treats the backup
// as previous says; one that changed nothing leaves the previous version.
// Returns how many files it changed. afterRename, for tests, is called after
// each rename with the count so far, and once more, with one more, when the
// swap is complete and its backup not yet dealt with. Installed files named in removed go into
// the backup with nothing in their place.
int swapIn(const Staging& staging, const QString& folder, const QList<File>& files, const QString& journal,
           Previous previous = Previous::Replace, const std::function<void(int)>& afterRename = {},
           const QStringList& removed = {});

// Brings the installation back to where it was before a swap that did not
// finish, as its journal tells, and clears what such a swap left. Throws
// KvrError when a rename back fails (the journal then stays for the next
// try).
void recover(const QString& journal);

}  // namespace installation
