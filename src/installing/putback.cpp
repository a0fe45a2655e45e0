#include "installing/putback.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "installing/layout.h"
#include "installing/staging.h"
#include "installing/swap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace installation {
namespace {

QFileInfoList previousFiles(const QString& folder)
{
    return QDir(Layout(folder).previous)
        .entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::Name);
}

QByteArray previousMark(const QString& folder)
{
    QByteArray listing;
    for (const QFileInfo& file : previousFiles(folder))
        listing += QStringLiteral("%1\t%2\t%3\n")
                       .arg(file.fileName())
                       .arg(file.size())
                       .arg(file.lastModified().toMSecsSinceEpoch())
                       .toUtf8();
    return listing.isEmpty() ? QByteArray() : filehash::sha256OfBytes(listing).toHex();
}

// Copies, so that the previous version stays whole until the swap is done.
QList<File> stagePrevious(const QString& folder, const Staging& staging)
{
    QList<File> files;
    for (const QFileInfo& file : previousFiles(folder)) {
        const QString staged = joinPath(staging.path(), file.fileName());
        if (!QFile::copy(file.filePath(), staged) || !QFile::setPermissions(staged, file.permissions()))
            throw KvrError(
                QStringLiteral("Cannot copy \"%1\" of the previous version to put it back").arg(file.filePath()));
        files.append({file.fileName(), file.size()});
    }
    return files;
}

bool listed(const QStringList& names, const QString& name)
{
    return names.contains(name, Qt::CaseInsensitive);  // never set aside what may be a file of before
}

}  // namespace

Before before(const QString& folder)
{
    return {{record::identity(folder), record::release(folder)}, record::names(folder), previousMark(folder)};
}

void putBack(const Before& before, const Target& target)
{
    if (QFileInfo::exists(target.journal))
        throw KvrError(QStringLiteral("The interrupted update recorded in \"%1\" is not rolled back yet; the next "
                                      "start of the updater tries again")
                           .arg(target.journal));
    const Staging staging(target.folder);
    const QList<File> files =
        previousMark(target.folder) != before.previousMark ? stagePrevious(target.folder, staging) : QList<File>();
    QStringList staged;
    for (const File& file : files)
        staged << file.name;
    // Without a record of before, nothing is known to be the last install's own.
    QStringList added;
    if (!before.names.isEmpty())
        for (const QString& name : record::names(target.folder))
            if (!listed(before.names, name) && !listed(staged, name))
                added << name;
    swapIn(staging, target.folder, files, target.journal, Previous::Keep, {}, added);
    QList<File> recorded;
    for (const QString& name : before.names)
        recorded.append({name, 0});
    record::save(target.folder, before.installed, recorded);
}

}  // namespace installation
