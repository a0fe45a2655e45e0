#include "installing/installation.h"

#include "base/kvrerror.h"
#include "installing/layout.h"
#include "installing/record.h"
#include "installing/staging.h"
#include "installing/swap.h"
#include "platform/platform.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <limits>

namespace installation {

const QString kReservedName = QStringLiteral(".atualizakvr");

namespace {

constexpr qint64 kSpaceMargin = qint64(16) << 20;

// Rounded without adding to bytes: a need summed up to the largest size must not wrap.
qint64 mib(qint64 bytes, bool roundUp)
{
    return (bytes >> 20) + (roundUp && (bytes & ((qint64(1) << 20) - 1)) != 0 ? 1 : 0);
}

QString nameOf(const Package& package)
{
    return QFileInfo(package.path).fileName();
}

}  // namespace

void requireInstallable(const QList<File>& files, const QString& packageName)
{
    // Nothing to install must never count as installed.
    if (files.isEmpty())
        throw KvrError(QStringLiteral("The update package %1 holds no file to install").arg(packageName));
    for (const File& file : files) {
        if (file.name.compare(kReservedName, Qt::CaseInsensitive) == 0)
            throw KvrError(QStringLiteral("The update package %1 holds an entry named \"%2\", a name the updater "
                                          "keeps for itself")
                               .arg(packageName, file.name));
        const bool control = std::any_of(file.name.cbegin(), file.name.cend(), [](QChar c) { return c < u' '; });
        if (file.name.isEmpty() || file.name == QStringLiteral(".") || file.name == QStringLiteral("..") || control)
            throw KvrError(QStringLiteral("The update package %1 holds an entry \"%2\" that is not a file name")
                               .arg(packageName, file.name));
    }
}

void requireSpace(const QString& folder, const QList<File>& files, const QString& packageName)
{
    qint64 needed = kSpaceMargin;
    for (const File& file : files) {
        // Sizes come from a package or a manifest: added without overflowing.
        const QFileInfo replaced(joinPath(folder, file.name));
        for (const qint64 size : {file.size, replaced.isFile() ? replaced.size() : qint64(0)})
            needed = size > std::numeric_limits<qint64>::max() - needed ? std::numeric_limits<qint64>::max() : needed + size;
    }
    const QStorageInfo volume(folder);
    if (!volume.isValid())
        return;  // the archiver will tell what is wrong with the folder
    if (volume.bytesAvailable() < needed)
        throw KvrError(QStringLiteral("Not enough disk space to install %1: %2 MiB needed, %3 MiB free")
                           .arg(packageName)
                           .arg(mib(needed, true))
                           .arg(mib(volume.bytesAvailable(), false)));
}

bool isInstalled(const Package& package, const Target& target)
{
    return platform::isAbsolutePath(target.folder) && !QFileInfo::exists(target.journal) &&
           record::matches(target.folder, package.identity);
}

void install(const Package& package, const QList<File>& files, const Target& target, const Unpack& unpack,
             const QList<File>& kept)
{
    // Recovery runs at start; a journal still here is a swap it could not undo.
    if (QFileInfo::exists(target.journal))
        throw KvrError(QStringLiteral("The interrupted update recorded in \"%1\" is not rolled back yet; the next "
                                      "start of the updater tries again")
                           .arg(target.journal));
    requireInstallable(files + kept, nameOf(package));
    requireSpace(target.folder, files, nameOf(package));
    const Staging staging(target.folder);
    unpack(staging.path());
    staging.requireUnpacked(files);
    const bool repair = !package.identity.isEmpty() && record::identity(target.folder) == package.identity;
    swapIn(staging, target.folder, files, target.journal, repair ? Previous::Keep : Previous::Replace);
    record::save(target.folder, {package.identity, package.release}, files + kept);
}

QString previousVersionFolder(const QString& folder)
{
    return Layout(folder).previous;
}

}  // namespace installation
