#include "installing/extraction.h"

#include "installing/installation.h"
#include "base/kvrerror.h"
#include "fetching/packagestore.h"
#include "platform/platform.h"
#include "installing/processes.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <functional>

namespace extraction {
namespace {

// A package the archiver cannot read is removed so that the next cycle
// fetches it anew; a good one stays, whatever the destination did.
void dropIfBroken(const QString& package, const Archivers& archivers)
{
    if (!QFile::exists(package))
        return;
    if (!isIntact(package, archivers)) {
        packagestore::remove(package);
    }
}

// A relative folder would be taken from the updater's current folder, and
// one that starts with '-' would be read as a switch.
void requireAbsolute(const QString& package, const QString& folder)
{
    if (!platform::isAbsolutePath(folder))
        throw KvrError(QStringLiteral("The installation folder \"%1\" is not an absolute path").arg(folder));
    if (!platform::isAbsolutePath(package))
        throw KvrError(QStringLiteral("The update package \"%1\" is not an absolute path").arg(package));
}

void requireSuccess(const QString& program, const processes::Finished& finished, const QString& package,
                    const Archivers& archivers)
{
    if (finished.exitCode == 0)
        return;
    dropIfBroken(package, archivers);
    QString message = QStringLiteral("\"%1\" ended with status %2").arg(program).arg(finished.exitCode);
    if (!finished.lastErrorLine.isEmpty())
        message += QStringLiteral(": ") + finished.lastErrorLine;
    throw KvrError(message);
}

}  // namespace

QList<installation::File> contents(const QString& package, const Archivers& archivers)
{
    const QStringList arguments{QStringLiteral("l"), QStringLiteral("-slt"), package};
    const processes::Finished listed = processes::runForOutput(archivers.sevenZip, arguments, archivers.limit);
    requireSuccess(archivers.sevenZip, listed, package, archivers);
    const QString text = QString::fromUtf8(listed.output);
    QList<installation::File> files;
    QHash<QString, qsizetype> index;
    const qsizetype table = text.indexOf(QStringLiteral("\n----------\n"));
    for (const QString& block : text.mid(table < 0 ? text.size() : table).split(QStringLiteral("\n\n"))) {
        QString path;
        qint64 size = 0;
        bool folder = false;
        for (const QString& line : block.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("Path = ")))
                path = line.mid(7);
            else if (line.startsWith(QStringLiteral("Size = ")))
                size = line.mid(7).toLongLong();
            else if (line.startsWith(QStringLiteral("Attributes = D")) || line == QStringLiteral("Folder = +"))
                folder = true;
        }
        if (path.isEmpty() || folder)
            continue;
        const installation::File file{path.mid(path.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]"))) + 1),
                                      size};
        if (const auto seen = index.constFind(file.name); seen != index.cend())
            files[*seen] = file;
        else {
            index.insert(file.name, files.size());
            files.append(file);
        }
    }
    return files;
}

namespace {

// Unpacks into a staging folder, checks what arrived and only then swaps it
// into the installation; the installation is never half old, half new.
void install(const QString& archiver, const std::function<QStringList(const QString&)>& arguments,
             const QString& package, const QString& folder, const Archivers& archivers)
{
    requireAbsolute(package, folder);
    if (const QString problem = installation::recover(archivers.journal); !problem.isEmpty())
        throw KvrError(problem);
    const QString packageName = QFileInfo(package).fileName();
    const QList<installation::File> files = contents(package, archivers);
    installation::requireInstallable(files, packageName);
    installation::requireSpace(folder, files, packageName);
    const installation::Staging staging(folder);
    requireSuccess(archiver, processes::run(archiver, arguments(staging.path()), archivers.limit), package, archivers);
    staging.requireUnpacked(files);
    installation::swapIn(staging, folder, files, archivers.journal);
}

}  // namespace

bool isIntact(const QString& package, const Archivers& archivers)
{
    return processes::run(archivers.sevenZip, {QStringLiteral("t"), package}, archivers.limit).exitCode == 0;
}

void withWinrar(const QString& winrar, const QString& package, const QString& folder, const Archivers& archivers)
{
    install(
        winrar,
        [&](const QString& into) {
            return QStringList{QStringLiteral("-y"), QStringLiteral("e"), package, into};
        },
        package, folder, archivers);
}

void with7zip(const QString& package, const QString& folder, const Archivers& archivers)
{
    install(
        archivers.sevenZip,
        [&](const QString& into) {
            return QStringList{QStringLiteral("-y"), QStringLiteral("e"), package, QStringLiteral("-o") + into};
        },
        package, folder, archivers);
}

}  // namespace extraction
