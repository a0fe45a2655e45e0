#include "extraction.h"

#include "download.h"
#include "kvrerror.h"
#include "platform.h"
#include "processes.h"

#include <QFile>
#include <QStringList>

namespace extraction {
namespace {

// A package the archiver cannot read is removed so that the next cycle
// fetches it anew; a good one stays, whatever the destination did.
void dropIfBroken(const QString& package, const Archivers& archivers)
{
    if (!QFile::exists(package))
        return;
    if (!isIntact(package, archivers)) {
        QFile::remove(package);
        QFile::remove(download::validatorsPath(package));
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

void extract(const QString& archiver, const QStringList& arguments, const QString& package, const Archivers& archivers)
{
    const processes::Finished finished = processes::run(archiver, arguments, archivers.limit);
    if (finished.exitCode == 0)
        return;
    dropIfBroken(package, archivers);
    QString message = QStringLiteral("\"%1\" ended with status %2").arg(archiver).arg(finished.exitCode);
    if (!finished.lastErrorLine.isEmpty())
        message += QStringLiteral(": ") + finished.lastErrorLine;
    throw KvrError(message);
}

}  // namespace

bool isIntact(const QString& package, const Archivers& archivers)
{
    return processes::run(archivers.sevenZip, {QStringLiteral("t"), package}, archivers.limit).exitCode == 0;
}

void withWinrar(const QString& winrar, const QString& package, const QString& folder, const Archivers& archivers)
{
    requireAbsolute(package, folder);
    extract(winrar, {QStringLiteral("-y"), QStringLiteral("e"), package, folder}, package, archivers);
}

void with7zip(const QString& package, const QString& folder, const Archivers& archivers)
{
    requireAbsolute(package, folder);
    extract(archivers.sevenZip, {QStringLiteral("-y"), QStringLiteral("e"), package, QStringLiteral("-o") + folder},
            package, archivers);
}

}  // namespace extraction
