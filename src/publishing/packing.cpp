#include "publishing/packing.h"

#include "base/kvrerror.h"
#include "installing/installation.h"
#include "installing/processes.h"
#include "platform/platform.h"
#include "publishing/windowsnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace packing {
namespace {

QString named(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

}  // namespace

bool sameBytes(const QString& a, const QString& b)
{
    QFile x(a);
    QFile y(b);
    if (!x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly))
        throw KvrError(QStringLiteral("%1 cannot be read: %2")
                           .arg(named(x.isOpen() ? b : a), x.isOpen() ? y.errorString() : x.errorString()));
    if (x.size() != y.size())
        return false;
    QByteArray p(1 << 20, Qt::Uninitialized);
    QByteArray q(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = x.read(p.data(), p.size());
        const qint64 m = y.read(q.data(), q.size());
        if (n < 0 || m < 0)
            throw KvrError(QStringLiteral("%1 cannot be read").arg(named(n < 0 ? a : b)));
        if (n != m || std::memcmp(p.constData(), q.constData(), std::size_t(n)) != 0)
            return false;
        if (n == 0)
            return true;
    }
}

QStringList releaseFiles(const QString& folder)
{
    const QDir dir(folder);
    if (!QFileInfo(folder).isDir())
        throw KvrError(QStringLiteral("The release folder %1 is not a folder").arg(named(folder)));
    QStringList files;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    if (!dir.isReadable())
        throw KvrError(QStringLiteral("The release folder %1 cannot be read").arg(named(folder)));
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || entry.isShortcut() || entry.isJunction())
            throw KvrError(QStringLiteral("%1 is a link: a release holds plain files only").arg(named(entry.filePath())));
        if (entry.isDir())
            throw KvrError(QStringLiteral("%1 is a folder: the updater installs a package's files side by side, "
                                          "so a release holds plain files only")
                               .arg(named(entry.filePath())));
        if (!entry.isFile())
            throw KvrError(QStringLiteral("%1 is not a plain file").arg(named(entry.filePath())));
        if (!entry.isReadable())
            throw KvrError(QStringLiteral("%1 cannot be read").arg(named(entry.filePath())));
        files.append(entry.fileName());
    }
    // 7-Zip would pack such a file that no listing here shows, nor any check.
    if (const QStringList unreadable = platform::undecodableEntries(folder); !unreadable.isEmpty())
        throw KvrError(QStringLiteral("%1: its name is not valid text").arg(named(QDir(folder).filePath(unreadable.first()))));
    if (files.isEmpty())
        throw KvrError(QStringLiteral("The release folder %1 holds no file").arg(named(folder)));
    windowsnames::require(files, folder);
    return files;
}

void pack(const QString& folder, const QString& archive, const extraction::Archivers& archivers)
{
    // 7-Zip expands the wildcard itself (hidden files too) and stores the
    // names without the folder; one in the folder's own name would be expanded too.
    if (folder.contains(QLatin1Char('*')) || folder.contains(QLatin1Char('?')))
        throw KvrError(QStringLiteral("The release folder %1 has '*' or '?' in its name, which 7-Zip takes for a "
                                      "wildcard: rename it")
                           .arg(named(folder)));
    const QString all = named(QDir(folder).absolutePath() + QStringLiteral("/*"));
    const processes::Finished packed =
        processes::run(archivers.sevenZip,
                       {QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-bd"), QStringLiteral("-y"),
                        QStringLiteral("--"), named(archive), all},
                       archivers.limit);
    if (packed.exitCode != 0)
        throw KvrError(QStringLiteral("7-Zip could not pack %1 into %2 (exit status %3): %4")
                           .arg(named(folder), named(archive))
                           .arg(packed.exitCode)
                           .arg(packed.lastErrorLine));
}

void requireSameFiles(const QString& archive, const QString& folder, const QString& checkFolder,
                      const extraction::Archivers& archivers)
{
    const QString name = QFileInfo(archive).fileName();
    // What a workstation's checks say of the package, before its unpack.
    installation::requireInstallable(extraction::contents(archive, archivers), name);
    extraction::with7zip(archive, archivers)(checkFolder);
    const QStringList release = releaseFiles(folder);
    const QStringList unpacked =
        QDir(checkFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& file : unpacked)
        if (!release.contains(file))
            throw KvrError(QStringLiteral("%1 gives %2, which the release folder does not hold").arg(name, file));
    for (const QString& file : release) {
        if (!unpacked.contains(file))
            throw KvrError(QStringLiteral("%1 does not give back %2").arg(name, named(QDir(folder).filePath(file))));
        if (!sameBytes(QDir(folder).filePath(file), QDir(checkFolder).filePath(file)))
            throw KvrError(QStringLiteral("%1 gives back %2 with other bytes").arg(name, named(QDir(folder).filePath(file))));
    }
}

}  // namespace packing
